#!/usr/bin/env bash
# Sets everything up and runs the main job end to end: a loopback Nimbra (nimbra-local) in a
# throw-away directory, a project, and an asset created from a small sample tree, shown as a new
# user sees it. The real home directory and settings stay untouched.
#
#   scripts/demo.sh                 set up, build the three programs it runs (release) and run
#   DEMO_BUILD_DIR=build-test DEMO_SKIP_SETUP=1 scripts/demo.sh
#                                   run against an existing build without setting up
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${DEMO_BUILD_DIR:-build}
[[ ${DEMO_SKIP_SETUP:-0} == 1 ]] || scripts/setup.sh demo
bin="$PWD/$build_dir/src/veldra-mgmt"
server_bin="$PWD/$build_dir/src/nimbra-local"

work=$(mktemp -d)
server_pid=
cleanup() {
  if [[ -n $server_pid ]] && kill -0 "$server_pid" 2>/dev/null; then
    kill "$server_pid" && wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
export HOME="$work/home"
mkdir -p "$HOME"
unset VELDRA_MGMT_CONFIG_FILE_PATH NIMBRA_PROFILE
export VELDRA_MGMT_OPT_OUT=true  # a demo sends no usage telemetry

step() { printf '\n\033[1m$ %s\033[0m\n' "$*"; }

# --- The platform: nimbra-local on a free loopback port, its administrator profile "local" ---
step "nimbra-local serve --data-dir $work/data --listen 127.0.0.1:0 --write-profile local"
"$server_bin" serve --data-dir "$work/data" --listen 127.0.0.1:0 --write-profile local \
  >"$work/server.out" 2>"$work/server.log" &
server_pid=$!
for _ in $(seq 1 100); do
  grep -q "listening on" "$work/server.out" 2>/dev/null && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.log" >&2; exit 1; }
  sleep 0.1
done
head -n 1 "$work/server.out"

# --- The client: the profile to use, a project, an asset ---
step veldra-mgmt config set defaults.nimbra_profile_name local
"$bin" config set defaults.nimbra_profile_name local

step "veldra-mgmt project create --project-name Demo --project-config-json '{\"allowNonTemplatedAssets\": \"TRUE\"}'"
"$bin" project create --project-name Demo \
  --project-config-json '{"allowNonTemplatedAssets": "TRUE"}'
project_id=$("$bin" project list --output json | sed -n 's/.*"projectId": "\(project-[0-9a-f]*\)".*/\1/p' | head -n 1)
"$bin" config set defaults.project_id "$project_id"

# A small sample tree: a few text files, a binary file, a nested folder, a thumbnail.
sample="$work/sample"
mkdir -p "$sample/shots/day1" "$sample/notes"
printf 'Survey of the north site.\n' >"$sample/README.txt"
printf 'time,depth\n0,1.5\n1,1.7\n' >"$sample/shots/day1/depths.csv"
head -c 300000 /dev/urandom >"$sample/shots/day1/scan.bin"
printf 'Calm weather.\n' >"$sample/notes/day1.txt"
printf '\x89PNG\r\n\x1a\nsample-thumbnail' >"$work/thumbnail.png"

step "find sample -type f"
(cd "$work" && find sample -type f | sort)

step "veldra-mgmt asset create --asset-name 'North survey' --directory sample --thumbnail-file thumbnail.png --asset-metadata-json ... --yes"
"$bin" asset create --asset-name "North survey" --directory "$sample" \
  --thumbnail-file "$work/thumbnail.png" \
  --asset-metadata-json '{"metadataVersion": "2024-06-18", "description": "North site survey",
    "metadataAttributes": [{"name": "site", "source": "user", "type": "string", "value": "north"}]}' \
  --yes

step "veldra-mgmt asset create --asset-name 'North survey (copy)' --directory sample --output json"
echo "(the same content again: nothing new to upload, JSON lines for scripts)"
"$bin" asset create --asset-name "North survey (copy)" --directory "$sample" --output json

step "veldra-mgmt asset create --asset-name 'North survey' --directory sample   (the name is taken)"
"$bin" asset create --asset-name "North survey" --directory "$sample" --yes \
  || echo "(exit status $?)"

# --- Reading the asset back: list it, download it into a new directory, compare the trees ---
step veldra-mgmt asset list
"$bin" asset list
asset_id=$("$bin" asset list --output json \
  | sed -n 's/.*"assetId": "\([^"]*\)", [^}]*"assetName": "North survey".*/\1/p' | head -n 1)
asset_id=${asset_id:-$("$bin" asset list --output json | sed -n 's/.*"assetId": "\([^"]*\)".*/\1/p' | head -n 1)}

step "veldra-mgmt asset file list --asset-id $asset_id"
"$bin" asset file list --asset-id "$asset_id"

restored="$work/restored"
mkdir -p "$restored"
step "veldra-mgmt asset download --asset-id $asset_id --destination restored"
"$bin" asset download --asset-id "$asset_id" --destination "$restored"

step "diff -r sample restored   (every file, byte for byte)"
diff -r "$sample" "$restored" && echo "The two trees are identical."
step "modification times (source, then restored)"
(cd "$sample" && find . -type f | sort | xargs stat -c '%y  %n')
(cd "$restored" && find . -type f | sort | xargs stat -c '%y  %n')

step "veldra-mgmt asset download --asset-id $asset_id --destination restored --retry"
echo "(everything is already there: nothing is transferred again)"
"$bin" asset download --asset-id "$asset_id" --destination "$restored" --retry

# --- A second version: one file changed, one added, one removed ---
version1="$work/version1"
cp -a "$sample" "$version1"
printf 'Survey of the north site, second pass.\n' >"$sample/README.txt"
printf 'Wind from the west.\n' >"$sample/notes/day2.txt"
rm "$sample/notes/day1.txt"

step "veldra-mgmt asset diff --asset-id $asset_id --directory sample --remove-file notes/day1.txt"
echo "(what an update would change; nothing is written)"
"$bin" asset diff --asset-id "$asset_id" --directory "$sample" --remove-file notes/day1.txt

step "veldra-mgmt asset update --asset-id $asset_id --directory sample --remove-file notes/day1.txt --comment 'Second pass' --yes"
"$bin" asset update --asset-id "$asset_id" --directory "$sample" \
  --remove-file notes/day1.txt --comment "Second pass" --yes

step "veldra-mgmt asset get --asset-id $asset_id   (two versions now)"
"$bin" asset get --asset-id "$asset_id"

for version in 1 2; do
  into="$work/restored-v$version"
  mkdir -p "$into"
  step "veldra-mgmt asset download --asset-id $asset_id --version-id $asset_id-version-$version --destination restored-v$version"
  "$bin" asset download --asset-id "$asset_id" --version-id "$asset_id-version-$version" \
    --destination "$into" --yes
done
step "diff -r version1 restored-v1 && diff -r sample restored-v2"
diff -r "$version1" "$work/restored-v1" \
  && diff -r "$sample" "$work/restored-v2" \
  && echo "Each version is the tree it was made from."

step "stopping nimbra-local"
kill "$server_pid" && wait "$server_pid" 2>/dev/null || true
server_pid=
echo "done"
