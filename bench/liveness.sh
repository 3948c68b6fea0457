#!/bin/sh
# Builds the liveness benchmark (preset "bench") and runs it in a private PID
# namespace, beside fuser from psmisc, so that both see only the processes
# the benchmark starts itself.
set -eu
cd "$(dirname "$0")/.."
fuser=$(command -v fuser) || { echo "fuser (package psmisc) is required" >&2; exit 1; }
cmake --preset bench >/dev/null
cmake --build --preset bench -j2 --target liveness_bench >/dev/null
exec unshare --pid --fork --mount-proc build/bench/bench/liveness_bench "$fuser"
