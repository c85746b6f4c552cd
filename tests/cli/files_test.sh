#!/bin/sh
# The demo mailbox's files through the engine driver, against kw-fake-service: signIn, then
# filesOpen of the demo CSV, in one run.
#   files_test.sh KW_ENGINE_CLI KW_FAKE_SERVICE
set -eu
cli=$1
fake=$2
. "$(dirname "$0")/demo_fake.sh"

csv=d3f11e00-0000-4000-8000-000000000001
out=$(printf '%s\n' \
  '{"method":"signIn","args":{"address":"demo@kestrelwing.test","password":"demo-password"}}' \
  '{"method":"filesOpen","args":{"accountId":"mb-demo","partId":"'$csv'"}}' |
  "$cli" --data-dir "$dir/data" --key "$key" --api-base "$base" -)
echo "$out"
line() { echo "$out" | sed -n "$1p"; }
fail() { echo "$1"; exit 1; }
case $(line 1) in *'"state":"active"'*) ;; *) fail "signIn failed" ;; esac
case $(line 2) in '{"contentType":"text/csv","filename":"takings.csv","path":"'*'/files-cache/mb-demo/'$csv'/payload/takings.csv","sizeBytes":'*'}') ;;
  *) fail "filesOpen does not give the cached file" ;; esac
path=$(line 2 | sed 's/.*"path":"\([^"]*\)".*/\1/')
case $(cat "$path") in 'Week;Takings;Volunteers'*) ;; *) fail "the cached file holds the wrong bytes" ;; esac
