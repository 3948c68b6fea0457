#!/usr/bin/env bash
# The targets table and the crossings that bench/summarize.sh prints, from
# a results directory written here.
#   figures_test.sh BENCH_FIGURES_SCRIPT
set -euo pipefail
# shellcheck source=bench/figures.sh
source "$1"
results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT
failures=0
expect() { # name, expected text, actual text
  if [ "$2" != "$3" ]; then
    printf 'FAIL: %s\n--- expected\n%s\n--- actual\n%s\n' "$1" "$2" "$3" >&2
    failures=$((failures + 1))
  fi
}

# The 64-file loop overtakes apply between +0 and +200 and falls behind
# again before +1000; the 1024-file apply ran at +0 only, as in a reduced run.
# The receipts' unlinks were measured on one file system only: the other
# reconcile case has no floor row.
tab=$'\t'
sed "s/ *| */$tab/g" >"$results/results.tsv" <<'ROWS'
group | case | command | median_ms | min_ms | max_ms | runs
apply | 64+0 | tarnwick | 100 | 90 | 110 | 3
apply | 64+0 | shell loop | 400 | 390 | 410 | 3
apply | 64+0 | durable floor | 80 | 70 | 90 | 3
apply | 64+200 | tarnwick | 2000 | 1900 | 2100 | 3
apply | 64+200 | shell loop | 1600 | 1600 | 1600 | 1
apply | 64+1000 | tarnwick | 500 | 500 | 500 | 3
apply | 64+1000 | shell loop | 6000 | 6000 | 6000 | 1
apply | 256+0 | tarnwick | 400 | 400 | 400 | 3
apply | 256+0 | shell loop | 2800 | 2800 | 2800 | 3
apply | 256+0 | durable floor | 400 | 400 | 400 | 3
apply | 256+200 | tarnwick | 440 | 440 | 440 | 3
apply | 256+200 | shell loop | 6000 | 6000 | 6000 | 1
apply | 256+1000 | tarnwick | 480 | 480 | 480 | 3
apply | 256+1000 | shell loop | 24000 | 24000 | 24000 | 1
apply | 1024+0 | tarnwick | 3000 | 3000 | 3000 | 3
apply | 1024+0 | shell loop | 14000 | 14000 | 14000 | 3
device-apply | 256+200 | tarnwick | 7000 | 7000 | 7000 | 3
device-apply | 256+200 | shell loop | 120000 | 120000 | 120000 | 1
reconcile | 1024 | tarnwick | 2800 | 2800 | 2800 | 3
reconcile | 1024 | apply | 2100 | 2100 | 2100 | 3
reconcile | 1024 | receipts unlinked | 600 | 600 | 600 | 3
reconcile-plain | 1024 | tarnwick | 2200 | 2200 | 2200 | 3
reconcile-plain | 1024 | apply | 2000 | 2000 | 2000 | 3
ROWS
printf 'command\tentries\tpeak_kib\napply device+200, 2148 retired\t4096\t6000\n' \
  >"$results/memory.tsv"

expect targets "$(cat <<'TABLE'
| target | bound | measured | |
|---|---:|---:|---|
| apply 256 files at +200 single-thread processes ÷ at +0 | ≤ 1.5 | 1.10 | held |
| apply 256 files among 200 device-like processes ÷ the shell loop | ≤ 0.05 | 0.06 | not held |
| apply 256 files at +1000 processes ÷ the shell loop at +1000 | ≤ 0.05 | 0.02 | held |
| apply 256 files at +0 ÷ the durable floor | ≤ 0.5 | 1.00 | not held |
| reconcile 1024 orphans ÷ apply of the same files | ≤ 1.2 | 1.33 | not held |
| its floor: apply and the receipts' unlinks alone ÷ apply | (≤ 1.2) | 1.29 | not held |
| the same on ext4 mounted without discard (a loop image) | ≤ 1.2 | 1.10 | held |
| peak memory of apply of 4096 entries among 200 device-like processes | < 8 MiB | 6000 KiB | held |
TABLE
)" "$(targets)"

expect crossing "$(cat <<'LINES'
- 64 files: the loop becomes cheaper at about +85 processes (linear between +0 and +200); apply becomes cheaper again at about +254 processes (linear between +200 and +1000)
- 256 files: apply stays cheaper at every process count measured (up to +1000)
LINES
)" "$(crossing)"

# Without the memory case the row says so instead of judging.
printf 'command\tentries\tpeak_kib\n' >"$results/memory.tsv"
expect "memory not measured" \
  "| peak memory of apply among device-like processes | < 8 MiB | n/a | not measured |" \
  "$(targets | tail -1)"
# A ratio is judged as measured, not as printed: just over the bound is
# not held even where it prints as the bound, and at the bound it is.
expect "just over the bound" "| x | ≤ 1.2 | 1.20 | not held |" "$(target x "$(ratio 961.6 800.08)" 1.2)"
expect "at the bound" "| x | ≤ 1.2 | 1.20 | held |" "$(target x "$(ratio 960 800)" 1.2)"
exit $((failures > 0))
