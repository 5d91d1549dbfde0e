#!/usr/bin/env bash
# The server's cost of small PUTs with its records in SQLite (the baseline) and in PostgreSQL, one
# build: runs bench/transfer.sh (BENCH_ONLY=small) alternately with each record store and prints
# every run and the medians, with the machine's load, so both are measured at the same moment.
#
#   bench/records_ab.sh BUILD [runs]          (default 3 runs of each; BUILD: a Release build)
#   BENCH_SMALL=8000 BENCH_SMALL_SIZE=4096    (as for transfer.sh)
#
# PostgreSQL: a throw-away Debian postgresql-15 cluster in a temporary directory, on a unix socket
# there only, default settings (synchronous_commit on, fsync on), run as "postgres" when root.
set -euo pipefail
cd "$(dirname "$0")/.."
[[ $# -ge 1 ]] || { echo "usage: $0 BUILD [runs]" >&2; exit 2; }
build=$(realpath "$1") runs=${2:-3}
PGBIN=${PGBIN:-/usr/lib/postgresql/15/bin}
work=$(mktemp -d /tmp/bench-records.XXXXXX)
chmod 755 "$work"
as_pg=()
[[ $(id -u) -ne 0 ]] || { as_pg=(runuser -u postgres --); chown postgres "$work"; }
"${as_pg[@]}" "$PGBIN/initdb" -D "$work/data" -U postgres --encoding=SQL_ASCII --locale=C \
  --auth-local=trust >/dev/null 2>&1
"${as_pg[@]}" "$PGBIN/pg_ctl" -D "$work/data" -l "$work/log" -w \
  -o "-c listen_addresses= -k $work" start >/dev/null
trap '"${as_pg[@]}" "$PGBIN/pg_ctl" -D "$work/data" -m immediate stop >/dev/null 2>&1; rm -rf "$work"' EXIT
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }
declare -A rate cpu rss
for run in $(seq "$runs"); do
  for side in sqlite postgresql; do
    records=
    if [[ $side == postgresql ]]; then
      PGHOST=$work PGUSER=postgres "$PGBIN/createdb" "bench$run"
      records="postgresql://postgres@/bench$run?host=$work"
    fi
    echo "run $run $side: $(uptime | sed 's/.*load/load/')"
    out=$(BENCH_RECORDS=$records BENCH_ONLY=small bench/transfer.sh "$build" 2>/dev/null |
      grep -E 'PUTs|RSS')
    echo "$out" | sed 's/^/  /'
    rate[$side]+=" $(echo "$out" | sed -n 's/.*nimbra-local \([0-9]*\)\/s.*/\1/p')"
    cpu[$side]+=" $(echo "$out" | sed -n 's/.*server CPU \([0-9]*\) us.*/\1/p')"
    rss[$side]+=" $(echo "$out" | sed -n 's/.*RSS: \([0-9]*\) MiB.*/\1/p')"
  done
done
for side in sqlite postgresql; do
  # shellcheck disable=SC2086
  printf '%s: median %s requests/s, server CPU %s us/request, peak RSS %s MiB (runs:%s /%s)\n' \
    "$side" "$(median ${rate[$side]})" "$(median ${cpu[$side]})" "$(median ${rss[$side]})" \
    "${rate[$side]}" "${cpu[$side]}"
done
