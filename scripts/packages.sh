# shellcheck shell=bash
# Sourced by the other scripts: installs the Debian packages that the build,
# the tests and the demonstration need, when they are missing. The tests of
# the documentation validate with python3-jsonschema (importable only by
# /usr/bin/python3), lint the manual page with groff and mandoc, and use jq
# and strace.
#
# Extra packages may name a foreign architecture ("libssl-dev:arm64"); the
# architecture is added to dpkg first. Such a package is Multi-Arch: same and
# must have the very version of its host counterpart, so the host package is
# installed in the same apt-get call: installing the foreign one alone could
# upgrade the host's behind the back of what is already built against it.
ensure_packages() {
  local needed=(cmake g++ make rapidjson-dev libssl-dev libgtest-dev util-linux coreutils
    python3 python3-jsonschema groff-base mandoc jq strace "$@")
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
        dpkg --print-foreign-architectures | grep -qx "$architecture" ||
          dpkg --add-architecture "$architecture"
        case " ${install[*]} " in
          *" ${package%%:*} "*) ;;
          *) install+=("${package%%:*}") ;;
        esac
        ;;
    esac
  done
  echo "installing: ${install[*]}"
  apt-get update -qq
  # Other builds on the same machine may hold the package lock for a while.
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    -o DPkg::Lock::Timeout=600 "${install[@]}"
}
