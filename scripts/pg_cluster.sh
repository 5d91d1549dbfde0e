#!/usr/bin/env bash
# A throw-away PostgreSQL 15 cluster for nimbra-local's shared records, everything in DIR: it
# listens on a free port of 127.0.0.1 and on a unix socket in DIR, nowhere else. Needs the Debian
# package postgresql-15 (server binaries in /usr/lib/postgresql/15/bin; PGBIN overrides). As root
# the cluster runs as the "postgres" user (initdb refuses root), otherwise as the caller.
#
#   scripts/pg_cluster.sh start DIR   # prints host=, port=, records=, passfile=
#   scripts/pg_cluster.sh stop DIR    # (fast; `stop DIR immediate` for a crash-like stop)
#   scripts/pg_cluster.sh restart DIR # the stopped cluster again, on the same port
#
# A role "nimbra" with a random password owns a database "nimbra" (SQL_ASCII with the C locale:
# keys compare byte by byte, as in SQLite). The password is only in the passfile (mode 600, the
# form libpq's PGPASSFILE reads); `records=` is a ready --records value without it. The
# superuser reaches the cluster through the socket in DIR without a password.
set -euo pipefail

usage() {
  echo "usage: $0 start|stop DIR [immediate]" >&2
  exit 2
}
[[ $# -ge 2 ]] || usage
command=$1
dir=$(mkdir -p "$2" && cd "$2" && pwd)
PGBIN=${PGBIN:-/usr/lib/postgresql/15/bin}
as_pg=()
[[ $(id -u) -ne 0 ]] || as_pg=(runuser -u postgres --)

case "$command" in
  start)
    for binary in initdb pg_ctl psql; do
      [[ -x $PGBIN/$binary ]] || { echo "missing $PGBIN/$binary (package postgresql-15)" >&2; exit 2; }
    done
    [[ ! -f $dir/data/postmaster.pid ]] || { echo "a cluster already runs in $dir" >&2; exit 1; }
    chmod 755 "$dir"
    [[ ${#as_pg[@]} -eq 0 ]] || chown postgres "$dir"
    port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    "${as_pg[@]}" "$PGBIN/initdb" -D "$dir/data" -U postgres --encoding=SQL_ASCII --locale=C \
      --auth-local=trust --auth-host=scram-sha-256 >"$dir/initdb.log"
    echo "$port" >"$dir/port"
    "${as_pg[@]}" "$PGBIN/pg_ctl" -D "$dir/data" -l "$dir/log" -w \
      -o "-c listen_addresses=127.0.0.1 -p $port -k $dir -c max_connections=200" start >/dev/null
    password=$(python3 -c 'import secrets; print(secrets.token_hex(16))')
    PGHOST=$dir PGPORT=$port PGUSER=postgres "$PGBIN/psql" -q -d postgres -v ON_ERROR_STOP=1 \
      -c "CREATE ROLE nimbra LOGIN PASSWORD '$password' CREATEDB" \
      -c "CREATE DATABASE nimbra OWNER nimbra" >/dev/null
    (umask 077 && echo "127.0.0.1:$port:nimbra:nimbra:$password" >"$dir/pgpass")
    echo "host=$dir"
    echo "port=$port"
    echo "records=postgresql://nimbra@127.0.0.1:$port/nimbra"
    echo "passfile=$dir/pgpass"
    ;;
  stop)
    [[ -f $dir/data/postmaster.pid ]] || exit 0
    "${as_pg[@]}" "$PGBIN/pg_ctl" -D "$dir/data" -m "${3:-fast}" -w stop >/dev/null
    ;;
  restart)
    port=$(cat "$dir/port")
    "${as_pg[@]}" "$PGBIN/pg_ctl" -D "$dir/data" -l "$dir/log" -w \
      -o "-c listen_addresses=127.0.0.1 -p $port -k $dir -c max_connections=200" start >/dev/null
    ;;
  *) usage ;;
esac
