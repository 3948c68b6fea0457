#!/usr/bin/env bash
# Builds the device binaries (scripts/dist.sh) and tests each as it is
# shipped: the command-line tests (the device-shell ones of
# kernel_proof_test included) run against dist/tarnwick-MACHINE, an ARM
# binary through Debian's user-mode emulator named explicitly (no
# binfmt_misc registration needed), the x86_64 one directly; then
# scripts/trace_device.sh traces every command of it.
# usage: bash scripts/emulated_test.sh [MACHINE...]   (default: arm64 armv7 x86_64)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
ensure_packages qemu-user-static strace

declare -A emulators=([arm64]=qemu-aarch64-static [armv7]=qemu-arm-static [x86_64]="")
machines=("$@")
[ ${#machines[@]} -gt 0 ] || machines=(arm64 armv7 x86_64)
for machine in "${machines[@]}"; do
  [ -n "${emulators[$machine]+set}" ] || { echo "unknown machine: $machine" >&2; exit 64; }
done

bash scripts/dist.sh
cmake --preset default >/dev/null
cmake --build --preset default -j"$(nproc)" --target cli_test kernel_proof_test hidden_holders_test

for machine in "${machines[@]}"; do
  runner=
  [ -z "${emulators[$machine]}" ] || runner=$(command -v "${emulators[$machine]}")
  echo "command-line tests of dist/tarnwick-$machine${runner:+ under $runner}"
  TARNWICK_TEST_BINARY=$PWD/dist/tarnwick-$machine TARNWICK_TEST_RUNNER=$runner \
    ctest --preset default -R '^(cli_test|kernel_proof_test|hidden_holders_test)$' --output-on-failure
  bash scripts/trace_device.sh "$machine"
done
