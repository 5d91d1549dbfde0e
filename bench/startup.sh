#!/usr/bin/env bash
# Start-up cost: `veldra-mgmt --version`, a process that reads one setting, and
# `python3 -c pass` as the yardstick, measured in one run with hyperfine.
#
#   bench/startup.sh [build-dir]      (default: build, the release build of scripts/setup.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
[[ -x $build/src/veldra-mgmt ]] || scripts/setup.sh release

home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/.veldra-mgmt"
printf '[defaults]\nnimbra_profile_name = dev\n\n[profile-dev defaults]\nproject_id = p-1\n\n[settings]\nlog_level = INFO\n\n' \
  > "$home/.veldra-mgmt/config"
export HOME="$home"
unset VELDRA_MGMT_CONFIG_FILE_PATH

commands=("$build/src/veldra-mgmt --version" "$build/bench/bench_read_setting defaults.project_id")
command -v python3 >/dev/null && commands+=("python3 -c pass")
hyperfine --warmup 20 --runs 300 -N --export-json "$home/startup.json" "${commands[@]}" >/dev/null
python3 - "$home/startup.json" <<'PY' 2>/dev/null || jq -r '.results[] | "\(.command): median \(.median*1000) ms"' "$home/startup.json"
import json, sys
for r in json.load(open(sys.argv[1]))["results"]:
    print(f'{r["command"]:<60} median {r["median"] * 1000:7.2f} ms   mean {r["mean"] * 1000:7.2f} ms')
PY
