# shellcheck shell=bash
# Installs the Debian packages of package lists that this machine lacks. Source this file, then:
#
#   install_packages [LIST...]    scripts/packages.txt unless lists are named
#
# scripts/packages.txt holds what building and running Brimor needs, scripts/test-packages.txt what
# only the tests and the measurements add (the mail, chat and SSH servers among them).

# Prints the packages of the lists that are not installed.
install_missing_packages() {
  local package
  sed 's/#.*//' "$@" | tr -s ' \t' '\n' | sed '/^$/d' | sort -u | while read -r package; do
    if [[ $(dpkg-query -W -f='${Status}' "$package" 2>/dev/null) != "install ok installed" ]]; then
      echo "$package"
    fi
  done
}

# Prints what starts at boot below the root folder ROOT (/ unless given), one a line, sorted: "unit
# NAME" for each systemd unit that a target wants or requires, "script NAME" for each init script
# that runlevels 2 to 5 start.
install_boot_services() {
  local root=${1:-} link
  {
    for link in "$root"/etc/systemd/system/*.wants/* "$root"/etc/systemd/system/*.requires/*; do
      if [[ -L $link ]]; then echo "unit ${link##*/}"; fi
    done
    # Each start link is named S, two digits of order, and the script's name.
    for link in "$root"/etc/rc[2345].d/S[0-9][0-9]*; do
      if [[ -L $link ]]; then echo "script ${link##*/S[0-9][0-9]}"; fi
    done
  } | sort -u
}

# Stops from starting at boot what install_boot_services lists below ROOT now but did not in
# BEFORE, its earlier output: what an install enabled. systemctl does so whether or not systemd
# runs, and with the unit it also stops the init script of the same name; update-rc.d stops an
# init script that has no unit. A disabled service stays so through the package's upgrades.
install_disable_new_services() {
  local before=$1 root=${2:-} kind name
  local -a units=() scripts=() sudo=()
  ((EUID == 0)) || sudo=(sudo)
  while read -r kind name; do
    case $kind in
    unit) units+=("$name") ;;
    script) scripts+=("$name") ;;
    esac
  done < <(comm -13 <(printf '%s\n' "$before" | sed '/^$/d' | sort -u) <(install_boot_services "$root"))
  ((${#units[@]} + ${#scripts[@]})) || return 0
  echo "install: keeping from starting at boot what the install enabled: ${units[*]} ${scripts[*]}" >&2
  local said
  if ((${#units[@]})); then
    if command -v systemctl >/dev/null; then
      said=$("${sudo[@]}" systemctl ${root:+"--root=$root"} --quiet disable "${units[@]}" 2>&1) ||
        echo "$said" >&2
    else
      # Without systemd the packages still make the links, which only systemd would follow.
      for name in "${units[@]}"; do
        said=$("${sudo[@]}" deb-systemd-helper disable "$name" 2>&1) || echo "$said" >&2
      done
    fi
  fi
  for name in "${scripts[@]}"; do
    compgen -G "$root/etc/rc[2345].d/S[0-9][0-9]$name" >/dev/null || continue
    if [[ -n $root ]]; then
      echo "install: warning: the init script $name stays enabled below $root" >&2
    else
      said=$("${sudo[@]}" update-rc.d "$name" disable 2>&1) || echo "$said" >&2
    fi
  done
  local left
  left=$(comm -13 <(printf '%s\n' "$before" | sed '/^$/d' | sort -u) <(install_boot_services "$root"))
  if [[ -n $left ]]; then
    echo "install: warning: these still start at boot: $(tr '\n' ' ' <<<"$left")" >&2
    return 1
  fi
}

# Installs whatever the lists name and this machine lacks. Services that the packages bring are kept
# from starting now and, unless they were enabled before, at boot: the project runs private
# servers of its own, and the tests start theirs on loopback.
install_packages() {
  local -a lists=("$@") missing sudo=()
  ((${#lists[@]})) || lists=("$(dirname "${BASH_SOURCE[0]}")/../packages.txt")
  mapfile -t missing < <(install_missing_packages "${lists[@]}")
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
  local status=0 before
  before=$(install_boot_services)
  "${sudo[@]}" apt-get update -q || status=$?
  if ((status == 0)); then
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
      "${missing[@]}" || status=$?
  fi
  install_disable_new_services "$before" || ((status)) || status=1
  [[ -z $made_policy ]] || "${sudo[@]}" rm -f "$made_policy"
  return "$status"
}
