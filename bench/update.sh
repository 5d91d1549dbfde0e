#!/usr/bin/env bash
# `veldra-mgmt asset diff` and `asset update` of a tree that was created before and then had 10
# files changed (new content, same sizes), each beside `restic backup` of the same changed tree
# into a restic repository that already holds the first state. Each trial changes 10 other files
# and runs, interleaved: diff, restic backup, update; the table gives the medians over the trials
# and the machine's load before the first.
#
#   bench/update.sh [build-dir] [durability]     (defaults: build, group; an absolute path works)
#   BENCH_SCALE=quick   small trees (20 x 1 MiB, 500 x 4 KiB): about a minute ("smoke" is the old
#                       name of this size)
#   BENCH_TRIALS=N      trials per tree (default 3, at least 3)
# Goals: 20,000 x 4 KiB: diff and update each <= 0.5x restic and under 0.5 s; 1,000 x 1 MiB: under
# 0.3 s; peak RSS under 128 MiB.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh  # restic (the baseline), GNU time, trials, nimbra-local start and stop, trees
build=$(bench_build_dir "${1:-build}")
durability=${2:-group}
scale=$(bench_scale "${BENCH_SCALE:-full}" smoke)
trials=$(bench_trials)
[[ -x $build/src/veldra-mgmt && -x $build/src/nimbra-local ]] || scripts/setup.sh release
client=$build/src/veldra-mgmt
server=$build/src/nimbra-local

bench_init update
work=$bench_work
export VELDRA_MGMT_OPT_OUT=true RESTIC_PASSWORD=bench
unset VELDRA_MGMT_CONFIG_FILE_PATH NIMBRA_PROFILE

if [[ $scale == full ]]; then
  trees=("1k_x_1MiB:1000:1048576" "20k_x_4KiB:20000:4096")
else
  trees=("20_x_1MiB:20:1048576" "500_x_4KiB:500:4096")
fi

# One trial: 10 other files get new content, then diff (ours), restic backup (the baseline),
# update (ours).
trial() {  # trial number
  local i file
  for ((i = 0; i < 10; i++)); do
    file=${files[$((((${1} - 1) * 10 + i) * 7 % ${#files[@]}))]}
    head -c "$size" /dev/urandom > "$tree/$file"
  done
  bench_run "$name-diff" "$client" asset diff --project-id "$project" --asset-id "$asset" \
    --directory "$tree" --output json
  changed=$(grep -o '"status": "modified"' "$work/last.out" | wc -l)
  ((changed == 10)) || { echo "diff found $changed modified files, not 10" >&2; exit 1; }
  bench_run "$name-restic" restic backup --repo "$repo" -q "$tree"
  bench_run "$name-update" "$client" asset update --project-id "$project" --asset-id "$asset" \
    --directory "$tree" --output json
  if grep -q '"error"' "$work/last.out"; then cat "$work/last.out" >&2; exit 1; fi
}

printf 'asset diff / asset update vs restic backup of a tree with 10 changed files\n'
printf 'nimbra-local durability: %s; scale: %s; %s interleaved trials (diff, restic, update, ...),' \
  "$durability" "$scale" "$trials"
printf ' medians; RSS: largest peak of diff and update (GNU time)\n'
bench_load before
printf '%-12s %9s %9s %9s %11s %13s %14s\n' tree "diff s" "update s" "restic s" "diff ratio" \
  "update ratio" "client RSS MiB"

for spec in "${trees[@]}"; do
  IFS=: read -r name count size <<< "$spec"
  tree=$work/trees/$name
  bench_random_tree "$tree" "$count" "$size"
  bench_client_home "$work/home-$name"
  bench_start_nimbra "$server" "$work/data-$name" "$durability" bench "$work/server-$name"
  project=$(bench_project "$client")
  "$client" asset create --project-id "$project" --asset-name "$name" --directory "$tree" \
    --output json > "$work/created"
  asset=$(sed -n 's/.*"AssetId": "\([^"]*\)".*/\1/p' "$work/created")
  [[ -n $asset ]] || { cat "$work/created" >&2; exit 1; }
  repo=$work/restic-$name
  restic init --repo "$repo" -q > /dev/null
  restic backup --repo "$repo" -q "$tree" > /dev/null

  mapfile -t files < <(cd "$tree" && ls | sort)
  bench_interleave "$trials" trial
  d=$(bench_median_of "$name-diff") u=$(bench_median_of "$name-update")
  r=$(bench_median_of "$name-restic")
  rss=$(bench_max_of "$name-diff" 3) rss_update=$(bench_max_of "$name-update" 3)
  ((rss_update <= rss)) || rss=$rss_update
  printf '%-12s %9.3f %9.3f %9.3f %11s %13s %14s\n' "$name" "$d" "$u" "$r" "$(bench_ratio "$d" "$r")" \
    "$(bench_ratio "$u" "$r")" "$(bench_mib "$rss")"
  bench_stop_nimbra
  rm -rf "$tree" "$repo" "$work/data-$name" "$HOME"
done
bench_load after
