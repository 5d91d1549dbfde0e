#!/usr/bin/env bash
# Serial wall time of the end-to-end test binaries: every executable in BUILD_DIR/tests whose
# name contains "e2e", each run whole (no filter), one after another, from BUILD_DIR/tests as
# ctest would. With a second build directory, the two are interleaved binary by binary (this
# build, then the other, then the next binary...) and the trials repeat that whole round.
#
#   bench/test_suite.sh BUILD_DIR [BUILD_DIR_BEFORE]     (relative to the repository or absolute)
#   BENCH_TRIALS=N      rounds (default 3, at least 3)
#   BENCH_TIMEOUT=S     a binary still running after S seconds is stopped (default 1200)
#
# Printed for each binary and build: every run's seconds with its result, and the median; then
# the total of each round (the whole suite run serially) and its median. A result is
#   pass     exit status 0
#   FAIL     gtest ran to its end and reported failures (exit status beside it)
#   early    the binary ended before gtest's closing line (a crash, an abort or an exit of its
#            own); its time still counts in the medians and totals, as it is how long that
#            binary ran
#   timeout  stopped after BENCH_TIMEOUT seconds (its time counts too)
# Stopped early (Ctrl-C or SIGTERM), it ends the binary that is running and prints the table of
# the runs that finished, saying so: fewer than 3 rounds give no median worth the name.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
(($# >= 1)) || { echo "usage: bench/test_suite.sh BUILD_DIR [BUILD_DIR_BEFORE]" >&2; exit 2; }
builds=("$(bench_build_dir "$1")")
(($# < 2)) || builds+=("$(bench_build_dir "$2")")
names=(after before)
trials=$(bench_trials)
limit=${BENCH_TIMEOUT:-1200}

bench_init test-suite
# The binaries of each build, and all their names in order.
declare -A has=()
all=()
for i in "${!builds[@]}"; do
  found=0
  while IFS= read -r path; do
    name=$(basename "$path")
    has[$i:$name]=1
    found=1
    [[ " ${all[*]} " == *" $name "* ]] || all+=("$name")
  done < <(find "${builds[$i]}/tests" -maxdepth 1 -type f -executable -name '*e2e*' | sort)
  ((found)) || { echo "no *e2e* test binaries in ${builds[$i]}/tests" >&2; exit 2; }
done
mapfile -t all < <(printf '%s\n' "${all[@]}" | sort)

# run_one BUILD_INDEX NAME TRIAL: runs one binary whole, records "seconds result".
run_one() {
  local dir=${builds[$1]}/tests log=$bench_work/$2-$1-$3.log status=0 result started ended
  started=$EPOCHREALTIME
  (cd "$dir" && exec timeout -k 10 "$limit" "./$2") > "$log" 2>&1 &
  running=$!
  wait "$running" || status=$?
  running=
  ended=$EPOCHREALTIME
  if ((status == 0)); then
    result=pass
  elif ((status == 124 || status == 137)); then
    result=timeout
  elif grep -q '^\[==========\] .* ran\.' "$log"; then
    result="FAIL($status)"
  else
    result="early($status)"
  fi
  bench_record "${names[$1]}-$2" "$(awk -v a="$started" -v b="$ended" 'BEGIN {printf "%.1f", b - a}')" \
    "$result"
  echo "  round $3 ${names[$1]} $2: $(tail -n 1 "$bench_work/runs/${names[$1]}-$2")" >&2
}
round() {  # trial
  local name i
  for name in "${all[@]}"; do
    for i in "${!builds[@]}"; do
      [[ -n ${has[$i:$name]:-} ]] && run_one "$i" "$name" "$1"
    done
  done
  for i in "${!builds[@]}"; do
    bench_record "${names[$i]}-total" "$(for name in "${all[@]}"; do
      [[ -z ${has[$i:$name]:-} ]] || sed -n "${1}p" "$bench_work/runs/${names[$i]}-$name"
    done | awk '{s += $1; if ($2 != "pass") bad++} END {printf "%.1f %s", s, bad ? bad " not passed" : "all pass"}')"
  done
}

echo "end-to-end test binaries (*e2e*), each run whole, serially"
for i in "${!builds[@]}"; do echo "${names[$i]}: ${builds[$i]}"; done
echo "$trials rounds, binary by binary interleaved between the builds; medians of wall seconds"
bench_load before
# report [NOTE]: the table of every finished run; rounds that did not finish have no total.
report() {
  printf '%-28s %-6s' binary build
  for ((t = 1; t <= trials; t++)); do printf ' %-20s' "round $t s"; done
  printf ' %9s\n' "median s"
  for name in "${all[@]}" total; do
    for i in "${!builds[@]}"; do
      label=${names[$i]}-$name
      if [[ ! -f $bench_work/runs/$label ]]; then
        local missing="(no such binary in this build)"
        [[ $name != total ]] || missing="(no round finished)"
        printf '%-28s %-6s %s\n' "$name" "${names[$i]}" "$missing"
        continue
      fi
      printf '%-28s %-6s' "$name" "${names[$i]}"
      local ran=0
      while read -r seconds result; do
        printf ' %-20s' "$seconds $result"
        ((++ran))
      done < "$bench_work/runs/$label"
      for ((; ran < trials; ran++)); do printf ' %-20s' -; done
      printf ' %9s\n' "$(bench_median_of "$label")"
    done
  done
  if [[ -f $bench_work/runs/after-total && -f $bench_work/runs/before-total ]]; then
    echo "total after / before: $(bench_ratio "$(bench_median_of after-total)" \
      "$(bench_median_of before-total)") (each build's own set of e2e binaries)"
  fi
  grep -qs 'early\|timeout' "$bench_work"/runs/* &&
    echo "note: a run marked early or timeout ended before gtest's closing line; its time counts as run"
  [[ -z ${1:-} ]] || echo "$1"
}
running=
trap 'trap - INT TERM
  [[ -z $running ]] || kill "$running" 2>/dev/null
  wait 2>/dev/null
  bench_load "when stopped"
  report "stopped early: only the runs above finished; fewer than 3 rounds give no trustworthy median"
  exit 130' INT TERM
bench_interleave "$trials" round
trap - INT TERM
bench_load after
report
