#!/usr/bin/env bash
# Builds tarnwick and tarnwick-receipt and runs them on a small demonstration
# tree that it creates in a temporary directory and removes afterwards:
# inspect, a scan without and with a manifest made from inspect's output, the
# apply that removes what the manifest retires, receipts written by
# tarnwick-receipt, and reconcile runs of the receipt root that keep what a
# running or interrupted operation still owns, reclaim what an ended one left
# and finish an interrupted removal.
set -euo pipefail
cd "$(dirname "$0")/.."

# A process on the machine whose descriptors or mappings cannot be read makes
# every liveness check answer "in use", and then nothing is removed. In a
# private PID namespace with its own /proc the tools see only the processes
# of this demonstration, among them the receipts' owners, so the whole
# demonstration runs there when it can.
if [ "${1:-}" != --in-namespace ]; then
  . scripts/packages.sh
  ensure_packages
  cmake --preset default >/dev/null
  cmake --build --preset default -j"$(nproc)" --target tarnwick tarnwick-receipt >/dev/null
  if unshare --pid --fork --mount-proc true 2>/dev/null; then
    exec unshare --pid --fork --mount-proc bash "$0" --in-namespace
  fi
  echo "tarnwick runs below without a private PID namespace (unshare needs root)."
else
  echo "tarnwick runs below in a private PID namespace (unshare --pid --fork --mount-proc)."
fi
tool=$PWD/build/default/tarnwick
writer=$PWD/build/default/tarnwick-receipt

demo=$(mktemp -d /tmp/tarnwick-demo-XXXXXX)
trap 'rm -rf "$demo"' EXIT
tmp=$demo/tmp
receipts=$demo/receipts
mkdir -p "$tmp/session-1"
printf 'package bytes\n' >"$tmp/session-1/app.apk"
printf 'left by someone else\n' >"$tmp/build.log"

step() {
  printf '\n$ tarnwick %s\n' "$*"
  local status=0
  "$tool" "$@" || status=$?
  printf '(exit status %d)\n' "$status"
}
# Runs tarnwick-receipt on the demonstration's roots, showing the command.
receipt() {
  printf '\n$ tarnwick-receipt %s\n' "$*" >&2
  "$writer" "$@" "${roots[@]}"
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

# The receipt writer at work. An operation, here a long-running process,
# uploads session-2/app.apk through tarnwick-receipt create, which records a
# receipt naming the operation as the artifact's owner. An earlier step pushed
# session-4/base.apk by other means; record gives it a receipt, and phase
# marks it as handed to the package manager.
mkdir "$tmp/session-2" "$tmp/session-3" "$tmp/session-4"
sleep 600 &
owner=$!
printf 'uploaded package\n' | receipt create "$tmp/session-2/app.apk" --owner "$owner"
printf 'pushed package\n' >"$tmp/session-4/base.apk"
recorded=$(receipt record "$tmp/session-4/base.apk" --owner "$owner")
printf '%s\n' "$recorded"
lease=$(printf '%s\n' "$recorded" | sed -e 's/^{"lease":"\([^"]*\)".*/\1/')
receipt phase "$lease" pm_active

# An exact removal of session-3/app.apk stopped after it had written its reap
# record and moved the artifact into the quarantine. tarnwick writes these
# itself; here they are made by hand, with the identity members that inspect
# prints.
printf 'half-removed package\n' >"$tmp/session-3/app.apk"
chmod 0600 "$tmp/session-3/app.apk"
identity() {
  "$tool" inspect "$1" | sed -e 's/^\[{//' -e 's/,"evidence":"","retired":false}\]$//'
}
(umask 077 && printf '%s\n' "{$(identity "$tmp/session-3/app.apk"),\"quarantine\":\"reap-Demo02.file\"}" \
  >"$receipts/reap-Demo02.json")
mv "$tmp/session-3/app.apk" "$receipts/reap-Demo02.file"

printf '\n$ ls -A receipts\n'
ls -A "$receipts"
for record in "$receipts"/lease-*.json; do
  printf '\n$ cat receipts/%s\n' "${record##*/}"
  cat "$record"
  echo
done

# The owner still runs: both receipted artifacts stay; the interrupted
# removal is finished.
step reconcile "${roots[@]}"

# The operation ends. What it uploaded is reclaimed; what it handed to the
# package manager stays until the package manager is done with it (or the
# device reboots).
kill "$owner"
wait "$owner" 2>/dev/null || true
step reconcile "${roots[@]}"
receipt phase "$lease" pm_finished
step reconcile "${roots[@]}"
printf '\n$ ls -A receipts %s/session-2 %s/session-4\n' "$tmp" "$tmp"
ls -A "$receipts" "$tmp/session-2" "$tmp/session-4"

# Everything that could be settled has been: the next run has nothing to do.
step reconcile "${roots[@]}"
