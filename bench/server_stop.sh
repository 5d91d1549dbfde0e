#!/usr/bin/env bash
# How long `nimbra-local serve` takes from SIGTERM to its exit with one idle keep-alive client
# connected (a client that made one request, read the whole answer and keeps the connection
# open), against the same binary with no client connected (the baseline), for the current
# build's binary and, when given, an older one. bench/stop_probe.py starts the server on a free
# loopback port in a new data directory, connects the client, waits 0.3 s, sends SIGTERM and
# times the wait for the exit (Python's clock around kill + waitpid).
#
#   bench/server_stop.sh [NIMBRA_LOCAL_BINARY_BEFORE]
#   BENCH_SERVER=PATH     the current binary (default: build-test/src/nimbra-local, the
#                         sanitizer build of scripts/setup.sh test, else build/src/nimbra-local)
#   BENCH_DURABILITY=MODE the server's --durability (default group)
#   BENCH_TRIALS=N        interleaved trials (default 7, at least 3)
#
# Each trial runs, in this order: current with the idle client, current without a client, then
# the same two for the older binary. Printed: the median, fastest and slowest milliseconds of
# each, the ratio of the idle-client median to the no-client median, and every run's exit status.
# Goal: under 200 ms whatever the connections are doing.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
current=${BENCH_SERVER:-}
if [[ -z $current ]]; then
  current=build-test/src/nimbra-local
  [[ -x $current ]] || current=build/src/nimbra-local
fi
current=$(bench_build_dir "$current")
before=${1:-}
[[ -z $before ]] || before=$(bench_build_dir "$before")
durability=${BENCH_DURABILITY:-group}
trials=$(bench_trials 7)
for binary in "$current" ${before:+"$before"}; do
  [[ -x $binary ]] || { echo "no nimbra-local binary at $binary" >&2; exit 2; }
done

bench_init server-stop
# probe LABEL BINARY CLIENT: one stop, recorded as "milliseconds status" under LABEL-CLIENT.
probe() {
  local data=$bench_work/data-$RANDOM
  local result
  result=$(python3 bench/stop_probe.py "$2" "$data" "$durability" "$3") || {
    echo "the probe failed for $2 ($3 client)" >&2
    exit 1
  }
  rm -rf "$data" "$data.out" "$data.err"
  bench_record "$1-$3" "$result"
}
current_idle() { probe current "$current" idle; }
current_none() { probe current "$current" none; }
before_idle() { probe before "$before" idle; }
before_none() { probe before "$before" none; }

echo "nimbra-local serve: SIGTERM to exit, one idle keep-alive client vs none (baseline)"
echo "current: $current"
[[ -z $before ]] || echo "before:  $before"
echo "durability: $durability; $trials interleaved trials (idle client, no client, ...), medians"
bench_load before
if [[ -n $before ]]; then
  bench_interleave "$trials" current_idle current_none before_idle before_none
else
  bench_interleave "$trials" current_idle current_none
fi
bench_load after
printf '%-8s %-12s %10s %8s %8s %10s %6s  %s\n' binary client "median ms" "min" "max" "/no client" \
  "<200ms" "exit statuses"
# statuses LABEL: how often each exit status occurred ("7x 0").
statuses() {
  cut -d' ' -f2 "$bench_work/runs/$1" | sort | uniq -c |
    awk '{printf "%s%sx %s", (NR > 1 ? ", " : ""), $1, $2}'
}
for who in current ${before:+before}; do
  for client in idle none; do
    label=$who-$client
    m=$(bench_median_of "$label") base=$(bench_median_of "$who-none")
    goal=yes
    awk -v m="$m" 'BEGIN {exit !(m >= 200)}' && goal=no
    printf '%-8s %-12s %10.1f %8.1f %8.1f %10s %6s  %s\n' "$who" \
      "$([[ $client == idle ]] && echo "idle client" || echo "none")" "$m" \
      "$(sort -g "$bench_work/runs/$label" | head -n 1 | cut -d' ' -f1)" "$(bench_max_of "$label")" \
      "$(bench_ratio "$m" "$base")" "$goal" "$(statuses "$label")"
  done
done
