#!/usr/bin/env bash
# Sets everything up and runs the main job: the command-line client end to end.
# Works in a throw-away home directory so the real settings stay untouched.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh release
bin="$PWD/build/src/veldra-mgmt"

demo_home=$(mktemp -d)
trap 'rm -rf "$demo_home"' EXIT
export HOME="$demo_home"
unset VELDRA_MGMT_CONFIG_FILE_PATH

step() { printf '\n\033[1m$ %s\033[0m\n' "$*"; }

step veldra-mgmt --version
"$bin" --version
step veldra-mgmt --help
"$bin" --help
step veldra-mgmt --log-level debug config
"$bin" --log-level debug config
step "settings.log_level = verbose (not a level: warned, WARNING used)"
mkdir -p "$HOME/.veldra-mgmt"
printf '[settings]\nlog_level = verbose\n' > "$HOME/.veldra-mgmt/config"
"$bin" --help | head -n 3
step "the log file"
cat "$HOME/.veldra-mgmt/logs/veldra-mgmt.log"
