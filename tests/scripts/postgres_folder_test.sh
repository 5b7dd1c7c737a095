#!/usr/bin/env bash
# Where root keeps PostgreSQL's data for a state folder that the postgres user cannot enter, as in a
# checkout under root's home: somewhere that outlives a reboot, never under /tmp. A link to data
# that is gone fails the start, loudly, instead of making an empty database.
set -euo pipefail

source_dir=$1
# shellcheck source=../../scripts/lib/servers.sh
source "$source_dir/scripts/lib/servers.sh"

if ((EUID != 0)) || ! id postgres >/dev/null 2>&1; then
  echo "needs root and the postgres user"
  exit 77
fi

# A home folder like root's, which the postgres user cannot enter.
home=$(mktemp -d "${TMPDIR:-/tmp}/brimor-home.XXXXXX")
chmod 0700 "$home"
state=$home/checkout/var/servers
made=()
[[ -d $SERVERS_POSTGRES_HOME ]] || made_home=1
cleanup() {
  servers_stop "$state" discard >/dev/null 2>&1 || true
  rm -rf "$home"
  local folder
  for folder in "${made[@]}"; do rm -rf "$folder"; done
  [[ -z ${made_home:-} ]] || rmdir "$SERVERS_POSTGRES_HOME" 2>/dev/null || true
}
trap cleanup EXIT

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

# A new state folder: its data goes below SERVERS_POSTGRES_HOME, for postgres alone.
mkdir -p "$state"
folder=$(servers_postgres_folder "$state")
made+=("$folder")
[[ -L $state/postgres ]] || fail "no link for $state"
[[ $folder == "$SERVERS_POSTGRES_HOME"/* && $folder != /tmp/* ]] || fail "the data went to $folder"
[[ $(stat -c '%U %a' "$folder") == "postgres 700" ]] || fail "$folder is $(stat -c '%U %a' "$folder")"
runuser -u postgres -- test -w "$folder" || fail "postgres cannot write in $folder"
[[ $(cat "$folder/state-folder") == "$state" ]] || fail "$folder does not name its state folder"
# The next start finds the same folder.
[[ $(servers_postgres_folder "$state") == "$folder" ]] || fail "a second start moved the data"

# The link leads nowhere, as after a reboot that emptied where it led: the start fails and says so,
# before it starts any server.
rm -rf "$folder"
if said=$(servers_start "$state" 2>&1); then fail "a start with its data gone went on"; fi
[[ $said == *"$state/postgres leads to $folder, which is gone"* ]] || fail "the start said: $said"
[[ ! -e $folder && $(readlink "$state/postgres") == "$folder" ]] || fail "the start made $folder anew"
[[ ! -e $state/rabbitmq && ! -e $state/redis ]] || fail "the start launched servers"

# Data left under /tmp by an earlier start moves to where it lasts, while PostgreSQL is stopped.
old=$(mktemp -d /tmp/brimor-postgres.XXXXXX)
made+=("$old")
mkdir "$old/data"
echo 15 >"$old/data/PG_VERSION"
chown -R postgres: "$old"
ln -sfn "$old" "$state/postgres"
folder=$(servers_postgres_folder "$state")
made+=("$folder")
[[ $folder == "$SERVERS_POSTGRES_HOME"/* ]] || fail "the data moved to $folder"
[[ $(readlink "$state/postgres") == "$folder" && ! -e $old ]] || fail "the link or $old stayed"
[[ $(cat "$folder/data/PG_VERSION") == 15 && $(stat -c %U "$folder/data") == postgres ]] ||
  fail "the data did not move whole"
