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
step veldra-mgmt config show
"$bin" config show
step veldra-mgmt config set defaults.nimbra_profile_name dev
"$bin" config set defaults.nimbra_profile_name dev
step veldra-mgmt config set defaults.project_id project-1
"$bin" config set defaults.project_id project-1
step veldra-mgmt --log-level debug config get defaults.project_id
"$bin" --log-level debug config get defaults.project_id
step "the settings file"
cat "$HOME/.veldra-mgmt/config"
step "veldra-mgmt config get loglevel (a bad name: status 1)"
"$bin" config get loglevel || echo "(exit status $?)"
step "settings.log_level = verbose (not a level: warned, WARNING used)"
"$bin" config set settings.log_level verbose
"$bin" --help | head -n 3
step "the log file"
cat "$HOME/.veldra-mgmt/logs/veldra-mgmt.log"
