#!/usr/bin/env bash
# hash_file (bench_hash_files: one process, one file after another) against `xxhsum -H2` and a
# plain read of the same files (all in the page cache): a tree of 1,000 files of 1 MiB, and one
# 2 GiB file. Needs about 3 GiB in $TMPDIR.
#
#   bench/hashing.sh [build-dir]      (default: build; an absolute path works)
#   BENCH_SCALE=quick   100 files of 1 MiB and one 64 MiB file: a few seconds
#   BENCH_TRIALS=N      interleaved trials (default 5, at least 3)
#
# Each trial runs, in this order: ours, the baseline, the plain read. The tree's baseline is
# xxhsum on both cores (two processes over the two halves of the sorted file list); a single file
# cannot be split between processes, so the big file's baseline is one xxhsum. The plain read
# (bench_hash_files --read-only, same buffer size, one process) is the floor a single reader can
# reach. Printed: medians, ratios against the baseline and the floor, peak RSS (GNU time).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
build=$(bench_build_dir "${1:-build}")
scale=$(bench_scale "${BENCH_SCALE:-full}")
trials=$(bench_trials 5)
[[ -x $build/bench/bench_hash_files ]] || scripts/setup.sh release
tool=$build/bench/bench_hash_files

files=1000 big_mib=2048
[[ $scale == quick ]] && files=100 big_mib=64
bench_init hashing
work=$bench_work
mkdir -p "$work/tree"
(cd "$work/tree" && head -c $((files * 1048576)) /dev/urandom | split -b 1048576 -a 4 -d - f)
head -c $((big_mib * 1048576)) /dev/urandom > "$work/big"
cat "$work"/tree/* "$work/big" > /dev/null   # warm the page cache

# The digests must agree before the timing means anything.
diff <("$tool" "$work/big" "$work"/tree/*) <(xxhsum -H2 "$work/big" "$work"/tree/* 2>/dev/null) > /dev/null ||
  { echo "digest mismatch between hash_file and xxhsum -H2" >&2; exit 1; }

ours_tree() { bench_run tree-ours "$tool" "$work"/tree/*; }
base_tree() { bench_run tree-xxhsum "${bench_xxhsum[@]}" "$work/tree"; }
read_tree() { bench_run tree-read "$tool" --read-only "$work"/tree/*; }
ours_big() { bench_run big-ours "$tool" "$work/big"; }
base_big() { bench_run big-xxhsum xxhsum -H2 "$work/big"; }
read_big() { bench_run big-read "$tool" --read-only "$work/big"; }

echo "hash_file vs xxhsum -H2 (xxhsum $(xxhsum --version 2>&1 | awk 'NR == 1 {print $2}'));" \
  "scale: $scale ($files x 1 MiB, one ${big_mib} MiB file), page cache warm"
echo "$trials interleaved trials (ours, baseline, plain read, ...), medians; RSS: largest peak (GNU time)"
bench_load before
bench_interleave "$trials" ours_tree base_tree read_tree
bench_interleave "$trials" ours_big base_big read_big
printf '%-5s %-34s %10s %10s %9s %8s\n' set command "median ms" "/baseline" "/read" "RSS MiB"
row() {  # set label what
  local m b r
  m=$(bench_median_of "$1-$2") b=$(bench_median_of "$1-xxhsum") r=$(bench_median_of "$1-read")
  printf '%-5s %-34s %10.1f %10s %9s %8s\n' "$1" "$3" "$(awk -v s="$m" 'BEGIN {print s * 1000}')" \
    "$(bench_ratio "$m" "$b")" "$(bench_ratio "$m" "$r")" "$(bench_mib "$(bench_max_of "$1-$2" 3)")"
}
row tree ours "hash_file, one process"
row tree xxhsum "xxhsum -H2, 2 processes (baseline)"
row tree read "plain read, one process"
row big ours "hash_file"
row big xxhsum "xxhsum -H2, 1 process (baseline)"
row big read "plain read"
bench_load after
