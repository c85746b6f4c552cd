# Sourced by the driver tests with $fake set to kw-fake-service: starts it with the demo mailbox
# and sets $dir (a temporary folder, removed with the service at exit), $key (a store key) and
# $base (the service's URL).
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
