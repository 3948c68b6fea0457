#!/usr/bin/env bash
# Builds the device binaries into dist/: each program below for every device
# machine, statically linked against glibc and libcrypto.a and stripped, as
# dist/PROGRAM-MACHINE, with their digests in dist/SHA256SUMS. Installs
# Debian's cross compilers and the target libraries when they are missing,
# which adds the arm64 and armhf architectures to dpkg and may upgrade the
# host's libssl-dev and libssl3 to the version of the foreign ones; what it
# changed on this machine is printed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh

# The programs that go onto a device: the CMake targets of that name.
programs=(tarnwick tarnwick-receipt)

# Device machine, its build preset (dist-MACHINE) and what `file` says of it.
machines=(arm64 armv7 x86_64)
declare -A described=(
  [arm64]='ARM aarch64'
  [armv7]='ARM, EABI5'
  [x86_64]='x86-64'
)

ensure_packages g++-aarch64-linux-gnu g++-arm-linux-gnueabihf \
  libssl-dev:arm64 libssl-dev:armhf file

jobs=$(nproc)
rm -rf dist
mkdir dist
built=()
for machine in "${machines[@]}"; do
  cmake --preset "dist-$machine" >/dev/null
  # Link warnings are errors in these presets (--fatal-warnings).
  cmake --build --preset "dist-$machine" -j"$jobs" --target "${programs[@]}"
  for program in "${programs[@]}"; do
    binary=dist/$program-$machine
    cp "build/dist-$machine/$program" "$binary"
    built+=("${binary#dist/}")
    description=$(file -b "$binary")
    case "$description" in
      *"${described[$machine]}"*"statically linked"*stripped*) ;;
      *)
        echo "$binary is not a static, stripped binary for $machine: $description" >&2
        exit 1
        ;;
    esac
  done
done

(cd dist && sha256sum -- "${built[@]}" >SHA256SUMS && sha256sum -c --quiet SHA256SUMS)
echo "dist/:"
(cd dist && file -- * && cat SHA256SUMS)
print_host_changes
