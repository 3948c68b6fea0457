#!/usr/bin/env bash
# Times `tarnwick inspect` of a page-cached 1 GiB file against
# `openssl dgst -sha256` of the same file, paired round by round, and reports
# the peak memory of the inspection. Target: ratio at most 0.9, peak under
# 8 MiB. Usage: bench/inspect.sh [ROUNDS]
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-5}
cmake --preset bench >/dev/null
cmake --build --preset bench -j"$(nproc)" --target tarnwick >/dev/null
tool=$PWD/build/bench/tarnwick

work=$(mktemp -d /tmp/tarnwick-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
file=$work/artifact
head -c 1073741824 /dev/urandom >"$file"
cat "$file" >/dev/null  # page-cache it

seconds() { # prints the elapsed seconds of the command
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null
  end=$(date +%s%N)
  echo "scale=3; ($end - $start) / 1000000000" | bc
}

best_tool=999 best_openssl=999
for ((i = 1; i <= rounds; i++)); do
  t=$(seconds "$tool" inspect "$file" --max-bytes 1073741824)
  o=$(seconds openssl dgst -sha256 "$file")
  printf 'round %d: tarnwick %ss  openssl %ss\n' "$i" "$t" "$o"
  (($(echo "$t < $best_tool" | bc))) && best_tool=$t
  (($(echo "$o < $best_openssl" | bc))) && best_openssl=$o
done
peak_kib=$(/usr/bin/time -f %M "$tool" inspect "$file" --max-bytes 1073741824 2>&1 >/dev/null)
digest_tool=$("$tool" inspect "$file" --max-bytes 1073741824 | sed 's/.*"sha256":"\([0-9a-f]*\)".*/\1/')
digest_openssl=$(openssl dgst -sha256 -r "$file" | cut -c1-64)
[ "$digest_tool" = "$digest_openssl" ] || { echo "digests differ" >&2; exit 1; }
printf 'best: tarnwick %ss  openssl %ss  ratio %s (target <= 0.9)\n' "$best_tool" "$best_openssl" \
  "$(echo "scale=3; $best_tool / $best_openssl" | bc)"
printf 'peak memory of inspect: %s KiB (target < 8192 KiB)\n' "$peak_kib"
