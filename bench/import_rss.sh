#!/bin/bash
# Peak RSS of `asset import --from-urls` of a 2 GiB source (release build, loopback only).
# Configure: cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELDRA_BUILD_TESTS=OFF
#   -DVELDRA_BUILD_BENCH=OFF; ninja -C build-rel veldra-mgmt nimbra-local. The source is a sparse
# 2 GiB file served by python3 -m http.server on loopback; the upload goes to nimbra-local.
set -euo pipefail
cd "$(dirname "$0")/.."
rss_build=${RSS_BUILD_DIR:-build-rel}  # relative to the repository's root, or absolute
[[ $rss_build == /* ]] || rss_build=$PWD/$rss_build
bin=$rss_build/src/veldra-mgmt
server_bin=$rss_build/src/nimbra-local
work=$(mktemp -d /tmp/imp-rss.XXXXXX)
export HOME=$work/home; mkdir -p $HOME
unset VELDRA_MGMT_CONFIG_FILE_PATH NIMBRA_PROFILE
export VELDRA_MGMT_OPT_OUT=true
"$server_bin" serve --data-dir "$work/data" --listen 127.0.0.1:0 --write-profile local >"$work/server.out" 2>"$work/server.log" &
server_pid=$!
mkdir -p $work/www; truncate -s 2G $work/www/big.bin
(cd $work/www && exec python3 -u -m http.server 0 --bind 127.0.0.1 >$work/http.out 2>&1) &
http_pid=$!
trap 'kill $server_pid $http_pid 2>/dev/null; rm -rf $work' EXIT
for _ in $(seq 1 100); do grep -q "listening on" "$work/server.out" 2>/dev/null && break; sleep 0.1; done
for _ in $(seq 1 100); do grep -q "Serving HTTP" "$work/http.out" 2>/dev/null && break; sleep 0.1; done
port=$(sed -n 's/.*port \([0-9]*\).*/\1/p' $work/http.out | head -1)
"$bin" config set defaults.nimbra_profile_name local
"$bin" project create --project-name Rss --project-config-json '{"allowNonTemplatedAssets": "TRUE"}' >/dev/null
project_id=$("$bin" project list --output json | sed -n 's/.*"projectId": "\(project-[0-9a-f]*\)".*/\1/p' | head -n 1)
echo "{\"key\": \"big.bin\", \"url\": \"http://127.0.0.1:$port/big.bin\"}" > $work/urls.jsonl
/usr/bin/time -v "$bin" asset import --project-id "$project_id" --asset-name big --from-urls $work/urls.jsonl --yes 2>$work/time.txt | tail -3
grep -E 'Maximum resident|Elapsed|Exit status' $work/time.txt
