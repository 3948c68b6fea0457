#!/usr/bin/env bash
# The manual pages render without a warning under groff and mandoc, name
# every command and option of their program's help, carry the version that
# the program prints, and `cmake --install` puts them beside the binaries.
#   manual_test.sh TARNWICK_BINARY TARNWICK_RECEIPT_BINARY BUILD_DIRECTORY
set -euo pipefail
tool=$1
receipt=$2
build=$3
docs=$(cd "$(dirname "$0")/../.." && pwd)/docs
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# check_page PROGRAM BINARY: the page docs/PROGRAM.1 against the binary.
check_page() {
  local program=$1 binary=$2 page=$docs/$1.1 warnings lint help words word version
  warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1) || fail "groff exited with status $?"
  [ -z "$warnings" ] || fail "groff warns about $program.1: $warnings"
  lint=$(mandoc -Tlint "$page" 2>&1) || fail "mandoc -Tlint exited with status $?"
  [ -z "$lint" ] || fail "mandoc warns about $program.1: $lint"

  # Every word of the help text that names a command or an option.
  help=$("$binary" --help) || fail "$program --help exited with status $?"
  words=$(grep -oE -- '(^|[ |[])(--[a-z-]+|-h)\b|^  [a-z]+ ' <<<"$help" | tr -d ' |[' | sort -u)
  [ -n "$words" ] || fail "no help text from $program"
  for word in $words; do
    grep -qF -- "${word//-/\\-}" "$page" || fail "$program.1 does not name $word"
  done

  # The page's header names the version that the program prints.
  version=$("$binary" --version) || fail "$program --version exited with status $?"
  [ "${version% *}" = "$program" ] || fail "$program --version names another program: $version"
  sed -n 1p "$page" | grep -qF "\"tarnwick ${version##* }\"" ||
    fail "the header of $program.1 does not name version ${version##* }"
}
check_page tarnwick "$tool"
check_page tarnwick-receipt "$receipt"

prefix=$(mktemp -d /tmp/tarnwick-install-XXXXXX)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
[ -x "$prefix/bin/tarnwick" ] || fail "cmake --install installs no bin/tarnwick"
[ -x "$prefix/bin/tarnwick-receipt" ] || fail "cmake --install installs no bin/tarnwick-receipt"
for page in tarnwick.1 tarnwick-receipt.1; do
  cmp -s "$docs/$page" "$prefix/share/man/man1/$page" ||
    fail "cmake --install installs no share/man/man1/$page"
done
for doc in receipts.md schemas/manifest.schema.json schemas/receipt.schema.json \
  schemas/reap-record.schema.json schemas/report.schema.json; do
  [ -f "$prefix/share/doc/tarnwick/$doc" ] || fail "cmake --install installs no share/doc/tarnwick/$doc"
done

echo "$((failures == 0 ? 1 : 0)) passed, $failures failed"
[ "$failures" -eq 0 ]
