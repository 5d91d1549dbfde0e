#!/usr/bin/env bash
# nimbra-local against the machine's own limits, every figure beside its baseline from the same
# run. Both sides of a comparison are whole curl commands timed the same way (bash's clock, no
# interpreter start-up inside a figure).
#
#   bench/transfer.sh [build-dir] [durability]     (defaults: build, group)
#   BENCH_RUNS=3 (median of that many runs for the 1 GiB transfers)
#   BENCH_SMALL=8000 (how many 4 KiB PUTs)
#   BENCH_SMALL_SIZE=4096 (their size: 1048576 measures the server's cost of 1 MiB objects)
#   BENCH_ONLY=small (only the 4 KiB PUTs and the peak RSS; no nginx, no 1 GiB files)
#
# Figures and their goals:
#   loopback limit             curl GET from nginx (page cache) to /dev/null
#   PUT 1 GiB                  curl -> nimbra-local   vs  curl -> nginx + fsync of the file  (<= 1.3x)
#   GET 1 GiB to a file        curl <- nimbra-local   vs  curl <- nginx, both into a file     (<= 1.2x)
#   4 KiB PUTs, 8 threads      vireo -> nimbra-local (>= 5,000/s, slowest <= 100 ms, server CPU
#                              < 100 us a request)  vs  the same client -> nginx (no sync at all)
#   2 GiB multipart completion (< 0.1 s + one sync)  vs  one fsync of a 4 KiB file measured here
#   peak server RSS            (< 64 MiB) through all of the above
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
durability=${2:-group}
runs=${BENCH_RUNS:-3}
only=${BENCH_ONLY:-}
[[ -z $only || $only == small ]] || { echo "BENCH_ONLY takes only: small" >&2; exit 2; }
[[ -x $build/bench/bench_cask_transfer && -x $build/src/nimbra-local ]] || scripts/setup.sh release
build=$(realpath "$build")
tool=$build/bench/bench_cask_transfer
server=$build/src/nimbra-local

# The baseline server is nginx writing PUT bodies to files (a Debian package, needed here only).
if [[ -z $only ]] && ! command -v nginx >/dev/null && [[ ! -x /usr/sbin/nginx ]]; then
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
    nginx-light >/dev/null
fi
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
load_before=$(uptime | sed 's/.*load average[s]*://')

work=$(mktemp -d "${TMPDIR:-/tmp}/bench-transfer.XXXXXX")
export HOME=$work/home
mkdir -p "$HOME" "$work/nginx/root" "$work/nginx/body"
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
nginx_port=$(free_port)
cat > "$work/nginx/nginx.conf" <<EOF
daemon off;
worker_processes 2;
$([[ $(id -u) -eq 0 ]] && echo "user root;")
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  client_max_body_size 0;
  client_body_temp_path $work/nginx/body;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/nginx/root;
    location / { dav_methods PUT; create_full_put_path on; dav_access user:rw; }
  }
}
EOF
nginx_pid=
if [[ -z $only ]]; then
  "$nginx_bin" -c "$work/nginx/nginx.conf" -p "$work/nginx" &
  nginx_pid=$!
fi
# BENCH_RECORDS: a PostgreSQL URI for the server's records (bench/records_ab.sh).
records=()
[[ -z ${BENCH_RECORDS:-} ]] || records=(--records "$BENCH_RECORDS")
"$server" serve --data-dir "$work/data" --durability "$durability" --write-profile bench \
  "${records[@]}" > "$work/server.log" 2> "$work/server.err" &
server_pid=$!
trap 'kill $server_pid $nginx_pid 2>/dev/null; wait $server_pid $nginx_pid 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 600); do grep -q listening "$work/server.log" && break; sleep 0.1; done
nimbra="http://$(sed -n 's/.*http:\/\///p' "$work/server.log")"
nginx="http://127.0.0.1:$nginx_port"
[[ -n $only ]] || for _ in $(seq 100); do curl -s -o /dev/null "$nginx/" && break; sleep 0.1; done
export BENCH_BUCKET=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["bucket"])' "$work/data/admin-credentials.json")
# The same vireo client against nginx, for the small-object baseline.
printf '[profile nginx]\nregion = nimbra-west-1\nendpoint_url = %s\n' "$nginx" >> "$HOME/.nimbra/config"
sed -n '/^\[bench\]/,/^$/p' "$HOME/.nimbra/credentials" | sed 's/^\[bench\]/[nginx]/' >> "$HOME/.nimbra/credentials"

# seconds of a command, from bash's own clock
timed() {
  local start=$EPOCHREALTIME
  "$@"
  echo "$EPOCHREALTIME - $start" | bc -l
}
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }
rate() { echo "scale=1; 1024 / $1" | bc -l; }
ratio() { echo "scale=2; $1 / $2" | bc -l; }

if [[ -z $only ]]; then
gib=1073741824
head -c $gib /dev/urandom > "$work/big"
cp "$work/big" "$work/nginx/root/big"
cat "$work/big" "$work/big" > "$work/big2"

# The loopback limit: nginx serving a cached file to /dev/null.
curl -sS -o /dev/null "$nginx/big"
loop=()
for _ in $(seq "$runs"); do loop+=("$(timed curl -sS -f -o /dev/null "$nginx/big")"); done
loopback=$(median "${loop[@]}")

mapfile -t sign < <("$tool" sign-put curl-big $gib)
put_base() { curl -sS -f -o /dev/null -T "$work/big" -H "Expect:" "$nginx/put-base" && sync "$work/nginx/root/put-base"; }
put_ours() { curl -sS -f -o /dev/null -T "$work/big" "${sign[@]}" -H "Expect:" "$nimbra/cask/$BENCH_BUCKET/curl-big"; }
puts_base=() puts_ours=()
for _ in $(seq "$runs"); do
  rm -f "$work/nginx/root/put-base"
  puts_base+=("$(timed put_base)")
  puts_ours+=("$(timed put_ours)")
done
put_base_s=$(median "${puts_base[@]}")
put_ours_s=$(median "${puts_ours[@]}")

url=$("$tool" presign curl-big)
gets_base=() gets_ours=()
for _ in $(seq "$runs"); do
  rm -f "$work/out-base" "$work/out-ours"
  gets_base+=("$(timed curl -sS -f -o "$work/out-base" "$nginx/big")")
  gets_ours+=("$(timed curl -sS -f -o "$work/out-ours" "$url")")
done
cmp -s "$work/big" "$work/out-ours" || { echo "nimbra-local GET returned other bytes" >&2; exit 1; }
rm -f "$work/out-base" "$work/out-ours"
get_base_s=$(median "${gets_base[@]}")
get_ours_s=$(median "${gets_ours[@]}")

# The vireo client's own transfers (informational: the client's side of the same server).
put_vireo=$("$tool" put "$work/big" vireo-big)
get_vireo=$("$tool" get vireo-big "$work/out-vireo")
cmp -s "$work/big" "$work/out-vireo" || { echo "vireo GET returned other bytes" >&2; exit 1; }
rm -f "$work/out-vireo"
fi

cpu_ticks() { awk '{print $14 + $15}' "/proc/$server_pid/stat"; }
small_count=${BENCH_SMALL:-8000}
small_size=${BENCH_SMALL_SIZE:-4096}
ticks_before=$(cpu_ticks)
read -r small_rate small_slowest < <("$tool" small "$small_count" 8 "$small_size")
ticks_after=$(cpu_ticks)
small_cpu_us=$(echo "($ticks_after - $ticks_before) * 1000000 / $(getconf CLK_TCK) / $small_count" | bc -l)
nginx_rate=0
[[ -n $only ]] || read -r nginx_rate nginx_slowest < <(NIMBRA_PROFILE=nginx "$tool" small "$small_count" 8 4096 2>/dev/null || echo "0 0")

[[ -n $only ]] || complete_s=$("$tool" multipart "$work/big2" multi-2gib 16)
[[ -n $only ]] || sync_s=$("$tool" sync-probe "$work/data")
server_kib=$(sed -n 's/VmHWM:\s*\([0-9]*\) kB/\1/p' "/proc/$server_pid/status")

echo "nimbra-local --durability $durability; $runs interleaved runs (baseline, ours, ...), medians; $(nproc) cores"
echo "load before (uptime):$load_before; after:$(uptime | sed 's/.*load average[s]*://')"
if [[ -z $only ]]; then
printf 'loopback limit (curl <- nginx, page cache -> /dev/null)  %7.1f MiB/s\n' "$(rate "$loopback")"
printf 'PUT 1 GiB   nimbra-local %6.2f s (%7.1f MiB/s)   nginx + fsync %6.2f s   ratio %.2f (goal <= 1.3)\n' \
  "$put_ours_s" "$(rate "$put_ours_s")" "$put_base_s" "$(ratio "$put_ours_s" "$put_base_s")"
printf 'GET 1 GiB   nimbra-local %6.2f s (%7.1f MiB/s)   nginx to a file %6.2f s   ratio %.2f (goal <= 1.2)\n' \
  "$get_ours_s" "$(rate "$get_ours_s")" "$get_base_s" "$(ratio "$get_ours_s" "$get_base_s")"
printf 'vireo client 1 GiB: PUT %.2f s, GET to a file %.2f s\n' "$put_vireo" "$get_vireo"
fi
baseline="same client -> nginx (no sync) $(printf %.0f "$nginx_rate")/s"
[[ -z $only ]] || baseline="nginx baseline not run (BENCH_ONLY=small)"
printf '%d-byte PUTs (%d), 8 threads: nimbra-local %.0f/s, slowest %.1f ms, server CPU %.0f us/request (goals for 4 KiB >= 5000/s, <= 100 ms, < 100 us); %s\n' \
  "$small_size" "$small_count" "$small_rate" "$small_slowest" "$small_cpu_us" "$baseline"
[[ -n $only ]] || printf '2 GiB multipart completion (16 parts): %.3f s; one fsync here: %.3f s (goal < 0.1 s + one sync)\n' \
  "$complete_s" "$sync_s"
printf 'peak server RSS: %d MiB (goal < 64 MiB)\n' $((server_kib / 1024))
