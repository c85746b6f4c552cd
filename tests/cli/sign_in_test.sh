#!/bin/sh
# A newcomer's first session: the demo fake service, then signIn, accounts, refresh and accounts
# again through the engine driver in one run.
#   sign_in_test.sh KW_ENGINE_CLI KW_FAKE_SERVICE
set -eu
cli=$1
fake=$2
. "$(dirname "$0")/demo_fake.sh"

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
