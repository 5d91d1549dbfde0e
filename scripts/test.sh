#!/usr/bin/env bash
# Checks the formatting, sets everything up and runs every test (unit and end-to-end) under the
# sanitizers.
#
#   scripts/test.sh [CTEST ARGS...]   the whole suite under AddressSanitizer and UBSan
#   scripts/test.sh tsan              the multi-threaded suites under ThreadSanitizer, with
#                                     nimbra-local and its HTTP library instrumented
#
# CI (.ci/run) runs both, the sanitizers' suite first. Compiler warnings are errors in both.
set -euo pipefail
cd "$(dirname "$0")/.."

# Every C++ file of the tree as the repository's .clang-format writes it; a difference fails.
if ! git ls-files -z -- '*.cpp' '*.hpp' '*.h' | xargs -0 clang-format --dry-run --Werror; then
  echo "Formatting differs from .clang-format: run clang-format -i on the files above." >&2
  exit 1
fi

# Warnings are errors here, as in CI.
export VELDRA_WERROR=ON

if [[ ${1:-} == tsan ]]; then
  shift
  scripts/setup.sh tsan
  cd build-tsan
  export TSAN_OPTIONS=${TSAN_OPTIONS:-"halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/../tests/tsan.supp"}
  # cask_limits checks nimbra-local's deadlines for slow and oversized requests against the wall
  # clock (answers within 2 to 3 s); under ThreadSanitizer's slowdown the server misses them, which
  # says nothing about races. Those tests run in the AddressSanitizer suite.
  ctest --output-on-failure --parallel "$(nproc)" -L '^tsan$' -E '^cask_limits\.' "$@"
  exit
fi
scripts/setup.sh test
cd build-test
ctest --output-on-failure --parallel "$(nproc)" "$@"
