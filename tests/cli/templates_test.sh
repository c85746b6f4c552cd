#!/bin/sh
# The demo mailbox's templates, signature and recurring sends through the engine driver, against
# kw-fake-service: signIn, then templates, templatePreview, signaturePreview, recurringList and
# recurringGet in one run.
#   templates_test.sh KW_ENGINE_CLI KW_FAKE_SERVICE
set -eu
cli=$1
fake=$2
. "$(dirname "$0")/demo_fake.sh"

out=$(printf '%s\n' \
  '{"method":"signIn","args":{"address":"demo@kestrelwing.test","password":"demo-password"}}' \
  '{"method":"templates","args":{"accountId":"mb-demo"}}' \
  '{"method":"templatePreview","args":{"accountId":"mb-demo","id":"tpl-welcome","variables":{"first_name":"Ada"}}}' \
  '{"method":"signaturePreview","args":{"accountId":"mb-demo","address":" Demo@Kestrelwing.test "}}' \
  '{"method":"recurringList","args":{"accountId":"mb-demo"}}' \
  '{"method":"recurringGet","args":{"accountId":"mb-demo","id":"5e1f0c2a-7b3d-4c8e-9a61-2f4d8b0c1e01"}}' |
  "$cli" --data-dir "$dir/data" --key "$key" --api-base "$base" -)
echo "$out"
line() { echo "$out" | sed -n "$1p"; }
fail() { echo "$1"; exit 1; }
case $(line 1) in *'"state":"active"'*) ;; *) fail "signIn failed" ;; esac
case $(line 2) in '[{'*'"name":"Welcome"'*'"name":"Monthly update"'*'}]') ;; *) fail "templates lists the wrong ones" ;; esac
case $(line 2) in *'draft'*) fail "templates lists the draft" ;; esac
case $(line 3) in *'"missing":[]'*'"subject":"Welcome, Ada"'*) ;; *) fail "templatePreview does not fill the subject" ;; esac
case $(line 3) in *'Welcome, Ada!'*'your team'*'<img src=\"http://127.0.0.1:'*'/v1/assets/welcome-banner.png\"'*) ;;
  *) fail "templatePreview does not fill the body or show the picture" ;; esac
case $(line 4) in '{"html":"<p>Demo'*'"name":"Demo at the print shop"}') ;; *) fail "signaturePreview finds no signature" ;; esac
case $(line 5) in '[{'*'"name":"Monday welcome"'*'"status":"active"'*'"pausedReason":"Paused while the choir'*) ;;
  *) fail "recurringList does not list the two sends" ;; esac
case $(line 6) in *'"runs":[{'*'"error":"Mailbox full"'*'"status":"failed"'*) ;; *) fail "recurringGet shows no failed recipient" ;; esac
case $(line 6) in *'"runCount":2'*) ;; *) fail "recurringGet shows the wrong run count" ;; esac
