#!/usr/bin/env bash
# Sets everything up and runs every test (unit and end-to-end) under the sanitizers.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh test
cd build-test
ctest --output-on-failure --parallel "$(nproc)" "$@"
