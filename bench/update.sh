#!/usr/bin/env bash
# `veldra-mgmt asset diff` and `asset update` of a tree that was created before and then had 10
# files changed (new content, same sizes), each beside `restic backup` of the same changed tree
# into a restic repository that already holds the first state. Each trial changes 10 other files
# and runs, interleaved: diff, restic backup, update; the table gives the medians over the trials
# and the machine's load before the first.
#
#   bench/update.sh [build-dir] [durability]     (defaults: build, group; an absolute path works)
#   BENCH_SCALE=smoke   small trees (20 x 1 MiB, 500 x 4 KiB) for a quick check
#   BENCH_TRIALS=N      trials per tree (default 3)
# Goals: 20,000 x 4 KiB: diff and update each <= 0.5x restic and under 0.5 s; 1,000 x 1 MiB: under
# 0.3 s; peak RSS under 128 MiB.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
durability=${2:-group}
scale=${BENCH_SCALE:-full}
trials=${BENCH_TRIALS:-3}
[[ $build == /* ]] || build=$PWD/$build
[[ -x $build/src/veldra-mgmt && -x $build/src/nimbra-local ]] || scripts/setup.sh release
client=$build/src/veldra-mgmt
server=$build/src/nimbra-local

source bench/lib.sh  # restic (the baseline), GNU time, nimbra-local start and stop, trees

work=$(mktemp -d "${TMPDIR:-/tmp}/bench-update.XXXXXX")
trap 'bench_stop_nimbra; rm -rf "$work"' EXIT
export VELDRA_MGMT_OPT_OUT=true RESTIC_PASSWORD=bench
unset VELDRA_MGMT_CONFIG_FILE_PATH NIMBRA_PROFILE

if [[ $scale == full ]]; then
  trees=("1k_x_1MiB:1000:1048576" "20k_x_4KiB:20000:4096")
else
  trees=("20_x_1MiB:20:1048576" "500_x_4KiB:500:4096")
fi

# Runs a command; appends its seconds to the array named $1 and keeps our commands' peak RSS
# (KiB) in `rss_max`. A failure ends the benchmark.
rss_max=0
measure() {
  local into=$1 started ended rss
  shift
  started=$(date +%s.%N)
  /usr/bin/time -f "%M" -o "$work/rss" "$@" > "$work/last.out" 2> "$work/last.err" || {
    echo "FAILED: $*" >&2
    tail -n 20 "$work/last.out" "$work/last.err" >&2
    exit 1
  }
  ended=$(date +%s.%N)
  eval "$into+=(\"$(python3 -c "print($ended - $started)")\")"
  rss=$(tail -n 1 "$work/rss")
  [[ $into == restics ]] || ((rss <= rss_max)) || rss_max=$rss
  return 0
}
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }
ratio() { python3 -c "print(f'{$1 / $2:.2f}')"; }

printf 'asset diff / asset update vs restic backup of a tree with 10 changed files\n'
printf 'nimbra-local durability: %s; scale: %s; %s interleaved trials, medians; load: %s\n' \
  "$durability" "$scale" "$trials" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-12s %9s %9s %9s %11s %13s %14s\n' tree "diff s" "update s" "restic s" "diff ratio" \
  "update ratio" "client RSS MiB"

for spec in "${trees[@]}"; do
  IFS=: read -r name count size <<< "$spec"
  tree=$work/trees/$name
  bench_random_tree "$tree" "$count" "$size"
  export HOME=$work/home-$name
  mkdir -p "$HOME/.veldra-mgmt"
  printf '[defaults]\nnimbra_profile_name = bench\n' > "$HOME/.veldra-mgmt/config"
  bench_start_nimbra "$server" "$work/data-$name" "$durability" bench "$work/server-$name"
  "$client" project create --project-name bench \
    --project-config-json '{"allowNonTemplatedAssets": "TRUE"}' --output json > "$work/project"
  project=$(sed -n 's/.*"projectId": "\(project-[0-9a-f]*\)".*/\1/p' "$work/project" | head -n 1)
  "$client" asset create --project-id "$project" --asset-name "$name" --directory "$tree" \
    --output json > "$work/created"
  asset=$(sed -n 's/.*"AssetId": "\([^"]*\)".*/\1/p' "$work/created")
  [[ -n $asset ]] || { cat "$work/created" >&2; exit 1; }
  repo=$work/restic-$name
  restic init --repo "$repo" -q > /dev/null
  restic backup --repo "$repo" -q "$tree" > /dev/null

  diffs=() updates=() restics=() rss_max=0
  mapfile -t files < <(cd "$tree" && ls | sort)
  for ((trial = 0; trial < trials; trial++)); do
    for ((i = 0; i < 10; i++)); do
      file=${files[$(((trial * 10 + i) * 7 % ${#files[@]}))]}
      head -c "$size" /dev/urandom > "$tree/$file"
    done
    measure diffs "$client" asset diff --project-id "$project" --asset-id "$asset" \
      --directory "$tree" --output json
    changed=$(grep -o '"status": "modified"' "$work/last.out" | wc -l)
    ((changed == 10)) || { echo "diff found $changed modified files, not 10" >&2; exit 1; }
    measure restics restic backup --repo "$repo" -q "$tree"
    measure updates "$client" asset update --project-id "$project" --asset-id "$asset" \
      --directory "$tree" --output json
    grep -q '"error"' "$work/last.out" && { cat "$work/last.out" >&2; exit 1; }
  done
  d=$(median "${diffs[@]}") u=$(median "${updates[@]}") r=$(median "${restics[@]}")
  printf '%-12s %9.3f %9.3f %9.3f %11s %13s %14s\n' "$name" "$d" "$u" "$r" "$(ratio "$d" "$r")" \
    "$(ratio "$u" "$r")" "$((rss_max / 1024))"
  bench_stop_nimbra
  rm -rf "$tree" "$repo" "$work/data-$name" "$HOME"
done
