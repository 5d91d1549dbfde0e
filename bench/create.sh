#!/usr/bin/env bash
# `veldra-mgmt asset create` end to end against nimbra-local, each figure beside `restic backup`
# of the same tree into a local restic repository, both timed the same way (bash's clock around
# the whole command, CPU seconds and peak RSS from GNU time).
#
#   bench/create.sh [build-dir] [durability]      (defaults: build, group; an absolute path works)
#   BENCH_SCALE=quick   small trees (20 x 1 MiB, 500 x 4 KiB, one 64 MiB file): about a minute
#                       ("smoke" is the old name of this size)
#   BENCH_ONLY=NAME     only the tree of that name (1k_x_1MiB, 20k_x_4KiB, 1_x_2GiB; quick:
#                       20_x_1MiB, 500_x_4KiB, 1_x_64MiB)
#   BENCH_TRIALS=N      interleaved trials per tree (default 3, at least 3)
#
# For each tree and each trial: a fresh nimbra-local data directory, a fresh restic repository
# and empty client caches (hash cache, existence cache: HOME is new), then in this order
#   cold   asset create of the tree              then  restic backup of the tree (new repository),
#          the page cache dropped before each (as root; otherwise the runs are labelled "client
#          caches empty")
#   again  asset create of the same tree under a  then  restic backup of the tree again
#          new name (everything already stored)
# In the first trial, both assets are downloaded into empty directories and compared with the
# tree (`diff -r`) before anything is timed further: a figure is only printed for a tree that was
# stored whole. Printed: medians over the trials, ratio = create / restic, the largest peak RSS
# of the client and of the server, median CPU seconds of both.
# Goals: cold 1,000 x 1 MiB <= 0.2x restic, one 2 GiB file <= 0.15x, 20,000 x 4 KiB <= 1.2x;
# again under 0.3 s, 0.5 s and 0.3 s.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
build=$(bench_build_dir "${1:-build}")
durability=${2:-group}
scale=$(bench_scale "${BENCH_SCALE:-full}" smoke)
trials=$(bench_trials)
[[ -x $build/src/veldra-mgmt && -x $build/src/nimbra-local ]] || scripts/setup.sh release
client=$build/src/veldra-mgmt
server=$build/src/nimbra-local

bench_init create
work=$bench_work
export VELDRA_MGMT_OPT_OUT=true RESTIC_PASSWORD=bench
unset VELDRA_MGMT_CONFIG_FILE_PATH NIMBRA_PROFILE

if [[ $scale == full ]]; then
  trees=("1k_x_1MiB:1000:1048576" "20k_x_4KiB:20000:4096" "1_x_2GiB:1:2147483648")
else
  trees=("20_x_1MiB:20:1048576" "500_x_4KiB:500:4096" "1_x_64MiB:1:67108864")
fi
if [[ -n ${BENCH_ONLY:-} ]]; then
  chosen=()
  for tree in "${trees[@]}"; do [[ ${tree%%:*} == "$BENCH_ONLY" ]] && chosen+=("$tree"); done
  ((${#chosen[@]})) || { echo "BENCH_ONLY names no tree of this scale" >&2; exit 2; }
  trees=("${chosen[@]}")
fi

# Stores the tree as asset NAME-RUN in the current trial's project (timed), keeping its id and
# the server's CPU seconds it took.
create() {  # run
  local before
  before=$(bench_server_cpu)
  bench_run "$name-$1-create" "$client" asset create --project-id "$project" \
    --asset-name "$name-$1-$trial" --directory "$tree" --output json
  asset_id[$1]=$(sed -n 's/.*"AssetId": "\([^"]*\)".*/\1/p' "$work/last.out" | tail -n 1)
  [[ -n ${asset_id[$1]} ]] || { tail -n 5 "$work/last.out" >&2; exit 1; }
  bench_record "$name-$1-server" "$(awk -v a="$before" -v b="$(bench_server_cpu)" \
    'BEGIN {printf "%.2f", b - a}')" 0 "$(bench_server_rss)"
}

# Downloads asset RUN into an empty directory and compares it with the tree (not timed).
check_stored() {  # run
  local out=$work/check-$1
  mkdir -p "$out"
  "$client" asset download --project-id "$project" --asset-id "${asset_id[$1]}" \
    --destination "$out" --output json > "$work/download.out" 2>&1 || {
    tail -n 20 "$work/download.out" >&2
    exit 1
  }
  bench_same_tree "$tree" "$out" "asset $name-$1 as downloaded"
  rm -rf "$out"
}

trial_pair() {  # trial
  trial=$1
  bench_stop_nimbra
  rm -rf "$work/data" "$work/home" "$work/restic"
  bench_client_home "$work/home"
  bench_start_nimbra "$server" "$work/data" "$durability" bench "$work/server"
  project=$(bench_project "$client")
  restic init --repo "$work/restic" -q > /dev/null
  declare -gA asset_id=()

  bench_drop_caches
  create cold
  bench_drop_caches
  bench_run "$name-cold-restic" restic backup --repo "$work/restic" -q "$tree"
  create again
  bench_run "$name-again-restic" restic backup --repo "$work/restic" -q "$tree"
  if ((trial == 1)); then
    check_stored cold
    check_stored again
  fi
}

printf 'asset create vs restic backup (restic %s)\n' "$(restic version | awk '{print $2}')"
printf 'nimbra-local durability: %s; scale: %s; %s interleaved trials (create, restic, ...),' \
  "$durability" "$scale" "$trials"
printf ' medians; RSS: largest peak (GNU time)\n'
bench_cold_note
echo "stored trees checked: both assets of the first trial downloaded and compared (diff -r)"
bench_load before
printf '%-12s %-19s %9s %9s %6s %12s %12s %12s %12s\n' tree run "create s" "restic s" ratio \
  "client MiB" "server MiB" "client CPU s" "server CPU s"

for spec in "${trees[@]}"; do
  IFS=: read -r name count size <<< "$spec"
  tree=$work/trees/$name
  bench_random_tree "$tree" "$count" "$size"
  bench_interleave "$trials" trial_pair
  bench_stop_nimbra
  for run in cold again; do
    c=$(bench_median_of "$name-$run-create") r=$(bench_median_of "$name-$run-restic")
    label=$run
    [[ $run == cold ]] && label=$bench_cold_label
    printf '%-12s %-19s %9.3f %9.3f %6s %12s %12s %12s %12s\n' "$name" "$label" "$c" "$r" \
      "$(bench_ratio "$c" "$r")" "$(bench_mib "$(bench_max_of "$name-$run-create" 3)")" \
      "$(bench_mib "$(bench_max_of "$name-$run-server" 3)")" \
      "$(bench_median_of "$name-$run-create" 2)" "$(bench_median_of "$name-$run-server" 1)"
  done
  rm -rf "$tree" "$work/data" "$work/restic" "$work/home"
done
bench_load after
