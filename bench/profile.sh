#!/usr/bin/env bash
# Where the time goes in one end-to-end run: `perf record` of the client and, at the same time,
# of nimbra-local, over one run of the named case, then the top of each profile (self time by
# symbol, and by shared object) and the system calls the client made (`strace -c -f`, in a second
# run of the same case, since tracing slows the process it traces).
#
#   bench/profile.sh CASE [build-dir] [durability]     (defaults: build, group)
#   CASE: create       asset create of 20,000 x 4 KiB files, client caches empty (page cache
#                      dropped as root)
#         again        asset create of the same tree again under a new name (all stored)
#         download     asset download of 20,000 x 4 KiB files into an empty directory
#         download-1m  asset download of 1,000 x 1 MiB files
#         hash         the upload engine's hash-and-manifest of the tree, hash cache empty, page
#                      cache warm (bench/engine.sh's "hash empty"; the server idles)
#         puts         bench_cask_transfer's 4 KiB PUTs, 8 threads (the server's side is the
#                      point; the client is the benchmark's own)
#   BENCH_PROFILE_COUNT / BENCH_PROFILE_SIZE   other tree shapes
#   BENCH_PROFILE_KEEP=DIR                     keeps the perf data files in DIR
#
# Not a figure: profiling costs time. The wall time of the profiled run is printed only to show
# that the run is comparable with bench/create.sh and bench/download.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
case_name=${1:?usage: $0 create|again|download|download-1m|hash|puts [build-dir] [durability]}
build=$(bench_build_dir "${2:-build}")
durability=${3:-group}
client=$build/src/veldra-mgmt
server=$build/src/nimbra-local
count=${BENCH_PROFILE_COUNT:-20000} size=${BENCH_PROFILE_SIZE:-4096}
[[ $case_name == download-1m ]] && count=${BENCH_PROFILE_COUNT:-1000} size=${BENCH_PROFILE_SIZE:-1048576}
command -v perf > /dev/null || { echo "perf is not installed (linux-perf)" >&2; exit 2; }

bench_init profile
work=$bench_work
export VELDRA_MGMT_OPT_OUT=true
unset VELDRA_MGMT_CONFIG_FILE_PATH NIMBRA_PROFILE
tree=$work/tree
[[ $case_name == puts ]] || bench_random_tree "$tree" "$count" "$size"
# A new, empty server (a new data directory), client home and project.
fresh_server() {
  bench_stop_nimbra
  rm -rf "$work/data" "$work/home"
  bench_client_home "$work/home"
  bench_start_nimbra "$server" "$work/data" "$durability" bench "$work/server"
  project=$(bench_project "$client")
}
fresh_server
echo "profile of $case_name: $count x $size bytes, nimbra-local durability $durability"
bench_load before

create_asset() {  # name
  "$client" asset create --project-id "$project" --asset-name "$1" --directory "$tree" \
    --output json > "$work/create.out" 2>&1 || { tail -n 5 "$work/create.out" >&2; exit 1; }
  sed -n 's/.*"AssetId": "\([^"]*\)".*/\1/p' "$work/create.out" | tail -n 1
}

# The case's command, as an array; what it needs stored is stored first (not profiled).
run=0
case_command() {
  run=$((run + 1))
  case $case_name in
    create)
      # Nothing stored, nothing cached: the run writes every file.
      ((run == 1)) || fresh_server
      command=("$client" asset create --project-id "$project" --asset-name "profiled-$run"
        --directory "$tree" --output json)
      ;;
    again)
      command=("$client" asset create --project-id "$project" --asset-name "again-$run"
        --directory "$tree" --output json)
      ;;
    download*)
      rm -rf "$work/out"
      mkdir -p "$work/out"
      command=("$client" asset download --project-id "$project" --asset-id "$asset"
        --destination "$work/out" --output json)
      ;;
    hash)
      rm -rf "$work/hash-cache"
      cat "$tree"/* > /dev/null
      command=("$build/tests/upload_engine_driver" hash --root "$tree" --cache "$work/hash-cache")
      ;;
    puts)
      BENCH_BUCKET=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["bucket"])' \
        "$work/data/admin-credentials.json")
      export BENCH_BUCKET
      command=("$build/bench/bench_cask_transfer" small "$count" 8 "$size")
      ;;
    *)
      echo "unknown case: $case_name" >&2
      exit 2
      ;;
  esac
}
case $case_name in
  again | download*) asset=$(create_asset stored) ;;
esac

case_command
[[ $case_name == hash ]] || bench_drop_caches
perf record -q -g -F 499 -o "$work/server.perf" -p "$bench_server_pid" 2> /dev/null &
server_perf=$!
sleep 0.5
start=$(date +%s.%N)
perf record -q -g -F 499 -o "$work/client.perf" -- "${command[@]}" > "$work/run.out" 2>&1 ||
  { tail -n 5 "$work/run.out" >&2; exit 1; }
end=$(date +%s.%N)
kill -INT "$server_perf"
wait "$server_perf" || true
printf 'profiled run: %.2f s wall (perf running)\n' "$(echo "$end - $start" | bc -l)"

report() {  # file what (every thread of the one process recorded)
  # (head ends the pipe early: its status is not the report's)
  set +o pipefail
  echo
  echo "== $2: self time by shared object =="
  perf report -i "$1" --no-children -g none --sort dso --stdio 2> /dev/null |
    grep -E '^ +[0-9]' | sed 's/  */ /g; s/ *$//' | head -n 8
  echo "== $2: self time by symbol =="
  perf report -i "$1" --no-children -g none --sort dso,symbol --stdio 2> /dev/null |
    grep -E '^ +[0-9]' | sed 's/  */ /g; s/ - -$//; s/ *$//' | cut -c1-150 | head -n 30
  set -o pipefail
}
report "$work/client.perf" client
report "$work/server.perf" server

case_command
[[ $case_name == hash ]] || bench_drop_caches
echo
echo "== client system calls (strace -c -f, a second run) =="
strace -c -f -o "$work/strace.txt" "${command[@]}" > "$work/run.out" 2>&1 ||
  { tail -n 5 "$work/run.out" >&2; exit 1; }
head -n 22 "$work/strace.txt" || true
if [[ -n ${BENCH_PROFILE_KEEP:-} ]]; then
  mkdir -p "$BENCH_PROFILE_KEEP"
  cp "$work/client.perf" "$work/server.perf" "$BENCH_PROFILE_KEEP/"
fi
bench_load after
