#!/usr/bin/env bash
# nimbra-local with its object bytes in an S3-compatible store: starts OpenStack Swift with s3api
# on loopback (scripts/s3_store.sh, packages from `scripts/setup.sh scale-out`) in a temporary
# directory, runs the blob backend conformance suite against it, then the object-store
# conformance suite and the Cask end-to-end tests with every nimbra-local serving
# --blobs s3://..., and stops the store.
#
#   scripts/test_s3_blobs.sh [BUILD_DIR]   (default build-test; needs nimbra_local_tests and
#                                           platform_e2e_tests built there)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-test}
for binary in nimbra_local_tests platform_e2e_tests; do
  [[ -x $build/tests/$binary ]] || {
    echo "$build/tests/$binary is missing: build it first (ninja -C $build $binary nimbra-local)" >&2
    exit 2
  }
done

store=$(mktemp -d "${TMPDIR:-/tmp}/nimbra-s3-store.XXXXXX")
cleanup() {
  scripts/s3_store.sh stop "$store" || true
  rm -rf "$store"
}
trap cleanup EXIT
scripts/s3_store.sh start "$store" >"$store.env"
blobs=$(sed -n 's/^blobs=//p' "$store.env")
rm -f "$store.env"
echo "S3 store: ${blobs%%&credentials=*}"

status=0
NIMBRA_TEST_S3_BLOBS=$blobs "$build/tests/nimbra_local_tests" \
  --gtest_filter='backends/blob_backend.*:s3_blobs.*' || status=1
NIMBRA_LOCAL_TEST_BLOBS=$blobs "$build/tests/platform_e2e_tests" \
  --gtest_filter='backends/object_store.*:cask.*:s3_blob_store.*' || status=1
exit $status
