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
  fi
  mkdir -p "$home/.config" "$home/.local/share" "$home/.cache" "$home/runtime"
  chmod 700 "$home/runtime"
  export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
    XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$home/runtime" KW_IN_SESSION=1
  unset DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY GNOME_KEYRING_CONTROL
  # No display server of the caller's: an Xvfb of this session's own. It picks a free display
  # number itself and writes it once it accepts clients (-displayfd), so sessions started side by
  # side never race for one.
  display="$(mktemp "${TMPDIR:-/tmp}/kw-display.XXXXXX")"
  Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$display" 2>"$display.log" &
  xvfb=$!
  trap 'kill $xvfb 2>/dev/null; wait $xvfb 2>/dev/null; rm -f "$display" "$display.log"; [ -n "${KW_SESSION_HOME:-}" ] || rm -rf "$home"' EXIT
  until grep -q '^[0-9][0-9]*$' "$display"; do
    if ! kill -0 $xvfb 2>/dev/null; then
      cat "$display.log" >&2
      echo "session.sh: Xvfb did not start" >&2
      exit 1
    fi
    sleep 0.05
  done
  export DISPLAY=":$(cat "$display")"
  status=0
  dbus-run-session ${KW_DBUS_CONFIG:+--config-file="$KW_DBUS_CONFIG"} -- "$0" "$@" || status=$?
  exit $status
fi
if [ -z "${KW_NO_KEYRING:-}" ]; then
  eval "$(printf pw | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)" || true
  export GNOME_KEYRING_CONTROL
fi
exec "$@"
