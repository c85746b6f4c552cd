#!/bin/sh
# Runs a command in a private desktop session: a virtual X display, a private D-Bus session
# bus, an unlocked keyring with only the Secret Service, and fresh HOME and XDG folders (unless
# the caller set KW_SESSION_HOME to reuse one). KW_DBUS_CONFIG names another bus configuration;
# KW_NO_KEYRING=1 starts no keyring.
#   session.sh COMMAND [ARGS...]
set -eu
if [ -z "${KW_IN_SESSION:-}" ]; then
  home="${KW_SESSION_HOME:-}"
  if [ -z "$home" ]; then
    home="$(mktemp -d "${TMPDIR:-/tmp}/kw-gui.XXXXXX")"
    trap 'rm -rf "$home"' EXIT
  fi
  mkdir -p "$home/.config" "$home/.local/share" "$home/.cache" "$home/runtime"
  chmod 700 "$home/runtime"
  export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
    XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$home/runtime" KW_IN_SESSION=1
  unset DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY GNOME_KEYRING_CONTROL
  # No display server of the caller's: xvfb-run gives each session its own.
  status=0
  xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session ${KW_DBUS_CONFIG:+--config-file="$KW_DBUS_CONFIG"} -- "$0" "$@" || status=$?
  exit $status
fi
if [ -z "${KW_NO_KEYRING:-}" ]; then
  eval "$(printf pw | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)" || true
  export GNOME_KEYRING_CONTROL
fi
exec "$@"
