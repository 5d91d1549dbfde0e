#!/usr/bin/env bash
# The download engine end to end: three trees are stored in nimbra-local, then each is downloaded
# into an empty directory with cold client caches, beside `restic restore` of the same tree from a
# local restic repository in the same run. Every download is compared with its source.
#
#   bench/download.sh [build-dir] [durability]      (defaults: build, group)
#   BENCH_SCALE=small   a smoke run: 100 x 1 MiB, 2,000 x 4 KiB, one 256 MiB file
#   BENCH_FSYNC=nofsync the client skips its per-file flush (restic restore does not flush)
#
# Trees and goals (time ratio = engine / restic restore):
#   1,000 x 1 MiB     <= 0.4x
#   20,000 x 4 KiB    <= 0.8x
#   one 2 GiB file    <= 0.4x, and the client's peak RSS < 128 MiB
#
# The engine is driven by bench_download_engine (the engine alone: one store for every
# partition, no service round trips). The client's durability: each file is flushed
# (fdatasync) before it is renamed into place, unless BENCH_FSYNC=nofsync. The server's
# durability is the second argument, named in the output.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
durability=${2:-group}
scale=${BENCH_SCALE:-full}
fsync_mode=${BENCH_FSYNC:-fsync}
[[ $scale == full || $scale == small ]] || { echo "BENCH_SCALE takes full or small" >&2; exit 2; }
[[ -x $build/bench/bench_download_engine && -x $build/src/nimbra-local ]] || scripts/setup.sh release
tool=$PWD/$build/bench/bench_download_engine
server=$PWD/$build/src/nimbra-local

# restic is a Debian package, needed only here.
if ! command -v restic >/dev/null; then
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
    restic >/dev/null
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/bench-download.XXXXXX")
export HOME=$work/home
mkdir -p "$HOME"
"$server" serve --data-dir "$work/data" --durability "$durability" --write-profile bench \
  > "$work/server.log" 2> "$work/server.err" &
server_pid=$!
trap 'kill $server_pid 2>/dev/null; wait $server_pid 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 100); do grep -q listening "$work/server.log" && break; sleep 0.1; done
export BENCH_BUCKET=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["bucket"])' "$work/data/admin-credentials.json")
export VELDRA_MGMT_OPT_OUT=true
export RESTIC_PASSWORD=bench RESTIC_REPOSITORY=$work/restic RESTIC_CACHE_DIR=$work/restic-cache
restic init -q

if [[ $scale == full ]]; then
  medium=1000 small=20000 large_mib=2048
else
  medium=100 small=2000 large_mib=256
fi

# Random bytes, so that neither side gains from compression or deduplication.
make_tree() {  # dir count bytes
  local dir=$1 count=$2 bytes=$3
  mkdir -p "$dir"
  python3 - "$dir" "$count" "$bytes" <<'PY'
import os, sys
d, n, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for i in range(n):
    sub = os.path.join(d, "d%03d" % (i // 500))
    os.makedirs(sub, exist_ok=True)
    with open(os.path.join(sub, "f%05d.bin" % i), "wb") as f:
        f.write(os.urandom(size))
PY
}
make_tree "$work/src/medium" "$medium" $((1 << 20))
make_tree "$work/src/small" "$small" 4096
mkdir -p "$work/src/large"
head -c $((large_mib << 20)) /dev/urandom > "$work/src/large/big.bin"

# seconds and peak RSS (KiB) of a command, from GNU time
measure() {  # out-file command...
  local out=$1
  shift
  /usr/bin/time -f '%e %M' -o "$out" "$@" >/dev/null
}
ratio() { echo "scale=2; $1 / $2" | bc -l; }

printf '%-16s %10s %10s %7s %12s %12s\n' tree engine_s restic_s ratio engine_rss restic_rss
for tree in medium small large; do
  src=$work/src/$tree
  "$tool" put "$src" "proj-$tree" "proj-$tree/Manifests/m_input"
  (cd "$src" && restic backup -q --tag "$tree" . >/dev/null)
  sync
  # Cold client caches: no manifest cache, an empty destination.
  rm -rf "$HOME/.veldra-mgmt/cache" "$work/out"
  mkdir -p "$work/out"
  read -r engine_s engine_rss < <("$tool" get "proj-$tree" "proj-$tree/Manifests/m_input" \
    "$work/out" "$fsync_mode")
  diff -r "$src" "$work/out" >/dev/null || { echo "the $tree download differs from its source" >&2; exit 1; }
  rm -rf "$work/out" "$work/restored"
  mkdir -p "$work/restored"
  measure "$work/restic.time" restic restore -q --tag "$tree" latest --target "$work/restored"
  read -r restic_s restic_rss < "$work/restic.time"
  diff -r "$src" "$work/restored" >/dev/null || { echo "restic restored other bytes" >&2; exit 1; }
  rm -rf "$work/restored"
  case $tree in
    medium) name="$medium x 1 MiB" ;;
    small) name="$small x 4 KiB" ;;
    large) name="1 x $large_mib MiB" ;;
  esac
  printf '%-16s %10.2f %10.2f %7s %9s KiB %9s KiB\n' "$name" "$engine_s" "$restic_s" \
    "$(ratio "$engine_s" "$restic_s")" "$engine_rss" "$restic_rss"
done
echo "server durability: $durability; client: $([[ $fsync_mode == nofsync ]] && echo 'no per-file flush' || echo 'fdatasync per file before rename'); restic $(restic version | awk '{print $2}')"
echo "goals: 1 MiB files and the large file <= 0.40x, 4 KiB files <= 0.80x; engine RSS < 131072 KiB on the large file"
