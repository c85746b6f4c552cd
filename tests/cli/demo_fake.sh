# Sourced by the driver tests: starts kw-fake-service (path in $fake) with the demo seed, sets
# $dir (a fresh folder, removed at exit with the fake stopped), $key (a test database key) and
# $base (the fake's API base).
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
