#!/usr/bin/env bash
# `veldra-mgmt asset download` end to end against nimbra-local, beside `restic restore` of the
# same tree from a local restic repository in the same run.
#
#   bench/download.sh [build-dir] [durability]      (defaults: build, group)
#   BENCH_SCALE=small   a smoke run: 100 x 1 MiB, 2,000 x 4 KiB, one 256 MiB file
#   BENCH_ONLY=NAME     only the tree of that name (1k_x_1MiB, 20k_x_4KiB, 1_x_2GiB; at small
#                       scale 100_x_1MiB, 2k_x_4KiB, 1_x_256MiB)
#   BENCH_DROP_CACHES=1 also drop the kernel's page cache before each timed run (needs root)
#
# For each tree (random bytes): `asset create` stores it and `restic backup` saves it (neither is
# timed); then, each into an empty directory with cold client caches (the client's cache
# directory removed, restic's cache directory emptied),
#   asset download --asset-id ID --destination DIR     vs   restic restore latest --target DIR
# and both results are compared with the source (`diff -r`). Printed: wall seconds (bash's clock
# around the command), the ratio, its goal, CPU seconds (user + system) and peak RSS (GNU time)
# of both, and the server's durability mode.
#
# Goals (time ratio = download / restic restore): 1,000 x 1 MiB <= 0.4x, 20,000 x 4 KiB <= 0.8x,
# one 2 GiB file <= 0.4x with the client's peak RSS below 128 MiB.
#
# Durability: the client places every file at its name only after its bytes and times are on
# stable storage; restic restore does not flush what it writes.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
durability=${2:-group}
scale=${BENCH_SCALE:-full}
[[ $scale == full || $scale == small ]] || { echo "BENCH_SCALE takes full or small" >&2; exit 2; }
[[ -x $build/src/veldra-mgmt && -x $build/src/nimbra-local ]] || scripts/setup.sh release
client=$PWD/$build/src/veldra-mgmt
server=$PWD/$build/src/nimbra-local
source bench/lib.sh

work=$(mktemp -d "${TMPDIR:-/tmp}/bench-download.XXXXXX")
trap 'bench_stop_nimbra; rm -rf "$work"' EXIT
export VELDRA_MGMT_OPT_OUT=true RESTIC_PASSWORD=bench RESTIC_REPOSITORY=$work/restic
export RESTIC_CACHE_DIR=$work/restic-cache
unset VELDRA_MGMT_CONFIG_FILE_PATH NIMBRA_PROFILE

if [[ $scale == full ]]; then
  trees=("1k_x_1MiB:1000:1048576:0.40" "20k_x_4KiB:20000:4096:0.80" "1_x_2GiB:1:2147483648:0.40")
else
  trees=("100_x_1MiB:100:1048576:0.40" "2k_x_4KiB:2000:4096:0.80" "1_x_256MiB:1:268435456:0.40")
fi
if [[ -n ${BENCH_ONLY:-} ]]; then
  chosen=()
  for tree in "${trees[@]}"; do [[ ${tree%%:*} == "$BENCH_ONLY" ]] && chosen+=("$tree"); done
  ((${#chosen[@]})) || { echo "BENCH_ONLY names no tree of this scale" >&2; exit 2; }
  trees=("${chosen[@]}")
fi

# One platform, client home, project and restic repository for every tree.
export HOME=$work/home
mkdir -p "$HOME/.veldra-mgmt"
printf '[defaults]\nnimbra_profile_name = bench\n' > "$HOME/.veldra-mgmt/config"
bench_start_nimbra "$server" "$work/data" "$durability" bench "$work/server"
"$client" project create --project-name bench \
  --project-config-json '{"allowNonTemplatedAssets": "TRUE"}' --output json > "$work/project"
project=$(sed -n 's/.*"projectId": "\(project-[0-9a-f]*\)".*/\1/p' "$work/project" | head -n 1)
[[ -n $project ]] || { cat "$work/project" >&2; exit 1; }
restic init -q > /dev/null

# Runs a command with its output in $work/last.{out,err}; sets `took` (wall seconds), `cpu`
# (user + system seconds) and `rss` (peak KiB). A failure ends the benchmark.
timed() {
  local started ended
  started=$(date +%s.%N)
  /usr/bin/time -v -o "$work/time" "$@" > "$work/last.out" 2> "$work/last.err" || {
    echo "FAILED: $*" >&2
    tail -n 20 "$work/last.out" "$work/last.err" >&2
    exit 1
  }
  ended=$(date +%s.%N)
  took=$(python3 -c "print(f'{$ended - $started:.3f}')")
  cpu=$(awk -F': ' '/User time|System time/ {s += $2} END {printf "%.2f", s}' "$work/time")
  rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time")
}

cold() {
  rm -rf "$HOME/.veldra-mgmt/cache" "$RESTIC_CACHE_DIR"
  sync
  [[ ${BENCH_DROP_CACHES:-0} == 1 ]] || return 0
  echo 3 > /proc/sys/vm/drop_caches 2>/dev/null || echo "(could not drop the page cache)" >&2
}

same_tree() {  # source copy what
  diff -r "$1" "$2" > "$work/diff" 2>&1 || {
    echo "$3 differs from its source:" >&2
    head -n 20 "$work/diff" >&2
    exit 1
  }
}

printf 'asset download vs restic restore (restic %s); nimbra-local durability: %s; scale: %s\n' \
  "$(restic version | awk '{print $2}')" "$durability" "$scale"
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

  # Both results stay until both ran: a file system that has just deleted many files can be
  # slower to create new ones, and neither side should pay for the other's output.
  out=$work/out-$name restored=$work/restored-$name
  mkdir -p "$out" "$restored"
  cold
  timed "$client" asset download --project-id "$project" --asset-id "$asset" \
    --destination "$out" --output json
  download_s=$took download_cpu=$cpu download_rss=$rss
  grep -q '"messageType": "error"' "$work/last.out" && { cat "$work/last.out" >&2; exit 1; }
  same_tree "$tree" "$out" "the download"

  cold
  timed restic restore -q --tag "$name" latest --target "$restored"
  restic_s=$took restic_cpu=$cpu restic_rss=$rss
  same_tree "$tree" "$restored" "restic's restore"
  rm -rf "$out" "$restored" "$tree"

  printf '%-12s %10s %10s %7s %6s %10s %10s %10s %10s\n' "$name" "$download_s" "$restic_s" \
    "$(python3 -c "print(f'{$download_s / $restic_s:.2f}')")" "$goal" "$download_cpu" \
    "$restic_cpu" "$((download_rss / 1024))" "$((restic_rss / 1024))"
done
echo "goals: 2 GiB file download RSS < 128 MiB"
