#!/bin/sh
# The program as a process, each case in its own private session (session.sh):
#   process_test.sh PROGRAM SESSION_SH
# - without a Secret Service it exits non-zero with the store's message and shows no window;
# - a second launch exits at once and hands its arguments to the first;
# - the window's class (WM_CLASS) is the desktop entry's StartupWMClass;
# - Quit ends the first with status 0.
set -u
program="$1"
session="$2"
work="$(mktemp -d "${TMPDIR:-/tmp}/kw-proc.XXXXXX")"
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# --- no secret service: a bus whose configuration has no service folders activates nothing.
cat > "$work/bus.conf" <<'CONF'
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
KW_NO_KEYRING=1 KW_DBUS_CONFIG="$work/bus.conf" KW_API_BASE=http://127.0.0.1:9/v1 \
  timeout 120 "$session" sh -c '
    "$1" >"$2/out" 2>"$2/err"; echo $? >"$2/rc"
    xwininfo -root -tree >"$2/windows" 2>/dev/null || true
    ls "$XDG_DATA_HOME/com.kestrelwing.mail" >"$2/data" 2>/dev/null || true' sh "$program" "$work" >/dev/null 2>&1
rc="$(cat "$work/rc" 2>/dev/null || echo missing)"
[ "$rc" != "0" ] && [ "$rc" != "missing" ] || fail "no secret service: exit status $rc"
grep -q "^The OS secure store could not be used: " "$work/err" || { fail "no secret service: message"; cat "$work/err"; }
[ -s "$work/windows" ] || fail "no secret service: the window list could not be read"
! grep -q "Kestrelwing Mail" "$work/windows" || fail "no secret service: a window was shown"
! grep -q "mail.db" "$work/data" || fail "no secret service: the engine was opened"

# --- second launch, then Quit.
KW_API_BASE=http://127.0.0.1:9/v1 timeout 180 "$session" sh -c '
    "$1" >"$2/first.out" 2>"$2/first.err" &
    first=$!
    gdbus wait --session --timeout 90 com.kestrelwing.mail || echo "first never started" >>"$2/notes"
    i=0
    until xwininfo -root -tree 2>/dev/null | grep -q "\"Kestrelwing Mail\"" || [ $i -ge 300 ]; do
      sleep 0.2; i=$((i + 1))
    done
    window=$(xwininfo -root -tree 2>/dev/null | sed -n "s/^ *\(0x[0-9a-f]*\) \"Kestrelwing Mail\".*/\1/p" | head -n 1)
    xprop -id "$window" WM_CLASS >"$2/wm_class" 2>&1
    sed -n "s/^StartupWMClass=//p" "$XDG_DATA_HOME/applications/com.kestrelwing.mail.desktop" >"$2/startup_class"
    timeout 60 "$1" --second-arg mailto:someone@example.org >"$2/second.out" 2>&1; echo $? >"$2/second.rc"
    i=0
    until grep -rqs "second launch" "$XDG_DATA_HOME/com.kestrelwing.mail/logs" || [ $i -ge 300 ]; do
      sleep 0.2; i=$((i + 1))
    done
    grep -rqs "second launch" "$XDG_DATA_HOME/com.kestrelwing.mail/logs" && echo yes >"$2/handed"
    kill -0 $first 2>/dev/null && echo yes >"$2/first.alive"
    gdbus call --session --dest com.kestrelwing.mail --object-path /com/kestrelwing/mail \
      --method org.gtk.Actions.Activate quit "[]" "{}" >/dev/null
    wait $first; echo $? >"$2/first.rc"' sh "$program" "$work" >/dev/null 2>&1
[ "$(cat "$work/second.rc" 2>/dev/null)" = "0" ] || { fail "second launch: exit status $(cat "$work/second.rc" 2>/dev/null)"; cat "$work/second.out" 2>/dev/null; }
[ -f "$work/handed" ] || fail "second launch: the first did not receive it"
[ -f "$work/first.alive" ] || fail "second launch: the first instance ended"
class="$(cat "$work/startup_class" 2>/dev/null)"
[ -n "$class" ] || fail "window class: the entry has no StartupWMClass"
[ "$(cat "$work/wm_class" 2>/dev/null)" = "WM_CLASS(STRING) = \"$class\", \"$class\"" ] ||
  fail "window class: $(cat "$work/wm_class" 2>/dev/null), the entry's StartupWMClass $class"
[ "$(cat "$work/first.rc" 2>/dev/null)" = "0" ] || { fail "quit: exit status $(cat "$work/first.rc" 2>/dev/null)"; cat "$work/first.err" "$work/notes" 2>/dev/null | tail -20; }

[ $failures -eq 0 ] && echo "all process cases passed"
exit $failures
