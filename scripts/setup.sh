#!/usr/bin/env bash
# Installs what the build needs (Debian packages), then configures and builds.
# Safe to run again: installed packages are skipped and the build is incremental.
#
#   scripts/setup.sh [release|test|tsan]
#     (VELDRA_WERROR=ON in the environment makes compiler warnings errors, as in CI)
#     release  optimised build in build/ (the default)
#     test     debug build with AddressSanitizer and UndefinedBehaviorSanitizer in build-test/
#     tsan     debug build with ThreadSanitizer in build-tsan/: the suites whose code runs on
#              several threads (API client, telemetry, object store and transfers, thread pool,
#              caches, the upload and download engines, the asset commands), listed in
#              tests/CMakeLists.txt
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  cmake ninja-build g++ pkg-config
  libcli11-dev nlohmann-json3-dev libspdlog-dev libfmt-dev libvalijson-dev libxxhash-dev xxhash
  libsqlite3-dev libcurl4-openssl-dev libssl-dev libcpp-httplib-dev curl time
  libgtest-dev libgmock-dev libbenchmark-dev hyperfine ccache
  libpcre2-dev python3 python3-yaml
)

missing=()
for package in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}"
fi

mode=${1:-release}
targets=()
case "$mode" in
  release) build_dir=build; flags=(-DCMAKE_BUILD_TYPE=Release) ;;
  test) build_dir=build-test; flags=(-DCMAKE_BUILD_TYPE=Debug -DVELDRA_SANITIZE=ON) ;;
  tsan)
    build_dir=build-tsan
    flags=(-DCMAKE_BUILD_TYPE=Debug -DVELDRA_BUILD_BENCH=OFF
      "-DCMAKE_CXX_FLAGS=-fsanitize=thread -fno-omit-frame-pointer"
      "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread")
    targets=(--target tsan_suites)
    ;;
  *) echo "usage: $0 [release|test|tsan]" >&2; exit 2 ;;
esac

# ccache makes rebuilds of unchanged units (other checkouts, CI's fresh clone) nearly free.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=1
flags+=("-DVELDRA_WERROR=${VELDRA_WERROR:-OFF}")
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_CXX_COMPILER_LAUNCHER=ccache "${flags[@]}" >/dev/null
cmake --build "$build_dir" "${targets[@]}"
