#!/usr/bin/env bash
# Start-up cost of the real binary: `veldra-mgmt --version` and `veldra-mgmt config get`, beside
# two C hello-worlds, one linked against exactly the shared libraries veldra-mgmt needs (the
# dynamic linker's share of the start-up) and one linked against libc alone, all measured in one
# run with hyperfine. Neither command touches the network. On a busy machine the wall times
# spread; the CPU times (user + system) stay comparable.
#
#   bench/startup.sh [build-dir]      (default: build, the release build of scripts/setup.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
[[ -x $build/src/veldra-mgmt ]] || scripts/setup.sh release
binary=$build/src/veldra-mgmt

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
home=$work/home
mkdir -p "$home/.veldra-mgmt"
printf '[defaults]\nnimbra_profile_name = dev\n\n[profile-dev defaults]\nproject_id = p-1\n\n[settings]\nlog_level = INFO\n\n[telemetry]\nopt_out = true\n' \
  > "$home/.veldra-mgmt/config"
export HOME="$home" VELDRA_MGMT_OPT_OUT=1
unset VELDRA_MGMT_CONFIG_FILE_PATH

# The libraries veldra-mgmt names itself (its NEEDED entries), linked into the yardstick in the
# same order and kept even though it uses none of them.
mapfile -t needed < <(objdump -p "$binary" | awk '/NEEDED/ {print $2}')
link_args=()
for library in "${needed[@]}"; do
  case $library in
    libc.so.*) ;;
    *) link_args+=("-l:$library") ;;
  esac
done
cc -O2 -o "$work/hello_same_libs" bench/hello.c -Wl,--no-as-needed "${link_args[@]}"
cc -O2 -o "$work/hello_libc" bench/hello.c
loaded=$(ldd "$binary" | grep -c '=>' || true)
echo "veldra-mgmt: ${#needed[@]} libraries named, $loaded loaded in all (ldd)"

"$binary" config get defaults.project_id >/dev/null  # fails loudly if the command does
commands=("$binary --version" "$binary config get defaults.project_id"
  "$work/hello_same_libs" "$work/hello_libc")
hyperfine --warmup 20 --runs 300 -N --export-json "$work/startup.json" "${commands[@]}" >/dev/null
python3 - "$work/startup.json" "$work/" <<'PY'
import json, sys
for r in json.load(open(sys.argv[1]))["results"]:
    name = r["command"].replace(sys.argv[2], "")
    cpu = (r["user"] + r["system"]) * 1000
    print(f'{name:<52} median {r["median"] * 1000:6.2f} ms  mean {r["mean"] * 1000:6.2f} ms'
          f'  cpu (user+sys) {cpu:6.2f} ms')
PY
