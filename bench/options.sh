# shellcheck shell=bash
# The options of bench/run.sh, sourced by it: sets inside (1 for the run in
# the private PID namespace), mode (full, quick or reduced) and docs (1 when
# the run writes docs/performance.md), or exits 64 on a usage error.
# shellcheck disable=SC2034 # the variables are for the script that sources this
bench_options() {
  inside=0 mode=full docs=0
  local argument
  for argument in "$@"; do
    case $argument in
      --inside) inside=1 ;;
      --full) mode=full ;;
      --quick) mode=quick ;;
      --reduced) mode=reduced ;;
      --docs) docs=1 ;;
      *) echo "usage: bash bench/run.sh [--quick | --reduced] [--docs]" >&2; exit 64 ;;
    esac
  done
  # Only a full run stands for the performance page unasked.
  [ "$mode" = full ] && docs=1
  return 0
}
