#!/usr/bin/env bash
# Two nimbra-local gateways over one PostgreSQL record store and one S3-compatible blob store,
# end to end, on loopback only.
#
#   scripts/scale_out_test.sh [BUILD_DIR]        (default BUILD_DIR: build-test)
#   SCALE_OUT_BLOBS=files   the gateways share one data directory's blob files instead of the
#                           S3-compatible store (OpenStack Swift with s3api, scripts/s3_store.sh;
#                           its packages: `scripts/setup.sh scale-out`)
#
# Needs the built nimbra-local, veldra-mgmt and tests/platform_e2e_tests in BUILD_DIR, and the
# Debian packages postgresql-15 (server binaries in /usr/lib/postgresql/15/bin; PGBIN overrides)
# and python3. Run as root (the cluster runs as the "postgres" user, since initdb refuses root)
# or as any other user (the cluster then runs as that user). Everything lives in one temporary
# directory, removed at the end (KEEP=1 keeps it); the cluster listens on a free port of
# 127.0.0.1 and on a unix socket in that directory, nowhere else.
#
# What it checks:
#  1. the object-store conformance suite, each test's gateway keeping its records in a database of
#     this cluster (NIMBRA_LOCAL_TEST_POSTGRES=1);
#  2. two gateways sharing one database and the S3 store, each with a data directory of its own
#     (or sharing one, with SCALE_OUT_BLOBS=files): an asset created with veldra-mgmt
#     through gateway A downloads through gateway B identical (diff -r);
#  3. 20 racers making create-only writes (PUT and multipart completion) of one key through both
#     gateways: exactly one wins (tests/e2e/scale_out_test.cpp);
#  4. PostgreSQL stopped: a gateway answers 503 with Retry-After; started again: the gateway
#     serves again without a restart;
#  5. gateway A killed with SIGKILL while writes stream through it: every acknowledged write reads
#     back whole through gateway B.
# The gateways' password comes from a passfile of mode 600 (PGPASSFILE), never the command line.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$ROOT/build-test}" && pwd)
PGBIN=${PGBIN:-/usr/lib/postgresql/15/bin}
NIMBRA_LOCAL=$BUILD/src/nimbra-local
VELDRA_MGMT=$BUILD/src/veldra-mgmt
PLATFORM_TESTS=$BUILD/tests/platform_e2e_tests
for binary in "$NIMBRA_LOCAL" "$VELDRA_MGMT" "$PLATFORM_TESTS" "$PGBIN/initdb" "$PGBIN/pg_ctl"; do
  [[ -x $binary ]] || { echo "scale_out_test: missing $binary" >&2; exit 2; }
done

BLOBS_MODE=${SCALE_OUT_BLOBS:-s3}
[[ $BLOBS_MODE == s3 || $BLOBS_MODE == files ]] || { echo "SCALE_OUT_BLOBS: s3 or files" >&2; exit 2; }
WORK=$(mktemp -d /tmp/nimbra-scale-out.XXXXXX)
chmod 755 "$WORK"
PIDS=()
BLOBS=files

cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  [[ $BLOBS_MODE != s3 ]] || "$ROOT/scripts/s3_store.sh" stop "$WORK/s3" >/dev/null 2>&1 || true
  "$ROOT/scripts/pg_cluster.sh" stop "$WORK/pg" immediate >/dev/null 2>&1 || true
  if [[ ${KEEP:-0} == 1 ]]; then echo "kept $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT

step() { echo "== $*"; }

# ---- a throw-away PostgreSQL 15 cluster (scripts/pg_cluster.sh)
step "PostgreSQL cluster in $WORK/pg"
"$ROOT/scripts/pg_cluster.sh" start "$WORK/pg" >"$WORK/pg.env"
pg_value() { sed -n "s/^$1=//p" "$WORK/pg.env"; }
start_pg() { "$ROOT/scripts/pg_cluster.sh" restart "$WORK/pg"; }
stop_pg() { "$ROOT/scripts/pg_cluster.sh" stop "$WORK/pg"; }
export PGHOST=$WORK/pg PGPORT=$(pg_value port) PGUSER=postgres
PASSWORD=$(sed 's/.*://' "$(pg_value passfile)")
cp "$(pg_value passfile)" "$WORK/pgpass"
RECORDS=$(pg_value records)

# ---- the S3-compatible blob store
if [[ $BLOBS_MODE == s3 ]]; then
  step "S3-compatible store (Swift with s3api) in $WORK/s3"
  mkdir -p "$WORK/s3"
  "$ROOT/scripts/s3_store.sh" start "$WORK/s3" >"$WORK/s3.env"
  BLOBS=$(sed -n 's/^blobs=//p' "$WORK/s3.env")
  echo "blobs: ${BLOBS%%&credentials=*}"
fi

# ---- 1. the conformance suite on PostgreSQL records (and S3 blobs)
step "object-store conformance suite, records in PostgreSQL, blobs: $BLOBS_MODE"
mkdir -p "$WORK/conformance-home"
HOME=$WORK/conformance-home NIMBRA_LOCAL_TEST_POSTGRES=1 NIMBRA_LOCAL_TEST_PGBIN=$PGBIN \
  NIMBRA_LOCAL_TEST_BLOBS=$([[ $BLOBS_MODE == s3 ]] && echo "$BLOBS") \
  "$PLATFORM_TESTS" --gtest_filter='backends/object_store.*' --gtest_brief=1

# ---- two gateways on one database: with S3 blobs each has a data directory of its own (bodies
# being received), with blob files they share one
export HOME=$WORK/home PGPASSFILE=$WORK/pgpass VELDRA_MGMT_OPT_OUT=true
unset PGUSER PGHOST PGPORT
mkdir -p "$HOME"
start_gateway() {  # NAME -> sets PORT_<NAME>, PID_<NAME>
  local name=$1 out=$WORK/gateway-$1.out data=$WORK/data
  [[ $BLOBS_MODE == files ]] || data=$WORK/data-$1
  "$NIMBRA_LOCAL" serve --data-dir "$data" --records "$RECORDS" --blobs "$BLOBS" \
    --write-profile "gw$name" >"$out" 2>"$WORK/gateway-$name.log" &
  local pid=$!
  PIDS+=("$pid")
  for _ in $(seq 200); do
    grep -q listening "$out" 2>/dev/null && break
    kill -0 "$pid" 2>/dev/null || { cat "$WORK/gateway-$name.log" >&2; exit 1; }
    sleep 0.05
  done
  printf -v "PORT_$name" '%s' "$(sed -n 's/.*:\([0-9]*\)$/\1/p' "$out")"
  printf -v "PID_$name" '%s' "$pid"
}
step "gateways A and B"
start_gateway A
start_gateway B
if grep -q "$PASSWORD" "$WORK"/gateway-*.log "$WORK"/gateway-*.out; then
  echo "scale_out_test: a gateway logged the password" >&2
  exit 1
fi
CREDENTIALS=$WORK/data/admin-credentials.json
[[ $BLOBS_MODE == files ]] || CREDENTIALS=$WORK/data-A/admin-credentials.json
BUCKET=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["bucket"])' \
  "$CREDENTIALS")

# ---- 2. asset round trip: create through A, download through B
step "asset created through A, downloaded through B"
for name in A B; do
  printf '[defaults]\nnimbra_profile_name = gw%s\n' "$name" >"$WORK/veldra-$name.ini"
done
via() { VELDRA_MGMT_CONFIG_FILE_PATH=$WORK/veldra-$1.ini "$VELDRA_MGMT" "${@:2}"; }
mkdir -p "$WORK/tree/sub"
head -c 3000000 /dev/urandom >"$WORK/tree/big.bin"
echo "hello" >"$WORK/tree/a.txt"
echo "nested" >"$WORK/tree/sub/b.txt"
via A project create --project-name scale-out \
  --project-config-json '{"allowNonTemplatedAssets": "TRUE"}' >/dev/null
PROJECT=$(via B project list --output json | tail -n 1 |
  python3 -c 'import json,sys; print(json.load(sys.stdin)[0]["projectId"])')
ASSET=$(via A asset create --project-id "$PROJECT" --asset-name round-trip --directory "$WORK/tree" \
  --yes --output json | tail -n 1 | grep -o 'asset-[0-9a-f]\{32\}' | head -n 1)
[[ -n $ASSET ]] || { echo "scale_out_test: no asset id" >&2; exit 1; }
mkdir -p "$WORK/out" "$WORK/out-again"
via B asset download --project-id "$PROJECT" --asset-id "$ASSET" --destination "$WORK/out" --yes \
  >/dev/null
diff -r "$WORK/tree" "$WORK/out"
echo "identical: $ASSET"

# ---- 3. racers on one key through both gateways
step "20 racers on one key through A and B"
NIMBRA_SCALE_OUT_PROFILES=gwA,gwB NIMBRA_SCALE_OUT_BUCKET=$BUCKET \
  "$PLATFORM_TESTS" --gtest_filter='scale_out.one_conditional_write*' --gtest_brief=1

# ---- 4. PostgreSQL away and back
step "PostgreSQL stopped: 503 with Retry-After; started: served again"
stop_pg
# A request that names a key: answering it needs the records (the key's lookup).
KEY_ID=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["accessKeyId"])' \
  "$CREDENTIALS")
NOW=$(date -u +%Y%m%dT%H%M%SZ)
status=$(curl -s -o /dev/null -D "$WORK/headers" -w '%{http_code}' \
  -H "X-Nimbra-Date: $NOW" -H "X-Nimbra-Content-Sha256: UNSIGNED-PAYLOAD" \
  -H "Authorization: SEALSIGN4-HMAC-SHA256 Credential=$KEY_ID/${NOW:0:8}/nimbra-west-1/cask/sealsign4_request, SignedHeaders=host;x-nimbra-content-sha256;x-nimbra-date, Signature=00" \
  "http://127.0.0.1:$PORT_A/cask/$BUCKET/anything")
[[ $status == 503 ]] || { echo "scale_out_test: $status while PostgreSQL is down" >&2; exit 1; }
grep -qi '^retry-after:' "$WORK/headers" || { echo "scale_out_test: no Retry-After" >&2; exit 1; }
start_pg
via A asset get --project-id "$PROJECT" --asset-id "$ASSET" --output json >/dev/null
via B asset get --project-id "$PROJECT" --asset-id "$ASSET" --output json >/dev/null
echo "both gateways serve again"

# ---- 5. kill -9 of gateway A mid-upload
step "gateway A killed mid-upload; acknowledged writes read through B"
NIMBRA_SCALE_OUT_PROFILES=gwA,gwB NIMBRA_SCALE_OUT_BUCKET=$BUCKET NIMBRA_SCALE_OUT_KILL_PID=$PID_A \
  "$PLATFORM_TESTS" --gtest_filter='scale_out.a_gateway_killed*' --gtest_brief=1
start_gateway A
via A asset download --project-id "$PROJECT" --asset-id "$ASSET" --destination "$WORK/out-again" \
  --yes >/dev/null
diff -r "$WORK/tree" "$WORK/out-again"
step "all passed"
