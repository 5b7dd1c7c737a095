# shellcheck shell=bash
# Installs the Debian packages of scripts/packages.txt that are missing. Source this file, then call
# install_packages.

# Prints the packages of the list that are not installed.
install_missing_packages() {
  local list=$1 package
  sed 's/#.*//' "$list" | tr -s ' \t' '\n' | sed '/^$/d' | while read -r package; do
    if [[ $(dpkg-query -W -f='${Status}' "$package" 2>/dev/null) != "install ok installed" ]]; then
      echo "$package"
    fi
  done
}

# Installs whatever scripts/packages.txt lists and this machine lacks. Services that the packages
# bring are kept from starting: the project runs private servers of its own.
install_packages() {
  local list=${1:-$(dirname "${BASH_SOURCE[0]}")/../packages.txt}
  local -a missing sudo=()
  mapfile -t missing < <(install_missing_packages "$list")
  ((${#missing[@]})) || return 0
  echo "install: installing ${missing[*]}" >&2
  ((EUID == 0)) || sudo=(sudo)
  local policy=/usr/sbin/policy-rc.d made_policy=""
  if [[ ! -e $policy ]]; then
    printf '#!/bin/sh\n# Made by scripts/lib/install.sh while it installs.\nexit 101\n' |
      "${sudo[@]}" tee "$policy" >/dev/null
    "${sudo[@]}" chmod 0755 "$policy"
    made_policy=$policy
  fi
  local status=0
  "${sudo[@]}" apt-get update -q || status=$?
  if ((status == 0)); then
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
      "${missing[@]}" || status=$?
  fi
  [[ -z $made_policy ]] || "${sudo[@]}" rm -f "$made_policy"
  return "$status"
}
