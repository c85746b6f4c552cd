#!/bin/sh
# A newcomer's first session: the demo fake service, then signIn, accounts, refresh and accounts
# again through the engine driver in one run.
#   sign_in_test.sh KW_ENGINE_CLI KW_FAKE_SERVICE
set -eu
cli=$1
fake=$2
dir=$(mktemp -d)
key=00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff
"$fake" --seed demo --deliver-every 0 > "$dir/fake.out" &
pid=$!
trap 'kill $pid 2>/dev/null; rm -rf "$dir"' EXIT
for _ in $(seq 100); do
  [ -s "$dir/fake.out" ] && break
  sleep 0.05
done
base=$(sed -n 's/^listening //p' "$dir/fake.out")
[ -n "$base" ] || { echo "the fake service did not start"; exit 1; }

out=$(printf '%s\n' \
  '{"method":"signIn","args":{"address":" Demo@Kestrelwing.test","password":"demo-password"}}' \
  '{"method":"signIn","args":{"address":"demo@kestrelwing.test","password":"demo-password"}}' \
  '{"method":"accounts","args":{}}' \
  '{"method":"refresh","args":{}}' \
  '{"method":"accounts","args":{}}' |
  "$cli" --data-dir "$dir/data" --key "$key" --api-base "$base" -)
echo "$out"
line() { echo "$out" | sed -n "$1p"; }
case $(line 1) in *'"address":"demo@kestrelwing.test"'*'"state":"active"'*) ;; *) echo "signIn failed"; exit 1 ;; esac
case $(line 2) in *'"code":"already_signed_in"'*) ;; *) echo "second signIn was not refused"; exit 1 ;; esac
case $(line 3) in '[{'*'"id":"mb-demo"'*'}]') ;; *) echo "accounts does not list the account"; exit 1 ;; esac
case $(line 4) in null) ;; *) echo "refresh failed"; exit 1 ;; esac
case $(line 5) in *'"lastSyncAt":'[0-9]*) ;; *) echo "accounts shows no lastSyncAt after refresh"; exit 1 ;; esac
case $(line 5) in *'"unread":'[1-9]*) ;; *) echo "accounts shows no unread demo mail after refresh"; exit 1 ;; esac
