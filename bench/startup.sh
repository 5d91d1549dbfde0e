#!/usr/bin/env bash
# Start-up cost of the real binary: `veldra-mgmt --version`, `veldra-mgmt asset --help` and
# `veldra-mgmt config get`, beside two C hello-worlds, one linked against exactly the shared
# libraries veldra-mgmt needs (the dynamic linker's share of the start-up) and one linked against
# libc alone. With a second binary (a copy of an earlier build) its same commands are measured
# too. All run in interleaved rounds (bench/spawn_times.c), so a change in the machine's load
# touches every command alike; medians are printed, with the load before and after. None of the
# commands touches the network. On a busy machine the wall times spread; the CPU times
# (user + system) stay comparable.
#
#   bench/startup.sh [build-dir [before-binary]]   (default: build, the release build of
#                                                  scripts/setup.sh; ROUNDS=300 by default)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
before=${2:-}
rounds=${ROUNDS:-300}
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
cc -O2 -o "$work/spawn_times" bench/spawn_times.c

# What the dynamic linker has to do for each binary: libraries and relocations.
describe() {
  local loaded relative relr
  loaded=$(ldd "$1" | grep -c '=>' || true)
  relative=$(readelf -rW "$1" | grep -c 'R_X86_64_RELATIVE' || true)
  relr=$(readelf -dW "$1" | awk '/\(RELRSZ\)/ {print $3}')
  echo "$2: $(stat -c %s "$1") bytes, $(objdump -p "$1" | grep -c NEEDED) libraries named," \
    "$loaded loaded (ldd), $relative RELATIVE relocations${relr:+, packed relative relocations ${relr}}"
}
describe "$binary" "veldra-mgmt"
commands=("$binary --version" "$binary asset --help" "$binary config get defaults.project_id")
if [[ -n $before ]]; then
  describe "$before" "before"
  commands+=("$before --version" "$before asset --help" "$before config get defaults.project_id")
fi
commands+=("$work/hello_same_libs" "$work/hello_libc")
for command in "${commands[@]}"; do  # each fails loudly if it does
  $command >/dev/null 2>"$work/err" || { echo "failed: $command" >&2; cat "$work/err" >&2; exit 1; }
done

echo "load before: $(uptime)"
"$work/spawn_times" "$rounds" 20 "${commands[@]}" > "$work/times.tsv"
echo "load after:  $(uptime)"
echo "medians of $rounds interleaved runs:"
while IFS=$'\t' read -r command wall cpu; do
  command=${command//$work\//}
  [[ -n $before ]] && command=${command//$before/before}
  printf '%-62s wall %6.2f ms  cpu (user+sys) %6.2f ms\n' "$command" "$wall" "$cpu"
done < "$work/times.tsv"
