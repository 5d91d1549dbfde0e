#!/usr/bin/env bash
# `veldra-mgmt asset download` end to end against nimbra-local, beside `restic restore` of the
# same tree from a local restic repository in the same run.
#
#   bench/download.sh [build-dir] [durability]      (defaults: build, group; an absolute path works)
#   BENCH_SCALE=quick   about a minute: 20 x 1 MiB, 500 x 4 KiB, one 64 MiB file
#   BENCH_SCALE=small   a larger smoke run: 100 x 1 MiB, 2,000 x 4 KiB, one 256 MiB file
#   BENCH_ONLY=NAME     only the tree of that name (1k_x_1MiB, 20k_x_4KiB, 1_x_2GiB; small:
#                       100_x_1MiB, 2k_x_4KiB, 1_x_256MiB; quick: 20_x_1MiB, 500_x_4KiB, 1_x_64MiB)
#   BENCH_TRIALS=N      interleaved trials per tree (default 3, at least 3)
#
# For each tree (random bytes): `asset create` stores it and `restic backup` saves it (neither is
# timed); then, for each trial, in this order, each into an empty directory with the client's
# cache directory removed, restic's cache directory emptied and the page cache dropped (as root;
# otherwise the run is labelled "client caches empty"),
#   asset download --asset-id ID --destination DIR     then   restic restore latest --target DIR
# and every result is compared with the source (`diff -r`). Printed: median wall seconds (bash's
# clock around the command), the ratio of the medians, its goal, median CPU seconds (user +
# system) and the largest peak RSS (GNU time) of both, the server's durability mode and the load.
#
# Goals (time ratio = download / restic restore): 1,000 x 1 MiB <= 0.4x, 20,000 x 4 KiB <= 0.8x,
# one 2 GiB file <= 0.4x with the client's peak RSS below 128 MiB.
#
# Durability: the client places every file at its name only after its bytes and times are on
# stable storage; restic restore does not flush what it writes.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
build=$(bench_build_dir "${1:-build}")
durability=${2:-group}
scale=${BENCH_SCALE:-full}
[[ $scale == small ]] || scale=$(bench_scale "$scale" smoke)
trials=$(bench_trials)
[[ -x $build/src/veldra-mgmt && -x $build/src/nimbra-local ]] || scripts/setup.sh release
client=$build/src/veldra-mgmt
server=$build/src/nimbra-local

bench_init download
work=$bench_work
export VELDRA_MGMT_OPT_OUT=true RESTIC_PASSWORD=bench RESTIC_REPOSITORY=$work/restic
export RESTIC_CACHE_DIR=$work/restic-cache
unset VELDRA_MGMT_CONFIG_FILE_PATH NIMBRA_PROFILE

if [[ $scale == full ]]; then
  trees=("1k_x_1MiB:1000:1048576:0.40" "20k_x_4KiB:20000:4096:0.80" "1_x_2GiB:1:2147483648:0.40")
elif [[ $scale == small ]]; then
  trees=("100_x_1MiB:100:1048576:0.40" "2k_x_4KiB:2000:4096:0.80" "1_x_256MiB:1:268435456:0.40")
else
  trees=("20_x_1MiB:20:1048576:0.40" "500_x_4KiB:500:4096:0.80" "1_x_64MiB:1:67108864:0.40")
fi
if [[ -n ${BENCH_ONLY:-} ]]; then
  chosen=()
  for tree in "${trees[@]}"; do [[ ${tree%%:*} == "$BENCH_ONLY" ]] && chosen+=("$tree"); done
  ((${#chosen[@]})) || { echo "BENCH_ONLY names no tree of this scale" >&2; exit 2; }
  trees=("${chosen[@]}")
fi

# One platform, client home, project and restic repository for every tree.
bench_client_home "$work/home"
bench_start_nimbra "$server" "$work/data" "$durability" bench "$work/server"
project=$(bench_project "$client")
restic init -q > /dev/null

cold() {
  rm -rf "$HOME/.veldra-mgmt/cache" "$RESTIC_CACHE_DIR"
  bench_drop_caches
}

# Both results of a trial stay until both ran: a file system that has just deleted many files
# can be slower to create new ones, and neither side should pay for the other's output.
download() {  # trial
  out=$work/out-$name restored=$work/restored-$name
  rm -rf "$out" "$restored"
  mkdir -p "$out" "$restored"
  cold
  bench_run "$name-download" "$client" asset download --project-id "$project" \
    --asset-id "$asset" --destination "$out" --output json
  grep -q '"messageType": "error"' "$work/last.out" && { cat "$work/last.out" >&2; exit 1; }
  bench_same_tree "$tree" "$out" "the download"
}
restore() {  # trial
  cold
  bench_run "$name-restic" restic restore -q --tag "$name" latest --target "$restored"
  bench_same_tree "$tree" "$restored" "restic's restore"
}

printf 'asset download vs restic restore (restic %s); nimbra-local durability: %s; scale: %s\n' \
  "$(restic version | awk '{print $2}')" "$durability" "$scale"
printf '%s interleaved trials (download, restic, ...), medians; RSS: largest peak (GNU time);' \
  "$trials"
printf ' every result compared with its source (diff -r)\n'
bench_cold_note
bench_load before
printf '%-12s %10s %10s %7s %6s %10s %10s %10s %10s\n' tree "download s" "restic s" ratio goal \
  "dl CPU s" "restic CPU" "dl RSS MiB" "restic RSS"
for spec in "${trees[@]}"; do
  IFS=: read -r name count size goal <<< "$spec"
  tree=$work/trees/$name
  bench_random_tree "$tree" "$count" "$size"
  "$client" asset create --project-id "$project" --asset-name "$name" --directory "$tree" \
    --output json > "$work/create.out"
  asset=$(sed -n 's/.*"AssetId": "\([^"]*\)".*/\1/p' "$work/create.out" | tail -n 1)
  [[ -n $asset ]] || { tail -n 5 "$work/create.out" >&2; exit 1; }
  (cd "$tree" && restic backup -q --tag "$name" . > /dev/null)

  bench_interleave "$trials" download restore
  rm -rf "$out" "$restored" "$tree"

  d=$(bench_median_of "$name-download") r=$(bench_median_of "$name-restic")
  printf '%-12s %10.3f %10.3f %7s %6s %10s %10s %10s %10s\n' "$name" "$d" "$r" \
    "$(bench_ratio "$d" "$r")" "$goal" "$(bench_median_of "$name-download" 2)" \
    "$(bench_median_of "$name-restic" 2)" "$(bench_mib "$(bench_max_of "$name-download" 3)")" \
    "$(bench_mib "$(bench_max_of "$name-restic" 3)")"
done
echo "goals: 2 GiB file download RSS < 128 MiB"
bench_load after
