#!/usr/bin/env bash
# An Android-like device shell on this machine, to try tarnwick as the shell
# user of a user build runs it (as root, which it needs to set up):
#
#   bash scripts/device_shell.sh [--push FILE]... [--make NAME]... [--hold NAME]... [-- COMMAND...]
#
# A private PID and mount namespace whose root holds this machine's /usr,
# /etc and /dev and a /data of its own on a tmpfs, as on a device: /data
# mode 0771 of uid 1000 (others may search it, not list it), /data/local
# 0751, /data/local/tmp owned by the shell user (uid 2000) with mode 0771.
# /proc is mounted hidepid=2,gid=3009 (where the kernel refuses those
# options this says so and mounts the plain /proc), and a process of uid
# 1000 runs. --push copies FILE into /data/local/tmp, --make creates
# /data/local/tmp/NAME with 64 KiB, both as the shell user's files; --hold
# starts a process of uid 1000 that holds /data/local/tmp/NAME open. COMMAND
# (default: an interactive sh) then runs in /data/local/tmp as uid 2000
# with the supplementary group 3009; its exit status is the script's.
# Everything vanishes with the namespace.
set -euo pipefail

if [ "${TARNWICK_DEVICE_SHELL:-}" != inside ]; then
  [ "$(id -u)" = 0 ] || { echo "device_shell.sh must run as root" >&2; exit 64; }
  TARNWICK_DEVICE_SHELL=inside exec unshare --pid --fork --mount --propagation private \
    bash "$0" "$@"
fi

shell_user=2000
readproc=3009
system_user=1000
pushes=()
makes=()
holds=()
while [ $# -gt 0 ]; do
  case $1 in
    --push) pushes+=("$2"); shift 2 ;;
    --make) makes+=("$2"); shift 2 ;;
    --hold) holds+=("$2"); shift 2 ;;
    --) shift; break ;;
    *) echo "usage: device_shell.sh [--push FILE]... [--make NAME]... [--hold NAME]... [-- COMMAND...]" >&2
       exit 64 ;;
  esac
done
[ $# -gt 0 ] || set -- sh

root=$(mktemp -d /tmp/tarnwick-device-XXXXXX)
helpers=()
# shellcheck disable=SC2317  # run by the trap
finish() {
  for pid in "${helpers[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  umount -R -l "$root" 2>/dev/null || true
  rmdir "$root"
}
trap finish EXIT

mount -t tmpfs -o mode=0755 device "$root"
mkdir "$root/usr" "$root/etc" "$root/dev" "$root/proc" "$root/tmp" "$root/data"
for link in bin lib lib32 lib64 sbin; do
  [ -L "/$link" ] && ln -s "$(readlink "/$link")" "$root/$link"
done
for tree in usr etc dev; do mount --rbind "/$tree" "$root/$tree"; done
chmod 1777 "$root/tmp"
mkdir -p "$root/data/local/tmp"
chown "$system_user:$system_user" "$root/data" && chmod 0771 "$root/data"
chmod 0751 "$root/data/local"
chown "$shell_user:$shell_user" "$root/data/local/tmp" && chmod 0771 "$root/data/local/tmp"
if ! mount -t proc -o hidepid=2,gid=$readproc proc "$root/proc" 2>/dev/null; then
  echo "note: the kernel refuses /proc with hidepid=2,gid=$readproc here; using the plain /proc" >&2
  mount -t proc proc "$root/proc"
fi

for file in "${pushes[@]}"; do
  install -o "$shell_user" -g "$shell_user" -m 0644 "$file" "$root/data/local/tmp/"
done
for name in "${makes[@]}"; do
  mkdir -p "$(dirname "$root/data/local/tmp/$name")"
  head -c 65536 /dev/urandom > "$root/data/local/tmp/$name"
  chown -R "$shell_user:$shell_user" "$root/data/local/tmp/${name%%/*}"
  chmod 0644 "$root/data/local/tmp/$name"
done

as() {  # uid groups command...
  local uid=$1 groups=$2
  shift 2
  chroot "$root" setpriv --reuid="$uid" --regid="$uid" "$groups" -- "$@"
}
as "$system_user" --clear-groups sleep 100000 &
helpers+=($!)
for name in "${holds[@]}"; do
  # shellcheck disable=SC2016  # expanded by the inner shell
  as "$system_user" --clear-groups sh -c 'exec 3<"/data/local/tmp/$1" && exec sleep 100000' sh \
    "$name" &
  helpers+=($!)
done
sleep 0.2

status=0
as "$shell_user" --groups=$readproc sh -c 'cd /data/local/tmp && exec "$@"' sh "$@" || status=$?
exit "$status"
