#!/usr/bin/env bash
# The upload engine: hash-and-manifest against xxhsum on both cores over the same files, the hash
# cache's filled run against the empty one, and upload to nimbra-local against `restic backup` of
# the same files, all in the same run, in interleaved trials (medians), with peak RSS.
#
#   bench/engine.sh [build-dir] [durability]          (defaults: build, group; an absolute path works)
#   BENCH_1M=1000     how many 1 MiB files
#   BENCH_4K=20000    how many 4 KiB files
#   BENCH_BIG_MIB=2048  size of the one large file (0: skip it)
#   BENCH_SCALE=quick about a minute: 50 x 1 MiB, 500 x 4 KiB, a 64 MiB large file (BENCH_SMALL=1
#                     is the old name of this size)
#   BENCH_TRIALS=N    interleaved trials of each figure (default 3, at least 3)
#
# Figures and their goals (each trial runs ours, then the baseline, then ours...):
#   hash empty / xxhsum      hash-and-manifest with an empty hash cache vs `xxhsum -H2` on both
#                            cores (two processes over halves of the files); page cache warm for
#                            both                                                     (<= 1.3x)
#   hash empty / filled      the same run with the hash cache filled                 (>= 5x speed-up)
#   upload / restic          files -> nimbra-local (empty hash cache, a new prefix each trial) vs
#                            restic backup of the files into a new local repository; MB/s from the
#                            engine's own upload clock, the engine's peak RSS beside each
#   2 GiB file peak RSS      as one streamed write (default settings) and in 256 MiB parts
#                            (multiplier 1)                                           (< 128 MiB)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
build=$(bench_build_dir "${1:-build}")
durability=${2:-group}
trials=$(bench_trials)
n1m=${BENCH_1M:-1000}
n4k=${BENCH_4K:-20000}
big_mib=${BENCH_BIG_MIB:-2048}
scale=$(bench_scale "${BENCH_SCALE:-full}")
[[ -n ${BENCH_SMALL:-} ]] && scale=quick
if [[ $scale == quick ]]; then
  n1m=50 n4k=500 big_mib=64
elif [[ -n ${BENCH_1M:-}${BENCH_4K:-}${BENCH_BIG_MIB:-} ]]; then
  scale=custom
fi
driver=$build/tests/upload_engine_driver
server=$build/src/nimbra-local
if [[ ! -x $driver || ! -x $server ]]; then
  [[ -d $build ]] || scripts/setup.sh release
  cmake --build "$build" --target upload_engine_driver nimbra-local >/dev/null
fi

bench_init engine
work=$bench_work
export HOME=$work/home RESTIC_PASSWORD=bench
mkdir -p "$HOME"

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

json() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$1" "$2"; }

echo "upload engine; scale: $scale ($n1m x 1 MiB, $n4k x 4 KiB, ${big_mib} MiB);" \
  "nimbra-local durability: $durability"
echo "$trials interleaved trials (ours, then the baseline, ...), medians; RSS: largest peak (GNU time)"
bench_load before

echo "== hash-and-manifest (page cache warm; the engine's wall time includes its own start-up) =="
printf '%-6s %10s %10s %10s %11s %12s %9s\n' set "xxhsum s" "empty s" "filled s" "empty/xxh" \
  "empty/filled" "RSS MiB"
hash_empty() { rm -rf "$work/cache-$set"; bench_run "hash-empty-$set" "$driver" hash --root "$dir" --cache "$work/cache-$set"; }
hash_xxh() { bench_run "hash-xxh-$set" "${bench_xxhsum[@]}" "$dir"; }
hash_filled() { bench_run "hash-filled-$set" "$driver" hash --root "$dir" --cache "$work/cache-$set"; }
for set in 1m 4k; do
  dir=$work/set-$set
  bench_xxhsum_halves "$dir"  # page cache warm for both sides
  bench_interleave "$trials" hash_empty hash_xxh hash_filled
  e=$(bench_median_of "hash-empty-$set") x=$(bench_median_of "hash-xxh-$set")
  f=$(bench_median_of "hash-filled-$set")
  printf '%-6s %10.3f %10.3f %10.3f %11s %12s %9s\n' "$set" "$x" "$e" "$f" "$(bench_ratio "$e" "$x")" \
    "$(bench_ratio "$e" "$f")" "$(bench_mib "$(bench_max_of "hash-empty-$set" 3)")"
done

echo "== upload to nimbra-local (durability: $durability) vs restic backup (restic $(restic version | awk '{print $2}')) =="
bench_start_nimbra "$server" "$work/data" "$durability" bench "$work/server"
bucket=$(json "$work/data/admin-credentials.json" bucket)
printf '%-20s %12s %9s %9s %7s %8s %9s %11s\n' set bytes "upload s" "restic s" ratio "MB/s" \
  "RSS MiB" "restic MiB"
upload_one() {  # trial
  rm -rf "$work/ucache"
  bench_run "upload-$label" "$driver" upload --root "$dir" --cache "$work/ucache" \
    --bucket "$bucket" --prefix "p-$label-$1" --profile bench "${extra[@]}"
  cp "$work/last.out" "$work/upload.json"
  bench_record "upload-rate-$label" "$(python3 -c 'import json,sys; o = json.load(open(sys.argv[1])); print(o["uploaded_bytes"] / o["upload_seconds"] / 1e6)' "$work/upload.json")"
}
restic_one() {  # trial
  rm -rf "$work/restic"
  restic init --repo "$work/restic" -q > /dev/null
  bench_run "restic-$label" restic backup --repo "$work/restic" -q "$dir"
}
upload() {  # label dir [extra driver args]
  label=$1 dir=$2
  shift 2
  extra=("$@")
  bench_interleave "$trials" upload_one restic_one
  rm -rf "$work/restic"
  local u r
  u=$(bench_median_of "upload-$label") r=$(bench_median_of "restic-$label")
  printf '%-20s %12s %9.3f %9.3f %7s %8.1f %9s %11s\n' "$label" "$(json "$work/upload.json" uploaded_bytes)" \
    "$u" "$r" "$(bench_ratio "$u" "$r")" "$(bench_median_of "upload-rate-$label")" \
    "$(bench_mib "$(bench_max_of "upload-$label" 3)")" "$(bench_mib "$(bench_max_of "restic-$label" 3)")"
}
upload "1m" "$work/set-1m"
upload "4k" "$work/set-4k"
if ((big_mib > 0)); then
  upload "big, one write" "$work/set-big"
  upload "big, 256 MiB parts" "$work/set-big" --multiplier 1 \
    --threshold "$((big_mib * 1048576 - 1))"
fi
bench_load after
