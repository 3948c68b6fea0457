#!/bin/sh
# Counts the system calls of one successful removal of a small file, inside a
# private PID namespace so that the liveness scans see only this process.
# Expected: one mount-table read, one inspection of the artifact, two
# /proc listings (the two liveness scans), and four flushes of the receipt
# root plus one of the record, one of the artifact's parent directory and one
# of the receipt root's parent, since this removal creates the receipt root.
set -eu
cd "$(dirname "$0")/.."
command -v strace >/dev/null || { echo "strace is required" >&2; exit 1; }
cmake --preset bench >/dev/null
cmake --build --preset bench -j2 --target removal_bench >/dev/null
trace=$(mktemp /tmp/tarnwick-removal-trace-XXXXXX)
trap 'rm -f "$trace"' EXIT
unshare --pid --fork --mount-proc strace -f -o "$trace" build/bench/bench/removal_bench
removal=$(sed -n '/write(-1, "begin"/,/write(-1, "end"/p' "$trace")
count() { printf '%s\n' "$removal" | grep -c "$1" || true; }
printf 'system calls in the removal: %s\n' "$(printf '%s\n' "$removal" | grep -vc 'write(-1')"
printf 'mount-table opens:           %s\n' "$(count 'mountinfo')"
printf 'opens of the artifact:       %s\n' "$(count 'openat(.*"artifact.apk", O_RDONLY')"
printf 'liveness scans (/proc):      %s\n' "$(count 'openat(.*"/proc", O_RDONLY')"
printf 'fsync calls:                 %s\n' "$(count '^[0-9]* *fsync(')"
printf '\nby call:\n'
printf '%s\n' "$removal" | grep -v 'write(-1' | sed -E 's/^[0-9]+ +//; s/\(.*//' | sort | uniq -c |
  sort -rn
