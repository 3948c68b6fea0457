#!/usr/bin/env bash
# Builds tarnwick and runs every test. With --sanitize, the same tests run in
# the AddressSanitizer and UndefinedBehaviorSanitizer build.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
ensure_packages

preset=default
[ "${1:-}" = --sanitize ] && preset=sanitize
jobs=$(nproc)
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j"$jobs"
ctest --preset "$preset" -j"$jobs"
