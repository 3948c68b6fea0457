#!/usr/bin/env bash
# The manual page renders without a warning under groff and mandoc, names
# every command and option of the usage text, and `cmake --install` puts it
# beside the binary.
#   manual_test.sh TARNWICK_BINARY BUILD_DIRECTORY
set -euo pipefail
tool=$1
build=$2
page=$(cd "$(dirname "$0")/../.." && pwd)/docs/tarnwick.1
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1) || fail "groff exited with status $?"
[ -z "$warnings" ] || fail "groff warns: $warnings"
lint=$(mandoc -Tlint "$page" 2>&1) || fail "mandoc -Tlint exited with status $?"
[ -z "$lint" ] || fail "mandoc warns: $lint"

# Every word of the usage text that names a command or an option.
usage=$("$tool" 2>&1 >/dev/null || true)
words=$(grep -oE -- '--[a-z-]+|\b(inspect|scan|apply|reconcile)\b' <<<"$usage" | sort -u)
[ -n "$words" ] || fail "no usage text"
for word in $words; do
  grep -qF -- "${word//-/\\-}" "$page" || fail "the manual page does not name $word"
done

prefix=$(mktemp -d /tmp/tarnwick-install-XXXXXX)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
[ -x "$prefix/bin/tarnwick" ] || fail "cmake --install installs no bin/tarnwick"
cmp -s "$page" "$prefix/share/man/man1/tarnwick.1" ||
  fail "cmake --install installs no share/man/man1/tarnwick.1"
for doc in receipts.md schemas/manifest.schema.json schemas/receipt.schema.json \
  schemas/reap-record.schema.json schemas/report.schema.json; do
  [ -f "$prefix/share/doc/tarnwick/$doc" ] || fail "cmake --install installs no share/doc/tarnwick/$doc"
done

echo "$((failures == 0 ? 1 : 0)) passed, $failures failed"
[ "$failures" -eq 0 ]
