# Shared by the end-to-end benchmarks (bench/create.sh, bench/download.sh); sourced from the
# repository's root. Sourcing it makes sure the baselines' tools are there: restic (a Debian
# package, installed on first use) and GNU time. It also defines the helpers below, which the
# sourcing script may use or define its own.

if ! command -v restic >/dev/null; then
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
    restic >/dev/null
fi
[[ -x /usr/bin/time ]] || { echo "GNU time (/usr/bin/time) is needed" >&2; exit 2; }

# bench_start_nimbra SERVER DATA_DIR DURABILITY PROFILE LOG_PREFIX
# Starts nimbra-local on a free loopback port with an administrator profile written into $HOME,
# waits until it listens, and sets bench_server_pid. Output goes to LOG_PREFIX.out/.err.
bench_start_nimbra() {
  local server=$1 data=$2 durability=$3 profile=$4 logs=$5
  "$server" serve --data-dir "$data" --listen 127.0.0.1:0 --durability "$durability" \
    --write-profile "$profile" > "$logs.out" 2> "$logs.err" &
  bench_server_pid=$!
  local _
  for _ in $(seq 100); do
    grep -q listening "$logs.out" && return 0
    kill -0 "$bench_server_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "nimbra-local did not start:" >&2
  cat "$logs.err" >&2
  return 1
}

bench_stop_nimbra() {
  if [[ -n ${bench_server_pid:-} ]]; then
    kill "$bench_server_pid" 2>/dev/null || true
    wait "$bench_server_pid" 2>/dev/null || true
    bench_server_pid=
  fi
}

# bench_random_tree DIR COUNT SIZE: COUNT files of SIZE random bytes (nothing compresses or
# deduplicates by accident), one file "file.bin" when COUNT is 1.
bench_random_tree() {
  mkdir -p "$1"
  if (($2 == 1)); then
    head -c "$3" /dev/urandom > "$1/file.bin"
  else
    (cd "$1" && head -c $(($2 * $3)) /dev/urandom | split -b "$3" -a 5 -d - f)
  fi
}
