#!/usr/bin/env bash
# A seeded store read through the engine driver: kw-seed-store writes 3000 messages in two
# accounts, and kw-engine-cli lists its accounts, pages its inbox and finds the planted rare word
# (bench/list_seed.hpp puts it in every 60th message from the 8th on at this size: 50 of them). A
# second store seeded alike answers the inbox and the drafts (device drafts included) the same,
# byte for byte; another seed does not. The seeder refuses a store that has accounts and a key
# that is not one.
#   seed_store_test.sh KW_ENGINE_CLI KW_SEED_STORE
set -u
cli="$1"
seeder="$2"
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
key=00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff
failures=0

check() {  # check NAME CONDITION_STATUS DETAIL
  if [ "$2" = 0 ]; then
    echo "ok   $1"
  else
    echo "FAIL $1: $3"
    failures=$((failures + 1))
  fi
}

seed() {  # seed DIR SEED: the seeder's exit status, its standard error in $dir/seed.err
  "$seeder" --data-dir "$1" --key "$key" --messages 3000 --accounts 2 --seed "$2" 2>"$dir/seed.err"
}

call() {  # call DIR METHOD [ARGS]: the answer line
  "$cli" --data-dir "$1" --key "$key" "${@:2}" 2>/dev/null
}

seed "$dir/a" 5
check "seeding a new store" $? "$(cat "$dir/seed.err")"

accounts="$(call "$dir/a" accounts)"
ids="$(printf '%s' "$accounts" | grep -o '"id":"[^"]*"' | tr '\n' ' ')"
active="$(printf '%s' "$accounts" | grep -o '"state":"active"' | wc -l)"
[ "$ids" = '"id":"acc-1" "id":"acc-2" ' ] && [ "$active" = 2 ]
check "accounts lists the two seeded accounts, active" $? "$accounts"

inbox="$(call "$dir/a" list '{"query":{"folder":"inbox"}}')"
rows="$(printf '%s' "$inbox" | grep -o '"id":"m[0-9]\{7\}"' | wc -l)"
counts="$(printf '%s' "$inbox" | grep -o '"counts":\[[^]]*\]' | grep -o '"folder":"[a-z]*"' | tr '\n' ' ')"
total="$(printf '%s' "$inbox" | sed -n 's/.*"total":\([0-9]*\).*/\1/p')"
[ "$rows" = 200 ] && [ "${total:-0}" -gt 200 ] &&
  [ "$counts" = '"folder":"inbox" "folder":"drafts" "folder":"spam" "folder":"scheduled" "folder":"snoozed" ' ]
check "list gives a page of 200 inbox rows with the five counts" $? "rows $rows, total $total, counts $counts"

found="$(call "$dir/a" search '{"text":"zephyrine"}' | grep -o '"id":"m[0-9]*"' | sort | tr '\n' ' ')"
planted="$(for n in $(seq 7 60 2999); do printf '"id":"m%07d" ' "$n"; done)"
[ "$found" = "$planted" ]
check "search finds the 50 messages with the planted word" $? "$found"

drafts="$(call "$dir/a" list '{"query":{"folder":"drafts"}}')"
local_drafts="$(printf '%s' "$drafts" | grep -o '"source":"local"' | wc -l)"
[ "$local_drafts" -gt 0 ]
check "the drafts page holds device drafts" $? "$drafts"

seed "$dir/b" 5
check "seeding a second store alike" $? "$(cat "$dir/seed.err")"
[ "$(call "$dir/b" list '{"query":{"folder":"inbox"}}')" = "$inbox" ]
check "the same seed gives the same inbox page" $? "the pages differ"
[ "$(call "$dir/b" list '{"query":{"folder":"drafts"}}')" = "$drafts" ]
check "the same seed gives the same drafts page" $? "the pages differ"

seed "$dir/c" 6
check "seeding with another seed" $? "$(cat "$dir/seed.err")"
[ "$(call "$dir/c" list '{"query":{"folder":"drafts"}}')" != "$drafts" ]
check "another seed gives other drafts" $? "the pages are the same"

seed "$dir/a" 5
status=$?
[ "$status" = 1 ] && [ "$(cat "$dir/seed.err")" = "kw-seed-store: the store in $dir/a is not empty" ] &&
  [ "$(call "$dir/a" list '{"query":{"folder":"inbox"}}')" = "$inbox" ]
check "a store with accounts is refused and left as it was" $? "status $status, $(cat "$dir/seed.err")"

"$seeder" --data-dir "$dir/d" --key nothex --messages 10 2>"$dir/seed.err"
status=$?
[ "$status" = 2 ] && [ "$(cat "$dir/seed.err")" = "kw-seed-store: the key must be 64 hexadecimal characters" ] &&
  [ ! -e "$dir/d" ]
check "a malformed key is refused before anything is written" $? "status $status, $(cat "$dir/seed.err")"

"$seeder" --data-dir "$dir/a" --key "$(printf 'f%.0s' $(seq 64))" --messages 10 2>"$dir/seed.err"
status=$?
[ "$status" = 1 ] && grep -q '^kw-seed-store: .*could not be read' "$dir/seed.err"
check "the wrong key for a store is refused" $? "status $status, $(cat "$dir/seed.err")"

[ "$failures" = 0 ]
