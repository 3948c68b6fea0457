# shellcheck shell=bash
# Sourced by the other scripts: installs the Debian packages that the build,
# the tests and the demonstration need, when they are missing. The tests of
# the documentation validate with python3-jsonschema (importable only by
# /usr/bin/python3), lint the manual page with groff and mandoc, and use jq
# and strace; the device-shell tests run fuser (psmisc) beside the tool.
#
# Extra packages may name a foreign architecture ("libssl-dev:arm64"); the
# architecture is added to dpkg first. Such a package is Multi-Arch: same and
# must have the very version of its host counterpart, so the host package is
# installed in the same apt-get call: installing the foreign one alone could
# upgrade the host's behind the back of what is already built against it.
#
# host_changes collects what ensure_packages changed on this machine, one
# line each: a dpkg architecture added, a package installed or upgraded;
# print_host_changes prints it.
host_changes=()

ensure_packages() {
  local needed=(cmake g++ make rapidjson-dev libssl-dev libgtest-dev util-linux coreutils
    python3 python3-jsonschema groff-base mandoc jq strace psmisc "$@")
  local missing=() package
  for package in "${needed[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${missing[*]}; run as root to install them" >&2
    return 1
  fi
  local install=("${missing[@]}") architecture
  for package in "${missing[@]}"; do
    case "$package" in
      *:*)
        architecture=${package#*:}
        if ! dpkg --print-foreign-architectures | grep -qx "$architecture"; then
          dpkg --add-architecture "$architecture"
          host_changes+=("added the dpkg architecture $architecture")
        fi
        case " ${install[*]} " in
          *" ${package%%:*} "*) ;;
          *) install+=("${package%%:*}") ;;
        esac
        ;;
    esac
  done
  echo "installing: ${install[*]}"
  local before after change
  before=$(installed_versions)
  apt-get update -qq
  # Other builds on the same machine may hold the package lock for a while.
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    -o DPkg::Lock::Timeout=600 "${install[@]}"
  after=$(installed_versions)
  # A package whose version is new was installed, or upgraded from the
  # version it had before (a dependency such as the host's libssl3 too).
  while IFS= read -r change; do
    [ -n "$change" ] && host_changes+=("$change")
  done < <(awk 'NR == FNR { was[$1] = $2; next }
                !($1 in was) { print "installed " $1 " " $2; next }
                was[$1] != $2 { print "upgraded " $1 " from " was[$1] " to " $2 }' \
    <(echo "$before") <(echo "$after"))
}

# Every installed package with its architecture and version, one a line.
installed_versions() {
  dpkg-query -W -f='${db:Status-Abbrev} ${binary:Package} ${Version}\n' |
    awk '$1 == "ii" { print $2, $3 }'
}

print_host_changes() {
  if [ ${#host_changes[@]} -eq 0 ]; then
    echo "changes to this machine: none"
  else
    echo "changes to this machine:"
    printf '  %s\n' "${host_changes[@]}"
  fi
}
