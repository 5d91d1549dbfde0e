#!/usr/bin/env bash
# The upload engine: hash-and-manifest against xxhsum over the same files in the same run, the
# hash cache's warm run against the cold one, and upload throughput to nimbra-local with the
# engine's peak RSS.
#
#   bench/engine.sh [build-dir] [durability]          (defaults: build, group)
#   BENCH_1M=1000     how many 1 MiB files
#   BENCH_4K=20000    how many 4 KiB files
#   BENCH_BIG_MIB=2048  size of the one large file (0: skip it)
#   BENCH_SMALL=1     a quick smoke run (50 x 1 MiB, 500 x 4 KiB, a 64 MiB large file)
#
# Figures and their goals:
#   hash cold / xxhsum -H2     hash-and-manifest, empty hash cache, vs xxhsum over the same files
#                              (page cache warm for both)                               (<= 1.3x)
#   hash warm speed-up         the same run with the hash cache filled                 (>= 5x)
#   upload MB/s                files -> nimbra-local, the engine's peak RSS beside each
#   2 GiB file peak RSS        as one streamed write (default settings) and in 256 MiB parts
#                              (multiplier 1)                                          (< 128 MiB)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
durability=${2:-group}
n1m=${BENCH_1M:-1000}
n4k=${BENCH_4K:-20000}
big_mib=${BENCH_BIG_MIB:-2048}
if [[ -n ${BENCH_SMALL:-} ]]; then n1m=50; n4k=500; big_mib=64; fi
driver=$PWD/$build/tests/upload_engine_driver
server=$PWD/$build/src/nimbra-local
if [[ ! -x $driver || ! -x $server ]]; then
  [[ -d $build ]] || scripts/setup.sh release
  cmake --build "$build" --target upload_engine_driver nimbra-local >/dev/null
fi
command -v xxhsum >/dev/null || { echo "xxhsum is missing (Debian package xxhash)" >&2; exit 1; }
[[ -x /usr/bin/time ]] || { echo "/usr/bin/time is missing (Debian package time)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/bench-engine.XXXXXX")
export HOME=$work/home
mkdir -p "$HOME"
server_pid=
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# Random contents, so no layer can shortcut repeated bytes.
make_files() {  # dir count size
  python3 - "$1" "$2" "$3" <<'PY'
import os, sys
d, n, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for i in range(n):
    sub = os.path.join(d, "d%03d" % (i // 1000))
    os.makedirs(sub, exist_ok=True)
    with open(os.path.join(sub, "f%06d" % i), "wb") as f:
        f.write(os.urandom(size))
PY
}
echo "preparing: $n1m x 1 MiB, $n4k x 4 KiB, ${big_mib} MiB" >&2
make_files "$work/set-1m" "$n1m" 1048576
make_files "$work/set-4k" "$n4k" 4096
if ((big_mib > 0)); then
  mkdir -p "$work/set-big"
  head -c "$((big_mib * 1048576))" /dev/urandom > "$work/set-big/large.bin"
fi

TIMEFORMAT=%R
seconds() { { time "$@" >/dev/null 2>&1; } 2>&1; }
json() { python3 -c 'import json,sys; print(json.loads(sys.argv[1])[sys.argv[2]])' "$1" "$2"; }
ratio() { python3 -c "import sys; print('%.2f' % (float(sys.argv[1]) / float(sys.argv[2])))" "$1" "$2"; }
xxh() { find "$1" -type f -print0 | xargs -0 xxhsum -H2; }

echo "== hash-and-manifest (the engine's wall time includes its own start-up) =="
printf '%-12s %10s %10s %10s %9s %9s\n' set "xxhsum s" "cold s" "warm s" cold/xxh cold/warm
for set in 1m 4k; do
  dir=$work/set-$set
  xxh "$dir" >/dev/null 2>&1  # page cache warm for both sides (xxhsum draws progress on stderr)
  base=$(seconds xxh "$dir")
  rm -rf "$work/cache-$set"
  cold=$(seconds "$driver" hash --root "$dir" --cache "$work/cache-$set")
  base2=$(seconds xxh "$dir")
  base=$(python3 -c "print(min($base, $base2))")
  warm=$(seconds "$driver" hash --root "$dir" --cache "$work/cache-$set")
  printf '%-12s %10s %10s %10s %9s %9s\n' "$set" "$base" "$cold" "$warm" \
    "$(ratio "$cold" "$base")" "$(ratio "$cold" "$warm")"
done

echo "== upload to nimbra-local (durability: $durability) =="
"$server" serve --data-dir "$work/data" --durability "$durability" --write-profile bench \
  > "$work/server.log" 2> "$work/server.err" &
server_pid=$!
for _ in $(seq 100); do grep -q listening "$work/server.log" && break; sleep 0.1; done
bucket=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["bucket"])' \
  "$work/data/admin-credentials.json")
printf '%-22s %12s %10s %10s %12s\n' set bytes "upload s" "MB/s" "peak RSS MiB"
upload() {  # label dir prefix [extra driver args]
  local label=$1 dir=$2 prefix=$3
  shift 3
  rm -rf "$work/ucache"
  /usr/bin/time -v -o "$work/time.txt" "$driver" upload --root "$dir" --cache "$work/ucache" \
    --bucket "$bucket" --prefix "$prefix" --profile bench "$@" > "$work/out.json"
  local out bytes secs rss
  out=$(cat "$work/out.json")
  bytes=$(json "$out" uploaded_bytes)
  secs=$(json "$out" upload_seconds)
  rss=$(awk -F: '/Maximum resident/ {printf "%.1f", $2 / 1024}' "$work/time.txt")
  printf '%-22s %12s %10.3f %10.1f %12s\n' "$label" "$bytes" "$secs" \
    "$(python3 -c "print($bytes / $secs / 1e6)")" "$rss"
}
upload "1m" "$work/set-1m" p1m
upload "4k" "$work/set-4k" p4k
if ((big_mib > 0)); then
  upload "big, one write" "$work/set-big" pbig1
  upload "big, 256 MiB parts" "$work/set-big" pbig2 --multiplier 1 \
    --threshold "$((big_mib * 1048576 - 1))"
fi
