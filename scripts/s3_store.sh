#!/usr/bin/env bash
# An S3-compatible object store for tests: OpenStack Swift (proxy with the s3api and tempauth
# middlewares, one account, container and object server, and the memcached tempauth needs) on
# free loopback ports, everything in DIR. Needs the Debian packages of `scripts/setup.sh scale-out`.
#
#   scripts/s3_store.sh start DIR   # prints endpoint=, bucket=, credentials=, blobs=
#   scripts/s3_store.sh stop DIR
#
# The credentials file (mode 600) holds the test user's key in the form `nimbra-local serve
# --blobs s3://...&credentials=FILE` reads; `blobs=` is a ready --blobs value. Logs are in DIR/log.
set -euo pipefail

usage() {
  echo "usage: $0 start|stop DIR" >&2
  exit 2
}
[[ $# -eq 2 ]] || usage
command=$1
dir=$2
bucket=nimbra-blobs
region=us-east-1

stop() {
  [[ -d $dir/run ]] || return 0
  local pidfile pid
  for pidfile in "$dir"/run/*.pid; do
    [[ -f $pidfile ]] || continue
    pid=$(cat "$pidfile")
    kill "$pid" 2>/dev/null || true
  done
  for pidfile in "$dir"/run/*.pid; do
    [[ -f $pidfile ]] || continue
    pid=$(cat "$pidfile")
    for _ in $(seq 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -9 "$pid" 2>/dev/null || true
    rm -f "$pidfile"
  done
}

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

start() {
  for program in memcached swift-proxy-server swift-account-server swift-container-server \
    swift-object-server swift-ring-builder; do
    command -v "$program" >/dev/null || {
      echo "$program is missing: run scripts/setup.sh scale-out" >&2
      exit 1
    }
  done
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  if [[ -d $dir/run ]] && ls "$dir"/run/*.pid >/dev/null 2>&1; then
    echo "a store already runs in $dir (stop it first)" >&2
    exit 1
  fi
  mkdir -p "$dir/etc" "$dir/node/d1" "$dir/run" "$dir/log" "$dir/cache"
  # Swift keeps object metadata in extended attributes.
  if ! /usr/bin/python3 -c 'import os, sys; p = sys.argv[1] + "/.xattr-probe"; open(p, "w").close()
try:
    os.setxattr(p, "user.swift.probe", b"1")
finally:
    os.unlink(p)' "$dir/node/d1" 2>/dev/null; then
    echo "the file system of $dir has no user extended attributes, which Swift needs" >&2
    exit 1
  fi
  local proxy_port account_port container_port object_port memcached_port user
  memcached_port=$(free_port)
  proxy_port=$(free_port)
  account_port=$(free_port)
  container_port=$(free_port)
  object_port=$(free_port)
  user=$(id -un)

  cat >"$dir/etc/swift.conf" <<EOF
[swift-hash]
swift_hash_path_prefix = $(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
swift_hash_path_suffix = $(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')

[storage-policy:0]
name = Policy-0
default = yes
EOF
  (
    cd "$dir/etc"
    for ring in account:$account_port container:$container_port object:$object_port; do
      name=${ring%%:*}
      port=${ring##*:}
      swift-ring-builder "$name.builder" create 4 1 1 >/dev/null
      swift-ring-builder "$name.builder" add "r1z1-127.0.0.1:$port/d1" 100 >/dev/null
      swift-ring-builder "$name.builder" rebalance >/dev/null 2>&1 || true
      [[ -f $name.ring.gz ]] || {
        echo "swift-ring-builder made no $name ring" >&2
        exit 1
      }
    done
  )
  local common="bind_ip = 127.0.0.1
swift_dir = $dir/etc
devices = $dir/node
mount_check = false
workers = 1
user = $user
log_name = swift
log_address = $dir/log/none
log_udp_host =
"
  for server in account:$account_port container:$container_port object:$object_port; do
    name=${server%%:*}
    port=${server##*:}
    cat >"$dir/etc/$name-server.conf" <<EOF
[DEFAULT]
bind_port = $port
$common
[pipeline:main]
pipeline = $name-server

[app:$name-server]
use = egg:swift#$name
EOF
  done
  cat >"$dir/etc/proxy-server.conf" <<EOF
[DEFAULT]
bind_port = $proxy_port
bind_ip = 127.0.0.1
swift_dir = $dir/etc
workers = 1
user = $user
log_name = swift
log_address = $dir/log/none

[pipeline:main]
pipeline = catch_errors gatekeeper healthcheck proxy-logging cache listing_formats s3api tempauth copy slo dlo proxy-logging proxy-server

[app:proxy-server]
use = egg:swift#proxy
account_autocreate = true

[filter:s3api]
use = egg:swift#s3api
location = $region
s3_acl = false

[filter:tempauth]
use = egg:swift#tempauth
user_test_tester = testing .admin

[filter:cache]
use = egg:swift#memcache
memcache_servers = 127.0.0.1:$memcached_port

[filter:catch_errors]
use = egg:swift#catch_errors

[filter:gatekeeper]
use = egg:swift#gatekeeper

[filter:healthcheck]
use = egg:swift#healthcheck

[filter:proxy-logging]
use = egg:swift#proxy_logging

[filter:listing_formats]
use = egg:swift#listing_formats

[filter:copy]
use = egg:swift#copy

[filter:slo]
use = egg:swift#slo

[filter:dlo]
use = egg:swift#dlo
EOF
  setsid memcached -u "$user" -l 127.0.0.1 -p "$memcached_port" -U 0 -m 64 </dev/null \
    >"$dir/log/memcached.log" 2>&1 &
  echo $! >"$dir/run/memcached.pid"
  for name in account container object proxy; do
    setsid "swift-$name-server" "$dir/etc/$name-server.conf" </dev/null \
      >"$dir/log/$name.log" 2>&1 &
    echo $! >"$dir/run/$name.pid"
  done
  local up=
  for _ in $(seq 150); do
    if curl -fsS "http://127.0.0.1:$proxy_port/healthcheck" >/dev/null 2>&1; then
      up=1
      break
    fi
    sleep 0.2
  done
  if [[ -z $up ]]; then
    echo "the Swift proxy did not answer on 127.0.0.1:$proxy_port; see $dir/log" >&2
    stop
    exit 1
  fi
  (
    umask 077
    printf '[default]\naws_access_key_id = test:tester\naws_secret_access_key = testing\n' \
      >"$dir/credentials"
  )
  chmod 600 "$dir/credentials"
  echo "endpoint=http://127.0.0.1:$proxy_port"
  echo "bucket=$bucket"
  echo "region=$region"
  echo "credentials=$dir/credentials"
  echo "blobs=s3://$bucket?endpoint=http://127.0.0.1:$proxy_port&region=$region&credentials=$dir/credentials"
}

case $command in
  start) start ;;
  stop) stop ;;
  *) usage ;;
esac
