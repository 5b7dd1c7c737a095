#!/usr/bin/env bash
# What an install enables at boot is disabled again, and only that: a unit that was enabled before
# stays so. Runs systemctl on a root folder of its own, as it does without a running systemd.
set -euo pipefail

source_dir=$1
# shellcheck source=../../scripts/lib/install.sh
source "$source_dir/scripts/lib/install.sh"

command -v systemctl >/dev/null || { echo "no systemctl here"; exit 77; }
root=$(mktemp -d "${TMPDIR:-/tmp}/brimor-install-test.XXXXXX")
trap 'rm -rf "$root"' EXIT

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

mkdir -p "$root/lib/systemd/system" "$root/etc/systemd/system"
unit() {
  printf '[Unit]\nDescription=%s\n[Service]\nExecStart=/bin/true\n[Install]\nWantedBy=multi-user.target\n%s\n' \
    "$1" "${2:-}" >"$root/lib/systemd/system/$1.service"
}
unit kept
unit listener 'Alias=listener-alias.service'
printf '[Socket]\nListenStream=9\n[Install]\nWantedBy=sockets.target\n' >"$root/lib/systemd/system/mapper.socket"
systemctl --root="$root" --quiet enable kept.service

before=$(install_boot_services "$root")
[[ $before == "unit kept.service" ]] || fail "before the install: $before"

# What a package's installation does to its units.
systemctl --root="$root" --quiet enable listener.service mapper.socket
[[ -L $root/etc/systemd/system/listener-alias.service ]] || fail "the alias was not made"
[[ $(install_boot_services "$root" | wc -l) == 3 ]] || fail "enabling made $(install_boot_services "$root")"

install_disable_new_services "$before" "$root" || fail "the new units are still enabled"
after=$(install_boot_services "$root")
[[ $after == "$before" ]] || fail "after the install: $after"
[[ ! -e $root/etc/systemd/system/listener-alias.service ]] || fail "the alias stayed"

# Nothing new: nothing is done, and the unit that was enabled before stays so.
install_disable_new_services "$before" "$root" || fail "a second pass failed"
[[ $(install_boot_services "$root") == "$before" ]] || fail "a second pass changed what starts"
