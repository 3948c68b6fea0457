#!/usr/bin/env bash
# Builds tarnwick and runs it on a small demonstration tree that it creates
# in a temporary directory and removes afterwards: inspect, a scan without and
# with a manifest made from inspect's output, the apply that removes what the
# manifest retires, and a reconcile of the receipt root that reclaims an
# orphaned artifact and finishes an interrupted removal.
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

# The receipt root as other runs leave it. A receipt writer created
# session-2/app.apk, a creation alias (a second link to it) and a receipt
# record; the operation that owned it, a short-lived process, has ended.
# An exact removal of session-3/app.apk stopped after it had written its reap
# record and moved the artifact into the quarantine.
[ -d "$receipts" ] || mkdir -m 0700 "$receipts"
mkdir "$tmp/session-2" "$tmp/session-3"
printf 'orphaned package\n' >"$tmp/session-2/app.apk"
printf 'half-removed package\n' >"$tmp/session-3/app.apk"
chmod 0600 "$tmp/session-2/app.apk" "$tmp/session-3/app.apk"

# The six identity members that inspect prints, without the manifest fields.
identity() {
  "$tool" inspect "$1" | sed -e 's/^\[{//' -e 's/,"evidence":"","retired":false}\]$//'
}
private() { (umask 077 && printf '%s\n' "$2" >"$receipts/$1"); }

sleep 1 &
owner=$!
start=$(cut -d' ' -f22 "/proc/$owner/stat")
wait "$owner"
boot=$(cat /proc/sys/kernel/random/boot_id)
private lease-demo01.json "{\"schema\":1,$(identity "$tmp/session-2/app.apk"),\"phase\":\"ready\",\"boot\":\"$boot\",\"reference\":\"\",\"pid\":$owner,\"start\":$start,\"kind\":0}"
ln "$tmp/session-2/app.apk" "$receipts/create-Demo01"

private reap-Demo02.json "{$(identity "$tmp/session-3/app.apk"),\"quarantine\":\"reap-Demo02.file\"}"
mv "$tmp/session-3/app.apk" "$receipts/reap-Demo02.file"

printf '\n$ ls -A receipts\n'
ls -A "$receipts"
for record in lease-demo01.json reap-Demo02.json; do
  printf '\n$ cat receipts/%s\n' "$record"
  cat "$receipts/$record"
done

step reconcile "${roots[@]}"
printf '\n$ ls -A receipts %s/session-2\n' "$tmp"
ls -A "$receipts" "$tmp/session-2"

# Everything that could be settled has been: the next run has nothing to do.
step reconcile "${roots[@]}"
