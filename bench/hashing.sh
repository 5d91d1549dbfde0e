#!/usr/bin/env bash
# hash_file against `xxhsum -H2` and a plain read of the same files (all in the page cache):
# a tree of 1,000 files of 1 MiB, and one 2 GiB file. Needs about 3 GiB in $TMPDIR.
#
#   bench/hashing.sh [build-dir]      (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
[[ -x $build/bench/bench_hash_files ]] || scripts/setup.sh release
command -v xxhsum >/dev/null || { echo "xxhsum is needed (Debian package xxhash)" >&2; exit 1; }
tool=$PWD/$build/bench/bench_hash_files

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tree"
for i in $(seq -w 1 1000); do head -c 1048576 /dev/urandom > "$work/tree/f$i"; done
head -c 2147483648 /dev/urandom > "$work/big"
cat "$work"/tree/* "$work/big" > /dev/null   # warm the page cache

# The digests must agree before the timing means anything.
diff <("$tool" "$work/big") <(xxhsum -H2 "$work/big") >/dev/null || { echo "digest mismatch" >&2; exit 1; }

cd "$work"
# The tree's commands go through a shell to expand the glob (hyperfine subtracts its start-up).
hyperfine --warmup 2 --runs 10 --export-json tree.json \
  "$tool tree/*" "xxhsum -H2 tree/*" "$tool --read-only tree/*" >/dev/null
hyperfine --warmup 1 --runs 5 -N --export-json big.json \
  "$tool big" "xxhsum -H2 big" "$tool --read-only big" >/dev/null
python3 - tree.json big.json <<'PY'
import json, sys
for name in sys.argv[1:]:
    results = json.load(open(name))["results"]
    floor = results[2]["median"]
    print(f"{name[:-5]}:")
    for r in results:
        print(f'  {r["command"]:<60} median {r["median"]*1000:8.1f} ms  ({r["median"]/floor:.2f}x the plain read)')
PY
