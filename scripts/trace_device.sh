#!/usr/bin/env bash
# Shows what a device binary from dist/ touches on its own: every command runs
# under `strace -f -e trace=%file` (an ARM binary through its emulator, named
# explicitly, so no binfmt_misc registration is needed), in a private PID
# namespace whose /tmp is an empty read-only file system, on a tree outside
# /tmp. Fails when a command opens anything under /etc, /usr, /lib or /tmp,
# names a shared library, starts another program, reads its own stat line
# (an emulator makes that one up) or ends with another status than expected.
# usage: bash scripts/trace_device.sh [arm64|armv7|x86_64]   (default arm64)
# With KEEP_TRACE=1 the traces are kept under /var/tmp/tarnwick-trace-*.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
ensure_packages qemu-user-static strace

machine=${1:-arm64}
declare -A emulators=([arm64]=qemu-aarch64-static [armv7]=qemu-arm-static [x86_64]="")
[ -n "${emulators[$machine]+set}" ] || { echo "unknown machine: $machine" >&2; exit 64; }
built=$PWD/dist/tarnwick-$machine
[ -x "$built" ] || { echo "$built is missing: run bash scripts/dist.sh" >&2; exit 1; }

# Everything the traced runs use lives outside /tmp, which they cannot see,
# and outside the checkout, which may itself be under /tmp.
work=$(mktemp -d /var/tmp/tarnwick-trace-XXXXXX)
trap '[ -n "${KEEP_TRACE:-}" ] || rm -rf "$work"' EXIT
binary=$work/tarnwick-$machine
cp "$built" "$binary"
run=("$binary")
[ -n "${emulators[$machine]}" ] && run=("$(command -v "${emulators[$machine]}")" "$binary")

managed=$work/managed
receipts=$work/receipts
mkdir -p "$managed/session-1"
printf 'package bytes\n' >"$managed/session-1/app.apk"
mkdir -m 0700 "$receipts"

# Runs the tool once under strace in the namespace; the trace goes to
# $work/NAME.trace and standard output to $work/NAME.out.
traced() {
  local name=$1 expected=$2 status=0
  shift 2
  unshare --pid --fork --mount-proc sh -c \
    'mount -t tmpfs -o ro,size=4k none /tmp && exec "$@"' sh \
    strace -f -qq -e trace=%file -o "$work/$name.trace" "${run[@]}" "$@" \
    >"$work/$name.out" 2>"$work/$name.err" || status=$?
  if [ "$status" -ne "$expected" ]; then
    echo "$name: exit status $status, expected $expected" >&2
    cat "$work/$name.err" >&2
    exit 1
  fi
  check "$name"
}

# Checks one trace. An emulator starts by reading its own executable and
# memory map, loading the tool's binary and resolving the binary's path, which
# it reads last; before the tool's first path it looks once for a guest
# library prefix under /etc/qemu-binfmt (there is none). Those calls are the
# emulator's; everything else is the tool's. (The C library's start-up in a
# static binary reads the "/proc/self/exe" link; an emulator answers that
# for its guest without a system call, naming the guest binary, while the
# same link seen from outside names the emulator.)
check() {
  local name=$1 trace=$work/$1.trace tool
  if [ -n "${emulators[$machine]}" ]; then
    grep -qF "readlink(\"$binary\"" "$trace" || {
      echo "$name: the emulator's start-up is not in the trace" >&2
      exit 1
    }
    sed -i -e "1,\\#readlink(\"$binary\"#d" -e '\#^[0-9]* *access("/etc/qemu-binfmt/[^"]*", F_OK)#d' "$trace"
  else
    sed -i '1{/execve(/d}' "$trace"
  fi
  tool=$(awk 'NR == 1 { print $1 }' "$trace")
  local bad
  bad=$(grep -E '"/(etc|usr|lib|lib64|tmp)(/|")|\.so[".]|execve\(|"/proc/(self|'"$tool"')/stat"|, "'"$tool"'/stat"' "$trace" || true)
  # The tool reaches a path by opening "/" and then each component relative
  # to the directory before: the first one must not lead there either.
  bad+=$(awk '
    /openat\(AT_FDCWD, "\/", / { root = $NF; next }
    root != "" && index($0, "(" root ", \"") {
      name = $0; sub(/^[^"]*"/, "", name); sub(/".*/, "", name)
      if (name ~ /^(etc|usr|lib|lib64|tmp)$/) print
      root = ""
    }' "$trace")
  if [ -n "$bad" ]; then
    echo "$name: the tool must not make these calls:" >&2
    echo "$bad" >&2
    exit 1
  fi
  # The absolute paths that the tool names first in a call.
  printf '%-18s %3d file calls; absolute paths: %s\n' "$name" "$(grep -c '(' "$trace")" \
    "$(sed -nE 's#^[0-9]+ +[a-z0-9_]+\(([A-Z_]+, |[0-9]+, )?"(/[^"]*)".*#\2#p' "$trace" |
      sed -E "s#^$work/#TREE/#; s#^/proc/[0-9]+/#/proc/PID/#" | sort -u | tr '\n' ' ')"
}

# The identity members that inspect prints, for a hand-made receipt record.
identity() {
  "${run[@]}" inspect "$1" | sed -e 's/^\[{//' -e 's/,"evidence":"","retired":false}\]$//'
}
retired() {
  sed -e 's/"evidence":""/"evidence":"session 1 finished"/' \
    -e 's/"retired":false/"retired":true/' "$work/$1.out"
}

echo "tarnwick-$machine${emulators[$machine]:+ under ${emulators[$machine]}}:"
roots=(--tmp-root "$managed" --receipt-root "$receipts")
traced usage 64
traced inspect-file 0 inspect "$managed/session-1/app.apk"
traced inspect-directory 0 inspect "$managed/session-1"
(umask 077 && printf '[%s,%s]\n' "$(retired inspect-file | tr -d '[]')" \
  "$(retired inspect-directory | tr -d '[]')" >"$work/manifest.json")
traced scan 0 scan "${roots[@]}"
traced scan-manifest 0 scan "$work/manifest.json" "${roots[@]}"
traced apply 0 apply "$work/manifest.json" "${roots[@]}"
[ ! -e "$managed/session-1" ] || { echo "apply left $managed/session-1" >&2; exit 1; }

# A receipt whose owner (a process id that no process can have) is gone.
mkdir "$managed/session-2"
(umask 077 && printf 'orphaned package\n' >"$managed/session-2/app.apk")
boot=$(cat /proc/sys/kernel/random/boot_id)
(umask 077 && printf '{"schema":1,%s,"phase":"ready","boot":"%s","reference":"","pid":2147483647,"start":0,"kind":0}\n' \
  "$(identity "$managed/session-2/app.apk")" "$boot" >"$receipts/lease-trace1.json")
traced reconcile 0 reconcile "${roots[@]}"
[ ! -e "$managed/session-2/app.apk" ] || { echo "reconcile left the orphaned artifact" >&2; exit 1; }
traced reconcile-again 0 reconcile "${roots[@]}"
echo "tarnwick-$machine: no file under /etc, /usr, /lib or /tmp, no shared library, no other program, no own stat line"
