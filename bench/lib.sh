# Shared by the end-to-end benchmarks (create.sh, download.sh, engine.sh, hashing.sh, update.sh,
# server_stop.sh, test_suite.sh); sourced from the repository's root after `set -euo pipefail`.
# Sourcing it makes sure the baselines' tools are there: restic (a Debian package, installed on
# first use), xxhsum and GNU time.
#
# What every figure here rests on:
#   - trials are interleaved: ours, then the baseline, then ours again... (bench_interleave), so
#     a burst of load on this shared machine hits both sides alike; a figure is the median of at
#     least 3 trials (bench_median, bench_trials);
#   - the machine's load (`uptime`) is printed before and after (bench_load);
#   - "cold" means the kernel's page cache was dropped (as root); where it cannot be dropped the
#     label says "client caches empty" instead (bench_cold_label, bench_drop_caches);
#   - peak RSS comes from GNU time (bench_run records it beside the wall and CPU seconds).

if ! command -v restic >/dev/null; then
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
    restic >/dev/null
fi
[[ -x /usr/bin/time ]] || { echo "GNU time (/usr/bin/time) is needed (Debian package time)" >&2; exit 2; }
command -v xxhsum >/dev/null || { echo "xxhsum is needed (Debian package xxhash)" >&2; exit 2; }

# bench_build_dir DIR: DIR as an absolute path (a relative one is taken from the repository's
# root, where the scripts run).
bench_build_dir() {
  if [[ $1 == /* ]]; then printf '%s\n' "$1"; else printf '%s\n' "$PWD/$1"; fi
}

# bench_scale VALUE QUICK_ALIASES...: normalises a BENCH_SCALE value: "full", or "quick" for
# "quick" and the script's older names for its small size. Anything else ends the script.
bench_scale() {
  local value=$1 alias
  shift
  [[ $value == full || $value == quick ]] && { echo "$value"; return; }
  for alias in "$@"; do [[ $value == "$alias" ]] && { echo quick; return; }; done
  echo "BENCH_SCALE takes full or quick" >&2
  exit 2
}

# bench_trials [DEFAULT]: BENCH_TRIALS (or DEFAULT, or 3); fewer than 3 is refused.
bench_trials() {
  local n=${BENCH_TRIALS:-${1:-3}}
  [[ $n =~ ^[0-9]+$ ]] && ((n >= 3)) || { echo "BENCH_TRIALS must be 3 or more" >&2; exit 2; }
  echo "$n"
}

# bench_init NAME: a work directory in $bench_work, removed on exit together with any
# nimbra-local that bench_start_nimbra started; also decides what "cold" can mean here.
bench_init() {
  bench_work=$(mktemp -d "${TMPDIR:-/tmp}/bench-$1.XXXXXX")
  mkdir -p "$bench_work/runs"
  trap 'bench_stop_nimbra; rm -rf "$bench_work"' EXIT
  sync
  if [[ $(id -u) -eq 0 ]] && { echo 3 > /proc/sys/vm/drop_caches; } 2>/dev/null; then
    bench_cold_label=cold
  else
    bench_cold_label="client caches empty"
  fi
}

# bench_drop_caches: flushes dirty pages and, where bench_init found it possible, drops the page
# cache (so "cold" reads come from the disk).
bench_drop_caches() {
  sync
  [[ $bench_cold_label == cold ]] || return 0
  echo 3 > /proc/sys/vm/drop_caches
}

# bench_cold_note: one line saying what "cold" means in this run.
bench_cold_note() {
  if [[ $bench_cold_label == cold ]]; then
    echo "cold: client caches empty and the kernel's page cache dropped before the run"
  else
    echo "not root: the page cache cannot be dropped; runs are labelled \"client caches empty\""
  fi
}

# bench_load [WHEN]: the machine's load averages as `uptime` prints them.
bench_load() {
  echo "load${1:+ $1} (uptime):$(uptime | sed 's/.*load average[s]*://')"
}

# bench_interleave TRIALS FUNCTION...: runs the functions one after another, TRIALS times over
# (ours, baseline, ours, baseline...), each called with the trial's number from 1.
bench_interleave() {
  local trials=$1 trial f
  shift
  for ((trial = 1; trial <= trials; trial++)); do
    for f in "$@"; do "$f" "$trial"; done
  done
}

# bench_run LABEL COMMAND...: runs the command with its output in $bench_work/last.{out,err},
# sets `took` (wall seconds, bash's clock around the whole command), `cpu` (user + system
# seconds) and `rss` (peak KiB, GNU time), and appends "took cpu rss" to the runs of LABEL.
# A failing command ends the benchmark.
bench_run() {
  local label=$1 started ended user system
  shift
  started=$EPOCHREALTIME
  /usr/bin/time -f '%U %S %M' -o "$bench_work/time" "$@" > "$bench_work/last.out" \
    2> "$bench_work/last.err" || {
    echo "FAILED: $*" >&2
    tail -n 20 "$bench_work/last.out" "$bench_work/last.err" >&2
    exit 1
  }
  ended=$EPOCHREALTIME
  read -r user system rss < <(tail -n 1 "$bench_work/time")
  took=$(awk -v a="$started" -v b="$ended" 'BEGIN {printf "%.4f", b - a}')
  cpu=$(awk -v u="$user" -v s="$system" 'BEGIN {printf "%.2f", u + s}')
  bench_record "$label" "$took" "$cpu" "$rss"
}

# bench_record LABEL VALUE...: appends one run's values to LABEL (columns as bench_run writes).
bench_record() {
  local label=$1
  shift
  echo "$*" >> "$bench_work/runs/$label"
}

# bench_median VALUE...: the median (the lower middle one of an even count).
bench_median() {
  printf '%s\n' "$@" | sort -g | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'
}

# bench_median_of LABEL [COLUMN] / bench_max_of LABEL [COLUMN]: over the recorded runs of LABEL
# (columns: 1 wall seconds, 2 CPU seconds, 3 peak RSS KiB).
bench_median_of() {
  bench_median $(awk -v c="${2:-1}" '{print $c}' "$bench_work/runs/$1")
}
bench_max_of() {
  awk -v c="${2:-1}" 'NR == 1 || $c > m {m = $c} END {print m}' "$bench_work/runs/$1"
}
bench_count_of() { wc -l < "$bench_work/runs/$1"; }

# bench_ratio A B: A / B with two decimals.
bench_ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (b == 0) print "inf"; else printf "%.2f", a / b}'; }

# bench_mib KIB: whole MiB.
bench_mib() { echo $(($1 / 1024)); }

# bench_xxhsum_halves DIR: the hashing baseline, `xxhsum -H2` on both cores: the tree's files,
# sorted by name, in two halves, one xxhsum process each, at once (progress lines and digests are
# discarded). `bench_run LABEL "${bench_xxhsum[@]}" DIR` times it as one command.
bench_xxhsum_halves() {
  local list
  list=$(mktemp)
  find "$1" -type f -print0 | sort -z > "$list"
  local count half
  count=$(tr -cd '\0' < "$list" | wc -c)
  half=$(((count + 1) / 2))
  head -z -n "$half" "$list" | xargs -0 -r xxhsum -H2 > /dev/null 2> "$list.err1" &
  local first=$! status=0
  tail -z -n +"$((half + 1))" "$list" | xargs -0 -r xxhsum -H2 > /dev/null 2> "$list.err2" ||
    status=1
  wait "$first" || status=1
  ((status == 0)) || cat "$list.err1" "$list.err2" >&2
  rm -f "$list" "$list.err1" "$list.err2"
  return "$status"
}
export -f bench_xxhsum_halves
bench_xxhsum=(bash -c 'bench_xxhsum_halves "$1"' bench_xxhsum)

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

# bench_server_cpu: the running nimbra-local's CPU seconds so far (user + system, from /proc).
bench_server_cpu() {
  awk -v hz="$(getconf CLK_TCK)" '{print ($14 + $15) / hz}' "/proc/$bench_server_pid/stat"
}

# bench_server_rss: the running nimbra-local's peak RSS so far (KiB, VmHWM).
bench_server_rss() {
  awk '/VmHWM/ {print $2}' "/proc/$bench_server_pid/status"
}

# bench_client_home DIR: a new, empty client home in DIR whose default profile is "bench".
bench_client_home() {
  export HOME=$1
  mkdir -p "$HOME/.veldra-mgmt"
  printf '[defaults]\nnimbra_profile_name = bench\n' > "$HOME/.veldra-mgmt/config"
}

# bench_project CLIENT: creates a project on the running nimbra-local and prints its id.
bench_project() {
  "$1" project create --project-name bench \
    --project-config-json '{"allowNonTemplatedAssets": "TRUE"}' --output json \
    > "$bench_work/project"
  local project
  project=$(sed -n 's/.*"projectId": "\(project-[0-9a-f]*\)".*/\1/p' "$bench_work/project" | head -n 1)
  [[ -n $project ]] || { cat "$bench_work/project" >&2; return 1; }
  echo "$project"
}

# bench_same_tree SOURCE COPY WHAT: ends the benchmark unless COPY has the same files and bytes.
bench_same_tree() {
  diff -r "$1" "$2" > "$bench_work/diff" 2>&1 || {
    echo "$3 differs from its source:" >&2
    head -n 20 "$bench_work/diff" >&2
    exit 1
  }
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
