#!/bin/sh
# The workspace directory of the demo: a workspace sign-in of team@kestrelwing.test, then its
# contacts, companies, one company, a proxied workspace request and the domain's inboxes; a
# password sign-in of the mailbox alone has no directory.
#   directory_test.sh KW_ENGINE_CLI KW_FAKE_SERVICE
set -eu
cli=$1
fake=$2
. "$(dirname "$0")/demo_fake.sh"

out=$(printf '%s\n' \
  '{"method":"signInWorkspace","args":{"email":"team@kestrelwing.test","password":"team-password"}}' \
  '{"method":"contactsAccount","args":{}}' \
  '{"method":"contacts","args":{"query":{"q":" ada ","pageSize":10}}}' \
  '{"method":"companies","args":{"q":"Papermill"}}' \
  '{"method":"company","args":{"id":"co-papermill"}}' \
  '{"method":"workspaceRequest","args":{"request":{"method":"get","path":"/auth/me"}}}' \
  '{"method":"contactAudiences","args":{}}' \
  '{"method":"inboxes","args":{"accountId":"mb-demo"}}' |
  "$cli" --data-dir "$dir/data" --key "$key" --api-base "$base" -)
echo "$out"
line() { echo "$out" | sed -n "$1p"; }
# has N TEXT WHAT: line N holds TEXT.
has() {
  case $(line "$1") in *"$2"*) ;; *) echo "line $1: $3"; exit 1 ;; esac
}
has 1 '"id":"mb-demo"' "signInWorkspace did not sign the demo in"
has 2 '{"email":"team@kestrelwing.test"}' "contactsAccount does not name the workspace"
has 3 '"email":"ada.lindgren@papermill.test"' "contacts did not find Ada Lindgren"
has 3 '"page":1,"total":2,"totalAll":40,"totalPages":1}' "contacts did not find the two Adas"
has 4 '"id":"co-papermill"' "companies did not find Papermill"
has 4 '"peopleCount":3,' "companies does not count Papermill's people"
has 5 '"people":[{"email":"ada.lindgren@papermill.test"' "company has not its people"
has 6 '"contentDisposition":null,"contentType":"application/json","retryAfter":null,"status":200}' \
  "workspaceRequest did not answer"
me=$(line 6 | sed 's/.*"body":"\([^"]*\)".*/\1/' | base64 -d)
case $me in *'"email":"team@kestrelwing.test"'*) ;; *) echo "GET /auth/me answered $me"; exit 1 ;; esac
has 7 '"totalContacts":40}' "contactAudiences did not answer"
has 8 '{"accountId":"mb-demo","canManage":true,"domain":"kestrelwing.test","inboxes":[' "inboxes did not answer"
has 8 '"max":10,"used":5}' "inboxes has not the demo's usage"
has 8 '"address":"demo@kestrelwing.test","catchAll":false,"displayName":"Demo","id":"ib-demo","isMe":true,"loginEnabled":true,"onThisDevice":true' \
  "the demo inbox is not on this device"
addresses=$(line 8 | grep -o '"address":"[^"]*"' | tr '\n' ' ')
[ "$addresses" = '"address":"demo@kestrelwing.test" "address":"hello@kestrelwing.test" "address":"jobs@kestrelwing.test" ' ] ||
  { echo "inboxes out of order: $addresses"; exit 1; }

# A password sign-in of the mailbox carries no workspace sign-in.
out=$(printf '%s\n' \
  '{"method":"signIn","args":{"address":"demo@kestrelwing.test","password":"demo-password"}}' \
  '{"method":"contactsAccount","args":{}}' \
  '{"method":"contacts","args":{}}' |
  "$cli" --data-dir "$dir/password" --key "$key" --api-base "$base" -)
echo "$out"
[ "$(line 2)" = null ] || { echo "contactsAccount without a workspace sign-in is not null"; exit 1; }
has 3 '{"code":"workspace_signin_required",' "contacts did not ask for the workspace sign-in"
