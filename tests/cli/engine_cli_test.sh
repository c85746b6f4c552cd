#!/usr/bin/env bash
# The engine driver run as a user would: one call per run, a session on standard input, and the
# exit status of each outcome.
set -u
cli="$1"
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
key=00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff
failures=0

expect() {  # expect NAME WANT_STATUS WANT_OUTPUT_REGEX -- ARGS...
  local name="$1" want_status="$2" want="$3"
  shift 4
  local out status
  out="$("$cli" "$@" 2>/dev/null)"
  status=$?
  if [ "$status" != "$want_status" ] || ! printf '%s' "$out" | grep -Eq -- "$want"; then
    echo "FAIL $name: status $status, output: $out"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

base=(--data-dir "$dir/data" --key "$key")
expect "settings on a fresh store" 0 '^\{\}$' -- "${base[@]}" settings
expect "setSetting without value" 1 '"code":"bad_argument".*"message":"value: ' -- "${base[@]}" setSetting '{"key":"theme"}'
expect "setSetting" 0 '^null$' -- "${base[@]}" setSetting '{"key":"theme","value":"dark"}'
expect "settings keeps it" 0 '^\{"theme":"dark"\}$' -- "${base[@]}" settings
expect "diagnostics" 0 '"engineVersion":"0.1.0"' -- "${base[@]}" diagnostics
expect "saveLogs to the default place" 0 '"path":".*/logs/export/kestrelwing-mail-logs-[0-9]{8}-[0-9]{6}\.txt"' -- "${base[@]}" saveLogs '{"path":null}'
expect "saveLogs to a chosen path" 0 '"path":".*/chosen\.json\.txt"' -- "${base[@]}" --grant-write "$dir/chosen.json" saveLogs "{\"path\":\"$dir/chosen.json\"}"
expect "saveLogs to a path not chosen" 1 '"code":"file"' -- "${base[@]}" saveLogs "{\"path\":\"$dir/other.txt\"}"
expect "reportError with only a message" 0 '^null$' -- "${base[@]}" reportError '{"message":"boom"}'
expect "unknown method" 1 '"message":"No such call: List"' -- "${base[@]}" List
expect "wrong key" 2 '"code":"storage"' -- --data-dir "$dir/data" --key "$(printf 'f%.0s' $(seq 64))" settings
expect "malformed key" 2 '"code":"storage"' -- --data-dir "$dir/data2" --key nothex settings

session="$(printf '%s\n' '{"method":"settings","args":{}}' 'not json' '{"method":"settings"}' '{"method":"diagnostics","args":null}' \
  | "$cli" "${base[@]}" -)"
status=$?
lines="$(printf '%s\n' "$session" | wc -l)"
if [ "$status" = 0 ] && [ "$lines" = 4 ] && printf '%s\n' "$session" | sed -n 3p | grep -q 'missing required key args'; then
  echo "ok   session on standard input"
else
  echo "FAIL session: status $status, $session"
  failures=$((failures + 1))
fi
[ "$failures" = 0 ]
