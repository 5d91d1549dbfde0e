#!/usr/bin/env bash
# nimbra-local scaled out beside the embedded default, in one run: two gateways on PostgreSQL
# records and an S3-compatible blob store (OpenStack Swift with s3api), against one server on its
# SQLite file and blob files, the same client on both, runs interleaved (embedded, scaled out,
# embedded...), medians of each.
#
#   bench/scale_out.sh [build-dir] [durability]     (defaults: build, group)
#   BENCH_TRIALS=N      interleaved pairs (default 3, at least 3)
#   BENCH_SMALL=4000    how many 4 KiB PUTs a trial makes
#   BENCH_BIG_MIB=1024  the size of the large PUT/GET
#
# Needs a Release build (nimbra-local, bench_cask_transfer) and the packages of
# `scripts/setup.sh scale-out` (Swift, memcached, postgresql-15).
#
# Figures (scaled out / embedded as a ratio):
#   4 KiB PUTs, 8 threads   embedded: 8 threads on the one server; scaled out: 4 threads on each
#                           gateway at once; objects/s over the wall time of the whole batch
#   PUT 1 GiB               through gateway A; GET 1 GiB through gateway B (the client's vireo
#                           transfers, seconds)
#   server CPU per small PUT and peak RSS of every nimbra-local (PostgreSQL's and Swift's own
#   processes are not counted: they are the engines the gateways share)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
root=$PWD
build=$(bench_build_dir "${1:-build}")
durability=${2:-group}
trials=$(bench_trials)
small=${BENCH_SMALL:-4000}
big_mib=${BENCH_BIG_MIB:-1024}
tool=$build/bench/bench_cask_transfer
server=$build/src/nimbra-local
[[ -x $tool && -x $server ]] || { echo "build $build first: ninja -C $build nimbra-local bench_cask_transfer" >&2; exit 2; }

bench_init scale-out
work=$bench_work
chmod 755 "$work"  # the PostgreSQL cluster runs as another user (as root: "postgres")
export HOME=$work/home VELDRA_MGMT_OPT_OUT=true
mkdir -p "$HOME"
pids=()
stop_all() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  "$root/scripts/s3_store.sh" stop "$work/s3" >/dev/null 2>&1 || true
  "$root/scripts/pg_cluster.sh" stop "$work/pg" immediate >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap stop_all EXIT
bench_load before

"$root/scripts/pg_cluster.sh" start "$work/pg" >"$work/pg.env"
"$root/scripts/s3_store.sh" start "$work/s3" >"$work/s3.env"
records=$(sed -n 's/^records=//p' "$work/pg.env")
blobs=$(sed -n 's/^blobs=//p' "$work/s3.env")
export PGPASSFILE
PGPASSFILE=$(sed -n 's/^passfile=//p' "$work/pg.env")

# start NAME ARGS...: a nimbra-local whose profile "bench" (the one the tool uses) is in the
# home directory $work/home-NAME; sets pid_NAME.
start() {
  local name=$1 out=$work/$1.out
  shift
  mkdir -p "$work/home-$name"
  HOME=$work/home-$name "$server" serve --data-dir "$work/data-$name" --durability "$durability" \
    --write-profile bench "$@" >"$out" 2>"$work/$name.err" &
  pids+=($!)
  printf -v "pid_$name" '%s' $!
  for _ in $(seq 300); do
    grep -q listening "$out" 2>/dev/null && return 0
    kill -0 "$!" 2>/dev/null || break
    sleep 0.1
  done
  cat "$work/$name.err" >&2
  exit 1
}
start embedded
start gwA --records "$records" --blobs "$blobs"
start gwB --records "$records" --blobs "$blobs"
bucket_of() {
  python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["bucket"])' \
    "$work/data-$1/admin-credentials.json"
}
bucket_embedded=$(bucket_of embedded)
bucket_scaled=$(bucket_of gwA)
cpu_of() { awk -v hz="$(getconf CLK_TCK)" '{print ($14 + $15) / hz}' "/proc/$1/stat"; }
rss_of() { awk '/VmHWM/ {print $2}' "/proc/$1/status"; }

head -c $((big_mib << 20)) /dev/urandom >"$work/big"
small_embedded() {
  local before after started ended
  before=$(cpu_of "$pid_embedded")
  started=$EPOCHREALTIME
  HOME=$work/home-embedded BENCH_BUCKET=$bucket_embedded "$tool" small "$small" 8 4096 >/dev/null
  ended=$EPOCHREALTIME
  after=$(cpu_of "$pid_embedded")
  bench_record small-embedded \
    "$(awk -v n="$small" -v a="$started" -v b="$ended" 'BEGIN {printf "%.1f", n / (b - a)}')" \
    "$(awk -v n="$small" -v a="$before" -v b="$after" 'BEGIN {printf "%.1f", (b - a) * 1e6 / n}')"
}
small_scaled() {
  local before after started ended half=$((small / 2))
  before=$(awk -v a="$(cpu_of "$pid_gwA")" -v b="$(cpu_of "$pid_gwB")" 'BEGIN {print a + b}')
  started=$EPOCHREALTIME
  HOME=$work/home-gwA BENCH_BUCKET=$bucket_scaled "$tool" small "$half" 4 4096 >/dev/null &
  local first=$!
  HOME=$work/home-gwB BENCH_BUCKET=$bucket_scaled "$tool" small "$half" 4 4096 >/dev/null
  wait "$first"
  ended=$EPOCHREALTIME
  after=$(awk -v a="$(cpu_of "$pid_gwA")" -v b="$(cpu_of "$pid_gwB")" 'BEGIN {print a + b}')
  bench_record small-scaled \
    "$(awk -v n="$((2 * half))" -v a="$started" -v b="$ended" 'BEGIN {printf "%.1f", n / (b - a)}')" \
    "$(awk -v n="$((2 * half))" -v a="$before" -v b="$after" 'BEGIN {printf "%.1f", (b - a) * 1e6 / n}')"
}
# big NAME PUT_PROFILE GET_PROFILE BUCKET TRIAL
big() {
  local put get
  put=$(HOME=$work/home-$2 BENCH_BUCKET=$4 "$tool" put "$work/big" "big-$5")
  get=$(HOME=$work/home-$3 BENCH_BUCKET=$4 "$tool" get "big-$5" "$work/out")
  cmp -s "$work/big" "$work/out" || { echo "$1: the GET returned other bytes" >&2; exit 1; }
  rm -f "$work/out"
  bench_record "put-$1" "$put"
  bench_record "get-$1" "$get"
}
trial_embedded() { small_embedded; big embedded embedded embedded "$bucket_embedded" "$1"; }
trial_scaled() { small_scaled; big scaled gwA gwB "$bucket_scaled" "$1"; }
bench_interleave "$trials" trial_embedded trial_scaled

med() { bench_median_of "$1" "${2:-1}"; }
echo
echo "nimbra-local --durability $durability; $trials interleaved pairs, medians; $(nproc) cores"
echo "scaled out: 2 gateways, records in PostgreSQL 15 (local, default settings), blobs in Swift $(dpkg-query -W -f='${Version}' swift-proxy 2>/dev/null) with s3api (one object server)"
printf '%-34s %12s %12s %7s\n' "" embedded "scaled out" ratio
printf '%-34s %12.0f %12.0f %7s\n' "4 KiB PUTs, 8 threads (objects/s)" "$(med small-embedded)" \
  "$(med small-scaled)" "$(bench_ratio "$(med small-scaled)" "$(med small-embedded)")"
printf '%-34s %12.0f %12.0f %7s\n' "server CPU per small PUT (us)" "$(med small-embedded 2)" \
  "$(med small-scaled 2)" "$(bench_ratio "$(med small-scaled 2)" "$(med small-embedded 2)")"
printf '%-34s %12.2f %12.2f %7s\n' "PUT $big_mib MiB (s)" "$(med put-embedded)" "$(med put-scaled)" \
  "$(bench_ratio "$(med put-scaled)" "$(med put-embedded)")"
printf '%-34s %12.2f %12.2f %7s\n' "GET $big_mib MiB (s)" "$(med get-embedded)" "$(med get-scaled)" \
  "$(bench_ratio "$(med get-scaled)" "$(med get-embedded)")"
printf 'peak RSS (MiB): embedded %d, gateway A %d, gateway B %d\n' \
  "$(bench_mib "$(rss_of "$pid_embedded")")" "$(bench_mib "$(rss_of "$pid_gwA")")" \
  "$(bench_mib "$(rss_of "$pid_gwB")")"
bench_load after
