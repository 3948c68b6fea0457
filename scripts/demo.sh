#!/usr/bin/env bash
# Builds tarnwick and runs it on a small demonstration tree that it creates
# in a temporary directory and removes afterwards: inspect, a scan without and
# with a manifest made from inspect's output, and the apply that removes what
# the manifest retires.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
ensure_packages

cmake --preset default >/dev/null
cmake --build --preset default -j"$(nproc)" --target tarnwick >/dev/null
tool=$PWD/build/default/tarnwick

demo=$(mktemp -d /tmp/tarnwick-demo-XXXXXX)
trap 'rm -rf "$demo"' EXIT
tmp=$demo/tmp
receipts=$demo/receipts
mkdir -p "$tmp/session-1"
printf 'package bytes\n' >"$tmp/session-1/app.apk"
printf 'left by someone else\n' >"$tmp/build.log"

# A process on the machine whose descriptors or mappings cannot be read makes
# every liveness check answer "in use", and then nothing is removed. In a
# private PID namespace with its own /proc the tool sees only itself.
run=("$tool")
if unshare --pid --fork --mount-proc true 2>/dev/null; then
  run=(unshare --pid --fork --mount-proc "$tool")
  echo "tarnwick runs below in a private PID namespace (unshare --pid --fork --mount-proc)."
else
  echo "tarnwick runs below without a private PID namespace (unshare needs root)."
fi

step() {
  printf '\n$ tarnwick %s\n' "$*"
  local status=0
  "${run[@]}" "$@" || status=$?
  printf '(exit status %d)\n' "$status"
}
roots=(--tmp-root "$tmp" --receipt-root "$receipts")

step inspect "$tmp/session-1/app.apk"
step inspect "$tmp/session-1"

# Without a manifest nothing is proven to be ours.
step scan "${roots[@]}"

# inspect prints a one-entry manifest; retiring an entry means setting
# "retired" to true and writing down the evidence of ownership.
retire() {
  "$tool" inspect "$1" |
    sed -e 's/^\[//' -e 's/\]$//' \
      -e 's/"evidence":""/"evidence":"session 1 finished; its package is installed"/' \
      -e 's/"retired":false/"retired":true/'
}
manifest=$demo/manifest.json
printf '[%s,%s]\n' "$(retire "$tmp/session-1/app.apk")" "$(retire "$tmp/session-1")" >"$manifest"
printf '\n$ cat manifest.json\n'
cat "$manifest"

step scan "$manifest" "${roots[@]}"
step apply "$manifest" "${roots[@]}"
printf '\n$ ls -A %s\n' "$tmp"
ls -A "$tmp"
