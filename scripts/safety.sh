#!/usr/bin/env bash
# Proof of the tool's safety promises, rerun by anyone (as root):
#
#   bash scripts/safety.sh --quick   # the bounded form continuous integration runs
#   bash scripts/safety.sh           # every system call, 300 race rounds
#
# Builds tarnwick (preset default) and runs scripts/safety/safety.py inside
# a private PID namespace with its own /proc, so that the tool's liveness
# scans see only the processes the driver starts: the crash sweep (SIGKILL at
# each system call of apply and reconcile, with power-loss emulation), the
# interleavings, the injected I/O faults, the hostile race rounds and the
# planted-fault variants. Every further argument goes to the driver (see
# --help there). The last line is "N passed, M failed".
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
ensure_packages strace python3 patch

cmake --preset default >/dev/null
cmake --build --preset default -j2 --target tarnwick tarnwick-receipt >/dev/null
exec unshare --pid --fork --mount-proc /usr/bin/python3 scripts/safety/safety.py \
  --tool build/default/tarnwick "$@"
