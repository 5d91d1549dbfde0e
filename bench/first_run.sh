#!/usr/bin/env bash
# The README's first command (scripts/demo.sh) on a fresh clone, at two revisions of this
# repository, interleaved: a new clone of BEFORE, then a new clone of AFTER, then BEFORE again...
# Each run starts from an empty clone (no build directory) with the compiler cache switched off
# (CCACHE_DISABLE=1), as on a new machine whose Debian packages are already installed; the
# packages' own installation is not timed.
#
#   bench/first_run.sh [BEFORE [AFTER]]   (revisions; defaults: the last revision whose demo
#                                           built the whole release tree, and HEAD)
#   BENCH_TRIALS=N      pairs (default 3, at least 3)
#
# Printed: each run's wall seconds, CPU seconds (user + system of the whole command, compilers
# included) and peak RSS; the medians of each side and their ratio. On a shared machine the CPU
# seconds are the steadier figure: the wall time also pays for whatever else runs (the load is
# printed before and after).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
repo=$PWD
before=$(git rev-parse --verify "${1:-02ede87^}^{commit}")
after=$(git rev-parse --verify "${2:-HEAD}^{commit}")
trials=$(bench_trials)

bench_init first-run
bench_load before
echo "before: $(git log -1 --format='%h %s' "$before")"
echo "after:  $(git log -1 --format='%h %s' "$after")"

# run_side NAME REVISION TRIAL: a fresh clone at REVISION, then its scripts/demo.sh, timed whole.
run_side() {
  local name=$1 rev=$2 trial=$3 clone=$bench_work/$1-$3
  git clone -q --no-checkout "$repo" "$clone"
  git -C "$clone" checkout -q "$rev"
  CCACHE_DISABLE=1 bench_run "$name" "$clone/scripts/demo.sh"
  printf '%-6s trial %d: %8.1f s wall %8.1f CPU-s %6d MiB peak RSS\n' "$name" "$trial" "$took" \
    "$cpu" "$(bench_mib "$rss")"
  rm -rf "$clone"
}
run_before() { run_side before "$before" "$1"; }
run_after() { run_side after "$after" "$1"; }
bench_interleave "$trials" run_before run_after

wall_before=$(bench_median_of before 1)
wall_after=$(bench_median_of after 1)
cpu_before=$(bench_median_of before 2)
cpu_after=$(bench_median_of after 2)
echo
printf '%-34s %10s %10s %7s\n' "scripts/demo.sh on a fresh clone" before after ratio
printf '%-34s %10.1f %10.1f %7s\n' "wall seconds (median)" "$wall_before" "$wall_after" \
  "$(bench_ratio "$wall_after" "$wall_before")"
printf '%-34s %10.1f %10.1f %7s\n' "CPU seconds (median)" "$cpu_before" "$cpu_after" \
  "$(bench_ratio "$cpu_after" "$cpu_before")"
printf '%-34s %10d %10d\n' "peak RSS MiB (largest)" "$(bench_mib "$(bench_max_of before 3)")" \
  "$(bench_mib "$(bench_max_of after 3)")"
echo "$trials interleaved pairs; compiler cache off; packages already installed"
bench_load after
