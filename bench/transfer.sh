#!/usr/bin/env bash
# Cask transfers on loopback, in one run against one nimbra-local:
#   PUT and GET of a 1 GiB object through vireo and through curl (goal: vireo >= 0.8 of curl),
#   1,000 objects of 64 KiB from 8 threads (objects per second),
#   peak resident memory of the client and of the server during the 1 GiB transfers.
#
#   bench/transfer.sh [build-dir]      (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
[[ -x $build/bench/bench_cask_transfer ]] || scripts/setup.sh release
tool=$PWD/$build/bench/bench_cask_transfer
server=$PWD/$build/src/nimbra-local

work=$(mktemp -d)
export HOME=$work/home
mkdir -p "$HOME"
"$server" serve --data-dir "$work/data" --write-profile bench > "$work/server.log" &
server_pid=$!
trap 'kill $server_pid 2>/dev/null; wait $server_pid 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 50); do grep -q listening "$work/server.log" && break; sleep 0.1; done
export BENCH_BUCKET=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["bucket"])' "$work/data/admin-credentials.json")

head -c 1073741824 /dev/urandom > "$work/big"
mib=1024
rate() { python3 -c "print(f'{$mib / $1:8.1f} MiB/s')"; }
peak_kib() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n 1; }

put_vireo=$("$tool" put "$work/big" vireo-big)
get_vireo=$("$tool" get vireo-big "$work/out-vireo")
cmp -s "$work/big" "$work/out-vireo" || { echo "vireo GET returned other bytes" >&2; exit 1; }

mapfile -t sign < <("$tool" sign-put curl-big 1073741824)
start=$(date +%s.%N)
curl -sS -f -o /dev/null -T "$work/big" "${sign[@]}" -H "Expect:" "http://$(sed -n 's/.*http:\/\///p' "$work/server.log")/cask/$BENCH_BUCKET/curl-big"
put_curl=$(python3 -c "import time; print(time.time() - $start)")
url=$("$tool" presign curl-big)
start=$(date +%s.%N)
curl -sS -f -o "$work/out-curl" "$url"
get_curl=$(python3 -c "import time; print(time.time() - $start)")
cmp -s "$work/big" "$work/out-curl" || { echo "curl GET returned other bytes" >&2; exit 1; }

client_put_kib=$(peak_kib "$tool" put "$work/big" vireo-big-2)
client_get_kib=$(peak_kib "$tool" get vireo-big-2 "$work/out-2")
server_kib=$(sed -n 's/VmHWM:\s*\([0-9]*\) kB/\1/p' /proc/$server_pid/status)
small=$("$tool" small 1000 8)

printf 'PUT 1 GiB   vireo %s   curl %s   ratio %.2f\n' "$(rate "$put_vireo")" "$(rate "$put_curl")" \
  "$(python3 -c "print($put_curl / $put_vireo)")"
printf 'GET 1 GiB   vireo %s   curl %s   ratio %.2f\n' "$(rate "$get_vireo")" "$(rate "$get_curl")" \
  "$(python3 -c "print($get_curl / $get_vireo)")"
printf '64 KiB objects, 8 threads: %.0f objects/s\n' "$small"
printf 'peak RSS: client PUT %d MiB, client GET %d MiB, server %d MiB\n' $((client_put_kib / 1024)) \
  $((client_get_kib / 1024)) $((server_kib / 1024))
