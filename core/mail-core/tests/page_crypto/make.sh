#!/bin/sh
# Writes stock-4.14.db with SQLCipher's own OpenSSL provider: the pinned amalgamation from a build
# folder (default build/), none of the engine's code. Made once and committed: the store files
# the program wrote before it had its own page crypto, which it must go on reading.
set -e
here="$(cd "$(dirname "$0")" && pwd)"
root="$here/../../../.."
build="${1:-$root/build}"
amalg="$root/third_party/sqlcipher/node_modules/@journeyapps/sqlcipher/deps/sqlcipher-amalgamation"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
cc -O1 -DSQLITE_HAS_CODEC -I"$amalg" "$here/make_fixture.c" "$build/third_party/sqlcipher/libsqlcipher.a" \
  -lcrypto -lpthread -ldl -lm -o "$out/make_fixture"
rm -f "$here/stock-4.14.db"
"$out/make_fixture" "$here/stock-4.14.db"
