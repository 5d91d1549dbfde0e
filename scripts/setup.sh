#!/usr/bin/env bash
# Installs what the build needs (Debian packages), then configures and builds.
# Safe to run again: installed packages are skipped and the build is incremental.
#
#   scripts/setup.sh [release|demo|test|tsan|scale-out]
#     (VELDRA_WERROR=ON in the environment makes compiler warnings errors, as in CI)
#     release  optimised build in build/ (the default): the programs, tests and benchmarks
#     demo     the same build in build/, but only the programs: veldra-mgmt and nimbra-local
#              (what scripts/demo.sh runs) and veldra-portal; about half the compile steps and
#              none of the tests; a later `release` completes the same tree
#     test     debug build with AddressSanitizer and UndefinedBehaviorSanitizer in build-test/
#     tsan     debug build with ThreadSanitizer in build-tsan/: the suites whose code runs on
#              several threads (API client, telemetry, object store and transfers, thread pool,
#              caches, the upload and download engines, the asset commands, nimbra-local's
#              object store and services), listed in tests/CMakeLists.txt; cpp-httplib is compiled
#              from its whole header there (fetched once from Debian's source package)
#     scale-out the packages of the S3-compatible store the scale-out tests run nimbra-local's
#              blobs on (OpenStack Swift with s3api, and memcached; scripts/s3_store.sh) and the
#              PostgreSQL server scripts/scale_out_test.sh starts its records on, in
#              addition to the build's; builds nothing
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  cmake ninja-build g++ pkg-config
  libcli11-dev nlohmann-json3-dev libspdlog-dev libfmt-dev libvalijson-dev libxxhash-dev xxhash
  libsqlite3-dev libpq-dev libcurl4-openssl-dev libssl-dev libcpp-httplib-dev curl time
  libgtest-dev libgmock-dev libbenchmark-dev hyperfine ccache
  libpcre2-dev python3 python3-yaml patch xz-utils
)
# Only for `scale-out`: not part of the build.
SCALE_OUT_PACKAGES=(
  swift swift-proxy swift-object swift-container swift-account python3-swift memcached
  postgresql-15
)
if [[ ${1:-} == scale-out ]]; then
  PACKAGES+=("${SCALE_OUT_PACKAGES[@]}")
fi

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

# The ThreadSanitizer build compiles cpp-httplib from its header so that the library and the
# server's handlers it calls are instrumented. Debian's header only declares the library (its code
# is in the uninstrumented shared library), so the whole header comes from the Debian source
# package of the installed version, with Debian's patches, into build-tsan/cpp-httplib/.
httplib_header_dir() {
  local dir=$1/cpp-httplib version
  version=$(dpkg-query -W -f='${Version}' libcpp-httplib-dev)
  if [[ -f $dir/include/httplib.h && $(cat "$dir/version" 2>/dev/null) == "$version" ]]; then
    echo "$dir/include"
    return
  fi
  rm -rf "$dir"
  mkdir -p "$dir/apt/lists/partial" "$dir/apt/sources.list.d" "$dir/download" "$dir/include"
  # The machine's Debian archives as source archives, in a list of our own: the system's apt
  # configuration is not changed.
  if [[ -f /etc/apt/sources.list.d/debian.sources ]]; then
    sed 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
      >"$dir/apt/sources.list.d/debian.sources"
  fi
  if [[ -f /etc/apt/sources.list ]]; then
    sed -n 's/^deb /deb-src /p' /etc/apt/sources.list >"$dir/apt/sources.list"
  else
    : >"$dir/apt/sources.list"
  fi
  local apt=(apt-get -qq -o "Dir::Etc::SourceList=$dir/apt/sources.list"
    -o "Dir::Etc::SourceParts=$dir/apt/sources.list.d" -o "Dir::State::Lists=$dir/apt/lists"
    -o APT::Sandbox::User=root)
  "${apt[@]}" update >&2
  (cd "$dir/download" && "${apt[@]}" source --download-only "cpp-httplib=$version" >&2)
  local tree=$dir/source
  mkdir -p "$tree"
  tar -C "$tree" --strip-components=1 -xf "$dir"/download/*.orig.tar.*
  tar -C "$tree" -xf "$dir"/download/*.debian.tar.*
  if [[ -f $tree/debian/patches/series ]]; then
    while read -r patch _; do
      [[ -z $patch || $patch == \#* ]] && continue
      patch -s -d "$tree" -p1 <"$tree/debian/patches/$patch" >&2
    done <"$tree/debian/patches/series"
  fi
  cp "$tree/httplib.h" "$dir/include/httplib.h"
  echo "$version" >"$dir/version"
  echo "$dir/include"
}

mode=${1:-release}
targets=()
case "$mode" in
  release) build_dir=build; flags=(-DCMAKE_BUILD_TYPE=Release) ;;
  demo)
    build_dir=build; flags=(-DCMAKE_BUILD_TYPE=Release)
    targets=(--target veldra-mgmt nimbra-local veldra-portal)
    ;;
  test) build_dir=build-test; flags=(-DCMAKE_BUILD_TYPE=Debug -DVELDRA_SANITIZE=ON) ;;
  tsan)
    build_dir=build-tsan
    flags=(-DCMAKE_BUILD_TYPE=Debug -DVELDRA_BUILD_BENCH=OFF
      "-DCMAKE_CXX_FLAGS=-fsanitize=thread -fno-omit-frame-pointer"
      "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread"
      "-DVELDRA_HTTPLIB_HEADER_DIR=$(httplib_header_dir "$PWD/build-tsan")")
    targets=(--target tsan_suites)
    ;;
  scale-out) exit 0 ;;
  *) echo "usage: $0 [release|demo|test|tsan|scale-out]" >&2; exit 2 ;;
esac

# ccache makes rebuilds of unchanged units (other checkouts, CI's fresh clone) nearly free.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=1
flags+=("-DVELDRA_WERROR=${VELDRA_WERROR:-OFF}")
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_CXX_COMPILER_LAUNCHER=ccache "${flags[@]}" >/dev/null
cmake --build "$build_dir" "${targets[@]}"
