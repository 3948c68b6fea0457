#!/usr/bin/env bash
# Builds tarnwick and runs it on a small demonstration tree that it creates
# in a temporary directory and removes afterwards.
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
mkdir -p "$tmp/session-1"
printf 'package bytes\n' >"$tmp/session-1/app.apk"

step() { printf '\n$ tarnwick %s\n' "$*"; }

step inspect "$tmp/session-1/app.apk"
"$tool" inspect "$tmp/session-1/app.apk"
step inspect "$tmp/session-1"
"$tool" inspect "$tmp/session-1"
