#!/usr/bin/env bash
# Builds the libFuzzer targets (preset fuzz: clang, AddressSanitizer and
# UndefinedBehaviorSanitizer), runs each once on an oversized document made
# here (too large to keep in the repository, and too slow to mutate), and
# then fuzzes it for SECONDS (default 20) on a working copy of its seed
# corpus. A finding (a crash input under build/fuzz/findings) fails the run;
# the last line is "N passed, M failed", one per target.
#
#   bash scripts/fuzz.sh             # the short run CI makes
#   bash scripts/fuzz.sh 600         # ten minutes per target
#   bash scripts/fuzz.sh 600 manifest_fuzz
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
ensure_packages clang-14 libclang-rt-14-dev

seconds=${1:-20}
shift || true
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(command_line_fuzz identity_json_fuzz manifest_fuzz
  mapping_line_fuzz mounts_fuzz reap_record_fuzz receipt_fuzz stat_line_fuzz)

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j2 >/dev/null

# Debian's RapidJSON 1.1.0 offsets a null pointer in its stack on every
# parse (fixed after that release); that one location is suppressed.
export UBSAN_OPTIONS="suppressions=$PWD/fuzz/ubsan.supp:halt_on_error=1:print_stacktrace=1"
export ASAN_OPTIONS="detect_leaks=1"

work=build/fuzz/corpus
findings=build/fuzz/findings
large=build/fuzz/oversized
mkdir -p "$findings" "$large"
# Inputs up to twice the record limit; the oversized documents are run alone.
max_len=32768

oversized() {  # target directory
  local long
  long=$(head -c 20000 /dev/zero | tr '\0' 'a')
  case "$1" in
    identity_json_fuzz | reap_record_fuzz | receipt_fuzz)
      printf '{"path":"/data/local/tmp/%s","device":1,"inode":2,"bytes":3,"sha256":"","directory":false,"quarantine":"reap-FUZZ01.file"}' \
        "$long" >"$2/oversized" ;;
    manifest_fuzz)
      { printf '['; for _ in $(seq 30); do printf '{"evidence":"%s"},' "$long"; done; printf '{}]'; } \
        >"$2/oversized" ;;
    mounts_fuzz) for _ in $(seq 17000); do echo "1 2 3:4 / /m rw"; done >"$2/oversized" ;;
    stat_line_fuzz) printf '1 (%s) S 1 2 3' "$long" >"$2/oversized" ;;
    mapping_line_fuzz | command_line_fuzz) printf '%s' "$long" >"$2/oversized" ;;
  esac
}

passed=0
failed=0
for target in "${targets[@]}"; do
  name=${target%_fuzz}
  corpus="$work/$name"
  mkdir -p "$corpus"
  cp -n fuzz/corpus/"$name"/* "$corpus"/
  oversized "$target" "$large"
  log="build/fuzz/$name.log"
  if build/fuzz/fuzz/"$target" -artifact_prefix="$findings/$name-" "$large/oversized" >"$log" 2>&1 &&
    build/fuzz/fuzz/"$target" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 \
      -rss_limit_mb=2048 -max_len="$max_len" -artifact_prefix="$findings/$name-" "$corpus" \
      >>"$log" 2>&1; then
    passed=$((passed + 1))
    result=ok
  else
    failed=$((failed + 1))
    result="FINDING (see $log and $findings)"
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  echo "fuzz $name: ${runs:-0} executions in ${seconds} s, corpus $(ls "$corpus" | wc -l): $result"
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
