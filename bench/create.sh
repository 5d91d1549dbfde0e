#!/usr/bin/env bash
# `veldra-mgmt asset create` end to end against nimbra-local, each figure beside `restic backup`
# of the same tree into a local restic repository, timed in the same run the same way (bash's
# clock around the whole command, peak RSS from GNU time).
#
#   bench/create.sh [build-dir] [durability]      (defaults: build, group)
#   BENCH_SCALE=smoke   small trees (20 x 1 MiB, 500 x 4 KiB, one 64 MiB file) for a quick check
#   BENCH_ONLY=NAME     only the tree of that name (1k_x_1MiB, 20k_x_4KiB, 1_x_2GiB)
#   BENCH_DROP_CACHES=1 also drop the kernel's page cache before each cold run (needs root; it
#                       slows everything else on the machine)
#
# For each tree: a fresh nimbra-local data directory, a fresh restic repository, and empty
# client caches (hash cache, existence cache; HOME is new), then
#   cold   asset create of the tree              vs  restic backup of the tree (new repository)
#   again  asset create of the same tree under a  vs  restic backup of the tree again
#          new name (everything already stored)
# Goals: cold 1,000 x 1 MiB <= 0.2x restic, one 2 GiB file <= 0.15x, 20,000 x 4 KiB <= 1.2x;
# again under 0.3 s, 0.5 s and 0.3 s.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
durability=${2:-group}
scale=${BENCH_SCALE:-full}
[[ $scale == full || $scale == smoke ]] || { echo "BENCH_SCALE takes full or smoke" >&2; exit 2; }
[[ -x $build/src/veldra-mgmt && -x $build/src/nimbra-local ]] || scripts/setup.sh release
client=$PWD/$build/src/veldra-mgmt
server=$PWD/$build/src/nimbra-local

source bench/lib.sh  # restic (the baseline) and GNU time

work=$(mktemp -d "${TMPDIR:-/tmp}/bench-create.XXXXXX")
server_pid=
stop_server() {
  if [[ -n $server_pid ]]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=
  fi
}
trap 'stop_server; rm -rf "$work"' EXIT
export VELDRA_MGMT_OPT_OUT=true RESTIC_PASSWORD=bench
unset VELDRA_MGMT_CONFIG_FILE_PATH NIMBRA_PROFILE

# ---- Trees (random content: nothing compresses or deduplicates by accident) ----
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
make_tree() {  # dir count size
  mkdir -p "$1"
  if (($2 == 1)); then
    head -c "$3" /dev/urandom > "$1/file.bin"
  else
    (cd "$1" && head -c $(($2 * $3)) /dev/urandom | split -b "$3" -a 5 -d - f)
  fi
}

drop_caches() {
  [[ ${BENCH_DROP_CACHES:-0} == 1 ]] || return 0
  sync
  echo 3 > /proc/sys/vm/drop_caches 2>/dev/null || echo "(could not drop the page cache)" >&2
}

# Runs a command; sets `took` (seconds), `rss` (peak KiB) and `cpu` (its user + system seconds).
# Its output goes to $work/last.out and $work/last.err; a failure ends the benchmark.
measure() {
  local started ended
  started=$(date +%s.%N)
  /usr/bin/time -f "%U %S %M" -o "$work/rss" "$@" > "$work/last.out" 2> "$work/last.err" || {
    echo "FAILED: $*" >&2
    tail -n 20 "$work/last.out" "$work/last.err" >&2
    exit 1
  }
  ended=$(date +%s.%N)
  took=$(python3 -c "print($ended - $started)")
  read -r user system rss < <(tail -n 1 "$work/rss")
  cpu=$(python3 -c "print(f'{$user + $system:.2f}')")
}

# The server's CPU seconds so far (user + system, from /proc).
server_cpu() {
  awk -v hz="$(getconf CLK_TCK)" '{print ($14 + $15) / hz}' "/proc/$server_pid/stat"
}

ratio() { python3 -c "print(f'{$1 / $2:.3f}')"; }
seconds() { printf '%.3f' "$1"; }

printf 'asset create vs restic backup; nimbra-local durability: %s; scale: %s\n' "$durability" "$scale"
printf '%-12s %-6s %10s %10s %8s %14s %14s %12s %12s\n' tree run "create s" "restic s" ratio \
  "create RSS MiB" "server RSS MiB" "create CPU s" "server CPU s"

for spec in "${trees[@]}"; do
  IFS=: read -r name count size <<< "$spec"
  tree=$work/trees/$name
  make_tree "$tree" "$count" "$size"

  # A fresh platform, client home and restic repository for this tree.
  export HOME=$work/home-$name
  mkdir -p "$HOME/.veldra-mgmt"
  printf '[defaults]\nnimbra_profile_name = bench\n' > "$HOME/.veldra-mgmt/config"
  "$server" serve --data-dir "$work/data-$name" --listen 127.0.0.1:0 --durability "$durability" \
    --write-profile bench > "$work/server-$name.out" 2> "$work/server-$name.err" &
  server_pid=$!
  for _ in $(seq 100); do grep -q listening "$work/server-$name.out" && break; sleep 0.1; done
  "$client" project create --project-name bench \
    --project-config-json '{"allowNonTemplatedAssets": "TRUE"}' --output json > "$work/project"
  project=$(sed -n 's/.*"projectId": "\(project-[0-9a-f]*\)".*/\1/p' "$work/project" | head -n 1)
  repo=$work/restic-$name
  restic init --repo "$repo" -q > /dev/null

  for run in cold again; do
    [[ $run == cold ]] && drop_caches
    server_before=$(server_cpu)
    measure "$client" asset create --project-id "$project" --asset-name "$name-$run" \
      --directory "$tree" --output json
    create_s=$took create_rss=$rss create_cpu=$cpu
    server_used=$(python3 -c "print(f'{$(server_cpu) - $server_before:.2f}')")
    grep -q '"AssetId"' "$work/last.out" || { cat "$work/last.out" >&2; exit 1; }
    [[ $run == cold ]] && drop_caches
    measure restic backup --repo "$repo" -q "$tree"
    restic_s=$took
    server_rss=$(awk '/VmHWM/ {print $2}' "/proc/$server_pid/status")
    printf '%-12s %-6s %10s %10s %8s %14s %14s %12s %12s\n' "$name" "$run" \
      "$(seconds "$create_s")" "$(seconds "$restic_s")" "$(ratio "$create_s" "$restic_s")" \
      "$((create_rss / 1024))" "$((server_rss / 1024))" "$create_cpu" "$server_used"
  done
  stop_server
  rm -rf "$tree" "$repo" "$work/data-$name"
done
