#!/usr/bin/env bash
# The server's cost of small and 1 MiB PUTs, two builds side by side: runs bench/transfer.sh
# (BENCH_ONLY=small) alternately against each build and prints every run and the medians, with the
# machine's load, so that a change is measured against its parent on the same machine and moment.
#
#   bench/server_ab.sh OLD-BUILD NEW-BUILD [runs]     (default 3 runs of each)
#   BENCH_SMALL=8000  BENCH_SMALL_SIZE=4096  (as for transfer.sh; 1048576 with BENCH_SMALL=1000
#                                             for 1 MiB objects)
# Each build dir holds src/nimbra-local and bench/bench_cask_transfer.
set -euo pipefail
cd "$(dirname "$0")/.."
[[ $# -ge 2 ]] || { echo "usage: $0 OLD-BUILD NEW-BUILD [runs]" >&2; exit 2; }
old=$1 new=$2 runs=${3:-3}
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }
declare -A rate cpu rss
for run in $(seq "$runs"); do
  for side in old new; do
    build=${!side}
    echo "run $run $side ($build): $(uptime | sed 's/.*load/load/')"
    out=$(BENCH_ONLY=small bench/transfer.sh "$build" 2>/dev/null | grep -E 'PUTs|RSS')
    echo "$out" | sed 's/^/  /'
    rate[$side]+=" $(echo "$out" | sed -n 's/.*nimbra-local \([0-9]*\)\/s.*/\1/p')"
    cpu[$side]+=" $(echo "$out" | sed -n 's/.*server CPU \([0-9]*\) us.*/\1/p')"
    rss[$side]+=" $(echo "$out" | sed -n 's/.*RSS: \([0-9]*\) MiB.*/\1/p')"
  done
done
for side in old new; do
  # shellcheck disable=SC2086
  printf '%s: median %s requests/s, server CPU %s us/request, peak RSS %s MiB (runs:%s /%s)\n' \
    "$side" "$(median ${rate[$side]})" "$(median ${cpu[$side]})" "$(median ${rss[$side]})" \
    "${rate[$side]}" "${cpu[$side]}"
done
