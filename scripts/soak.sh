#!/usr/bin/env bash
# A randomized soak of veldra-mgmt against nimbra-local: random sequences of transfers and
# faults on small random trees, with the invariants checked after every step (scripts/soak.py).
#
#   scripts/soak.sh [--rounds N] [--seed S] [--build DIR] [--check-every N] [--keep]
#     DIR: a build tree holding src/veldra-mgmt and src/nimbra-local (default build/)
# The last line is "violations: N"; the status is 1 when N > 0. A failing run prints the seed
# that reproduces it.
set -euo pipefail
cd "$(dirname "$0")/.."
exec python3 scripts/soak.py "$@"
