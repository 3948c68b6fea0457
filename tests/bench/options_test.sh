#!/usr/bin/env bash
# Which runs of bench/run.sh write docs/performance.md: only a full run, or
# any run asked to with --docs.
#   options_test.sh BENCH_OPTIONS_SCRIPT
set -euo pipefail
# shellcheck source=bench/options.sh
source "$1"
failures=0
while read -r expected arguments; do
  # shellcheck disable=SC2086 # the arguments are split on purpose
  bench_options $arguments
  if [ "$docs" != "$expected" ]; then
    echo "FAIL: bench/run.sh $arguments: docs=$docs, expected $expected" >&2
    failures=$((failures + 1))
  fi
done <<'CASES'
1
1 --full
0 --quick
0 --reduced
1 --quick --docs
1 --reduced --docs
CASES
exit $((failures > 0))
