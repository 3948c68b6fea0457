#!/usr/bin/env bash
# Every benchmark of tarnwick beside its peers, in one run:
#
#   bash bench/run.sh           full sizes (about 15 minutes on a quiet 2-core
#                               machine once removal scans once per group of
#                               artifacts; far longer while it scans once per
#                               artifact)
#   bash bench/run.sh --quick   small sizes and few runs, to check the harness
#                               (a few minutes)
#   bash bench/run.sh --reduced the sizes of a full run, with two runs per
#                               removal case and no 1024-file apply among
#                               crowds
#   --docs                      also with --quick or --reduced: write
#                               docs/performance.md
#
# Builds the static benchmark build (preset "bench"), installs the tools it
# needs from Debian, and writes bench/results/: results.tsv (one line per
# command: group, case, command, median, min and max in ms, runs),
# liveness_inprocess.tsv, group_inprocess.tsv (one group check of 256 files
# against 256 single checks), memory.tsv, opener.tsv (the waits of a reader
# that opens artifacts a removal holds under a lease), the hyperfine JSON of
# every case, the plots, and summary.md. A full run also copies the summary
# and the plots to docs/performance.md and docs/performance/.
#
# Removal and liveness benchmarks run inside `unshare --pid --fork
# --mount-proc`, so that the scans see only the processes this script starts;
# it ends each of them by its id.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

# shellcheck source=bench/options.sh
source "$repo/bench/options.sh"
bench_options "$@"

# The largest apply that also runs among crowds of helpers.
crowded_apply_max=1000000

# apply_sizes and apply_extras span the apply cases among single-thread
# processes; device_files is the apply (and the opener's run) among
# device-like processes, device_entries the inventory of the peak-memory
# apply among them. The shell loop among crowds runs loop_runs times: at
# +1000 processes it takes about 90 ms per file whatever tarnwick does.
# Every removal case whose median makes a target's ratio (apply, its floor
# and reconcile) runs ratio_runs times, the commands of one case taking
# turns (measure_rounds): on a virtual disk one flush or discard in a run
# can take tens of milliseconds more than the next.
if [ "$mode" = quick ]; then
  hash_bytes=$((64 << 20)) hash_runs=3 small_runs=20 scan_runs=10 live_runs=5 group_runs=2
  live_extras=(0 20 100) device_extra=20 apply_extras=(0 20 100) apply_sizes=(16 64)
  reconcile_sizes=(16 64) scan_sizes=(256 1024) memory_entries=256 manifest_entries=256
  inprocess_runs=5 loop_runs=2 device_files=64 device_entries=256 opener_every=4
  ratio_runs=2
else
  hash_bytes=$((1 << 30)) hash_runs=5 small_runs=100 scan_runs=30 live_runs=10 group_runs=3
  live_extras=(0 200 1000) device_extra=200 apply_extras=(0 200 1000) apply_sizes=(64 256 1024)
  reconcile_sizes=(256 1024) scan_sizes=(1024 4096) memory_entries=4096 manifest_entries=1900
  inprocess_runs=30 loop_runs=1 device_files=256 device_entries=4096 opener_every=8
  ratio_runs=5
  if [ "$mode" = reduced ]; then
    group_runs=2 crowded_apply_max=256 ratio_runs=2
  fi
fi

build=$repo/build/bench
tool=$build/tarnwick
fixture=$build/bench/bench_fixture
crowd=$build/bench/bench_crowd
floor=$build/bench/durable_floor
opener=$build/bench/opener_wait
liveness=$build/bench/liveness_bench
results=$repo/bench/results
max=(--max-entries 4096 --max-bytes 1073741824)
measured=0 # cases measured by this process, to name their JSON files

# Appends one line per command of the hyperfine JSON to results.tsv, and
# prints its medians.
record_results() {
  local group=$1 case=$2 json=$3
  jq -r --arg g "$group" --arg c "$case" \
    '.results[] | [$g, $c, .command, (.median * 1000), (.min * 1000), (.max * 1000),
                   (.times | length)] | @tsv' "$json" >>"$results/results.tsv"
  jq -r '.results[] | "  \(.command): \(.median * 1000 | . * 100 | round / 100) ms"' "$json" |
    sed "s/^/  $group $case /"
}

# Runs hyperfine on the commands that follow "--" and appends one line per
# command to results.tsv. The first command is tarnwick's; a failing case is
# reported and skipped rather than ending the run.
measure() {
  local group=$1 case=$2
  shift 3
  measured=$((measured + 1))
  local json=$results/json/$group-${case//[^a-zA-Z0-9_.+-]/_}-$measured.json
  # Other work on the machine shows in the load average; it is kept per case.
  printf '%s\t%s\t%s\n' "$group" "$case" "$(cut -d' ' -f1 /proc/loadavg)" >>"$results/load.tsv"
  if ! hyperfine --style none -N "$@" --export-json "$json" >"$json.log" 2>&1; then
    echo "  $group $case: FAILED (see ${json#"$repo"/}.log)"
    return 0
  fi
  record_results "$group" "$case" "$json"
}

# Runs the commands that follow "--" (each as -n NAME COMMAND) once per
# round for RUNS rounds, PREPARE before each, forward in odd rounds and
# backward in even ones, and appends one line per command to results.tsv as
# measure does. Commands whose medians make a ratio then share whatever
# drifts on the machine meanwhile: on a virtual disk, flushes can be slower
# for a minute, which in runs one command after the other moves one side
# only.
measure_rounds() {
  local group=$1 case=$2 runs=$3 prepare=$4
  shift 5
  local names=() commands=() order=() round i
  while [ $# -ge 3 ] && [ "$1" = -n ]; do
    names+=("$2")
    commands+=("$3")
    shift 3
  done
  measured=$((measured + 1))
  local json=$results/json/$group-${case//[^a-zA-Z0-9_.+-]/_}-$measured.json
  printf '%s\t%s\t%s\n' "$group" "$case" "$(cut -d' ' -f1 /proc/loadavg)" >>"$results/load.tsv"
  for ((round = 1; round <= runs; round++)); do
    order=()
    for i in "${!names[@]}"; do
      if ((round % 2)); then order+=("$i"); else order=("$i" "${order[@]}"); fi
    done
    local args=()
    for i in "${order[@]}"; do args+=(-n "${names[i]}" "${commands[i]}"); done
    if ! hyperfine --style none -N -r 1 --prepare "$prepare" "${args[@]}" \
      --export-json "$json.$round" >"$json.log" 2>&1; then
      echo "  $group $case: FAILED (see ${json#"$repo"/}.log)"
      rm -f "$json".[0-9]*
      return 0
    fi
  done
  # One hyperfine-like document: every command with the times of all rounds.
  jq -s '{results: [map(.results[]) | group_by(.command)[] |
          {command: .[0].command, times: ([.[].times[]] | sort)} |
          .median = (.times | if length % 2 == 1 then .[length / 2 | floor]
                     else (.[length / 2 - 1] + .[length / 2]) / 2 end) |
          .min = .times[0] | .max = .times[-1]]}' "$json".[0-9]* >"$json"
  rm -f "$json".[0-9]*
  record_results "$group" "$case" "$json"
}

# Starts COUNT helper processes of KIND (sleep, threads, device) and sets
# crowd_pid; their ids are in $work/crowd.pids once they are ready.
start_crowd() {
  local kind=$1 count=$2
  rm -f "$work/crowd.pids"
  "$crowd" "$kind" "$count" "$work/crowd.pids" "$work/libraries" &
  crowd_pid=$!
  while [ ! -s "$work/crowd.pids" ] && [ "$count" -gt 0 ]; do sleep 0.1; done
  sleep 0.2
}

# Ends every helper by its id, then the crowd process that reaps them.
stop_crowd() {
  local pid
  if [ -f "$work/crowd.pids" ]; then
    while read -r pid; do kill -KILL "$pid" 2>/dev/null || true; done <"$work/crowd.pids"
  fi
  kill -TERM "$crowd_pid" 2>/dev/null || true
  wait "$crowd_pid" 2>/dev/null || true
}

# The apply command of the fixture in DIR, with the receipt root beside it.
apply_command() {
  echo "$tool apply $1/manifest.json --tmp-root $1/tmp --receipt-root $1/receipts ${max[*]}"
}

# The apply of the fixture DIR/manifest.json, and the shell loop over the
# same files: the tool, the loop and, at +0 processes, the durable floor
# with the runs of a removal case; among a crowd the loop alone runs
# loop_runs times, as it is the slowest command of the run.
measure_apply() {
  local group=$1 case=$2 n=$3 extra=$4 d=$work/apply
  local prepare="$fixture files $d $n" apply
  apply=$(apply_command "$d")
  local loop="sh -c 'for f in $d/tmp/*; do sha256sum \"\$f\"; fuser \"\$f\"; rm \"\$f\"; done'"
  if [ "$extra" -eq 0 ]; then
    measure_rounds "$group" "$case" "$ratio_runs" "$prepare" -- -n tarnwick "$apply" \
      -n "shell loop" "$loop" -n "durable floor" "$floor $d/tmp $d/receipts"
    return
  fi
  measure "$group" "$case" -- -r "$ratio_runs" --prepare "$prepare" -n tarnwick "$apply"
  measure "$group" "$case" -- -r "$loop_runs" --prepare "$prepare" -n "shell loop" "$loop"
}

# Apply of N files at +0 and among the running crowd of EXTRA processes,
# taking turns round by round as measure_rounds does, so that the ratio of
# the two shares whatever the disk does meanwhile. The +0 side runs in a PID
# namespace of its own, whose fresh /proc shows the tool alone; the crowded
# side starts through unshare too (a UTS namespace, which changes nothing
# the tool reads), so that both pay about the same for their start.
measure_apply_turns() {
  local n=$1 extra=$2 d=$work/apply apply
  apply=$(apply_command "$d")
  measure_rounds apply-turns "$n+$extra" "$ratio_runs" "$fixture files $d $n" -- \
    -n "+0" "unshare --pid --fork --mount-proc $apply" -n "+$extra" "unshare --fork --uts $apply"
}

# One apply of N files under opener_wait: the waits of a reader that opens
# artifacts the removal holds under a lease, as one line of opener.tsv.
measure_opener() {
  local case=$1 n=$2 d=$work/opener line
  $fixture files "$d" "$n"
  line=$("$opener" "$opener_every" "$d/tmp" -- "$tool" apply "$d/manifest.json" \
    --tmp-root "$d/tmp" --receipt-root "$d/receipts" "${max[@]}")
  printf '%s\t%s\t%s\n' "$case" "$n" "$(tr ' ' '\t' <<<"$line")" >>"$results/opener.tsv"
  echo "  opener $case: $line (opens, median and max µs, missed, status, ms)"
}

peak_kib() { # the peak resident memory of the command, in KiB
  /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1
}

# Reconcile of N orphans that WRITER writes in DIR, apply of the same files
# with a receipt root of its own, and the receipts' unlinks alone, taking
# turns on a fresh fixture each.
measure_reconcile() {
  local group=$1 n=$2 writer=$3 d=$4
  measure_rounds "$group" "$n" "$ratio_runs" "$writer $d $n" -- \
    -n tarnwick "$tool reconcile --tmp-root $d/tmp --receipt-root $d/receipts ${max[*]}" \
    -n apply "$tool apply $d/manifest.json --tmp-root $d/tmp --receipt-root $d/apply-receipts ${max[*]}" \
    -n "receipts unlinked" "$floor --retire $d/receipts"
}

# The largest reconcile case again, on an ext4 file system mounted without
# "discard" in a loop image. Reconcile frees one more block per artifact than
# apply (its receipt); where the work directory's file system discards every
# freed block before the pass goes on (in the unlink without a journal, in
# the commit the next flush waits for with one), this tells the cost of
# those discards from the tool's own. Skipped where no loop device can be had.
measure_reconcile_plain() {
  local n=$1 writer=$2 image=$work/plain.img plain=$work/plain
  mkdir "$plain"
  if ! truncate -s 512M "$image" || ! mkfs.ext4 -q "$image" ||
    ! mount -o loop,nodiscard "$image" "$plain"; then
    echo "  reconcile-plain skipped: no loop-mounted ext4 here"
    rm -f "$image"
    return 0
  fi
  measure_reconcile reconcile-plain "$n" "$writer" "$plain/reconcile"
  umount "$plain"
  rm -f "$image"
}

inside_namespace() {
  work=$(mktemp -d /tmp/tarnwick-bench-ns-XXXXXX)
  trap 'rm -rf "$work"' EXIT
  findmnt -no FSTYPE,OPTIONS -T "$work" | tr -s ' ' ' ' >"$results/medium"
  mkdir "$work/libraries"
  for i in $(seq -w 1 40); do head -c 65536 /dev/zero >"$work/libraries/lib$i.so"; done
  printf data >"$work/held"
  printf data >"$work/unused"
  local held=$work/held kind extra n d holder

  echo "liveness: one check for a held file, tarnwick beside fuser"
  for kind in sleep threads; do
    for extra in "${live_extras[@]}"; do
      start_crowd "$kind" "$extra"
      # Started last, so that it is listed last and every scan passes the rest.
      sleep 1000000 3<"$held" &
      holder=$!
      measure liveness "$kind+$extra" -- -w 2 -r "$live_runs" \
        -n tarnwick "$liveness --check $held" -n fuser "fuser $held"
      printf '%s\t%s\t%s\n' "$kind" "$extra" "$("$liveness" --scan "$work/unused" \
        "$inprocess_runs" | tr ' ' '\t')" >>"$results/liveness_inprocess.tsv"
      kill -KILL "$holder"
      wait "$holder" 2>/dev/null || true
      stop_crowd
    done
  done

  echo "liveness among device-like processes (20 threads, 2000 mappings each)"
  start_crowd device "$device_extra"
  sleep 1000000 3<"$held" &
  holder=$!
  measure device "device+$device_extra" -- -w 2 -r "$live_runs" -i \
    -n tarnwick "$liveness --check $held" \
    -n "maps floor" "sh -c 'cat /proc/[0-9]*/maps >/dev/null'" -n fuser "fuser $held"
  printf '%s\t%s\t%s\n' device "$device_extra" "$("$liveness" --scan "$work/unused" \
    "$inprocess_runs" | tr ' ' '\t')" >>"$results/liveness_inprocess.tsv"
  # One group check of 256 files against 256 single checks: group
  # microseconds, singles microseconds, their ratio, files, processes.
  "$fixture" files "$work/group" 256 >/dev/null
  printf '%s\t%s\t%s\n' device "$device_extra" "$("$liveness" --group "$work/group/tmp" \
    "$group_runs" | tr ' ' '\t')" >>"$results/group_inprocess.tsv"
  kill -KILL "$holder"
  wait "$holder" 2>/dev/null || true

  echo "apply among the same device-like processes: tarnwick, the shell loop"
  measure_apply device-apply "$device_files+$device_extra" "$device_files" "$device_extra"
  echo "peak memory of apply of $device_entries entries among them"
  d=$work/memory
  $fixture files "$d" "$device_entries" >/dev/null
  printf 'apply device+%s, %s retired\t%s\t%s\n' "$device_extra" "$(jq length "$d/manifest.json")" \
    "$device_entries" "$(peak_kib "$tool" apply \
    "$d/manifest.json" --tmp-root "$d/tmp" --receipt-root "$d/receipts" "${max[@]}")" \
    >>"$results/memory.tsv"
  echo "a reader opening leased artifacts while apply runs among them"
  measure_opener "device+$device_extra" "$device_files"
  stop_crowd

  echo "mount check among device-like processes that each have a mount namespace"
  start_crowd apps "$device_extra"
  printf '%s\t%s\t%s\n' "scan" "$device_extra" "$("$liveness" --scan "$work/unused" \
    "$inprocess_runs" | tr ' ' '\t')" >>"$results/mounts_inprocess.tsv"
  printf '%s\t%s\t%s\n' "mounts" "$device_extra" "$("$liveness" --mounts "$work/unused" \
    "$inprocess_runs" | tr ' ' '\t')" >>"$results/mounts_inprocess.tsv"
  stop_crowd

  echo "apply of retired 4 KiB files: tarnwick, the shell loop, the durable floor"
  for extra in "${apply_extras[@]}"; do
    start_crowd sleep "$extra"
    for n in "${apply_sizes[@]}"; do
      [ "$extra" -gt 0 ] && [ "$n" -gt "$crowded_apply_max" ] && continue
      measure_apply apply "$n+$extra" "$n" "$extra"
      # The first crowd is the one the ratio to +0 speaks of.
      if [ "$extra" -eq "${apply_extras[1]}" ]; then measure_apply_turns "$n" "$extra"; fi
    done
    stop_crowd
  done

  echo "a reader opening leased artifacts while apply runs, no other processes"
  measure_opener "+0" "$device_files"

  echo "reconcile of orphaned receipts against apply of the same files"
  local writer="$fixture orphans"
  if [ -x "$build/tarnwick-receipt" ]; then
    writer="bash $repo/bench/orphans.sh $build/tarnwick-receipt $fixture"
  fi
  for n in "${reconcile_sizes[@]}"; do
    measure_reconcile reconcile "$n" "$writer" "$work/reconcile"
  done
  measure_reconcile_plain "${reconcile_sizes[-1]}" "$writer"

  echo "peak memory at the largest limits"
  # A manifest holds at most 512 KiB: some 1900 entries of these paths.
  d=$work/memory
  $fixture files "$d" "$manifest_entries"
  printf 'scan MANIFEST\t%s\t%s\n' "$manifest_entries" \
    "$(peak_kib "$tool" scan "$d/manifest.json" --tmp-root "$d/tmp" "${max[@]}")" >>"$results/memory.tsv"
  printf 'apply\t%s\t%s\n' "$manifest_entries" "$(peak_kib "$tool" apply "$d/manifest.json" \
    --tmp-root "$d/tmp" --receipt-root "$d/receipts" "${max[@]}")" >>"$results/memory.tsv"
  $writer "$d" "$memory_entries"
  printf 'reconcile\t%s\t%s\n' "$memory_entries" "$(peak_kib "$tool" reconcile \
    --tmp-root "$d/tmp" --receipt-root "$d/receipts" "${max[@]}")" >>"$results/memory.tsv"
}

if [ "$inside" = 1 ]; then
  inside_namespace
  exit 0
fi

# shellcheck source=scripts/packages.sh
. "$repo/scripts/packages.sh"
ensure_packages hyperfine psmisc gnuplot-nox jq openssl time bc
echo "building (preset bench, static)"
cmake --preset bench >/dev/null
cmake --build --preset bench -j2 >/dev/null
if cmake --build --preset bench --target help 2>/dev/null | grep -q 'tarnwick-receipt'; then
  cmake --build --preset bench -j2 --target tarnwick-receipt >/dev/null
fi

rm -rf "$results"
mkdir -p "$results/json"
printf 'group\tcase\tcommand\tmedian_ms\tmin_ms\tmax_ms\truns\n' >"$results/results.tsv"
printf 'kind\textra\tmedian_us\tprocesses\tus_per_process\tanswer\n' >"$results/liveness_inprocess.tsv"
printf 'kind\textra\tgroup_us\tsingles_us\tsingles_per_group\tfiles\tprocesses\n' \
  >"$results/group_inprocess.tsv"
printf 'command\tentries\tpeak_kib\n' >"$results/memory.tsv"
printf 'case\tfiles\topens\tmedian_us\tmax_us\tmissed\tstatus\telapsed_ms\n' >"$results/opener.tsv"
git -C "$repo" rev-parse --short HEAD >"$results/commit" 2>/dev/null || echo unknown >"$results/commit"
started=$(date +%s)

work=$(mktemp -d /tmp/tarnwick-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT

echo "inspect of a page-cached file of $((hash_bytes >> 20)) MiB"
head -c "$hash_bytes" /dev/urandom >"$work/large"
cat "$work/large" >/dev/null
[ "$("$tool" inspect "$work/large" "${max[@]}" | jq -r '.[0].sha256')" = \
  "$(sha256sum "$work/large" | cut -c1-64)" ] || { echo "digests differ" >&2; exit 1; }
measure hash "$((hash_bytes >> 20))MiB" -- -w 1 -r "$hash_runs" \
  -n tarnwick "$tool inspect $work/large ${max[*]}" \
  -n openssl "openssl dgst -sha256 $work/large" -n sha256sum "sha256sum $work/large"
printf 'inspect\t1\t%s\n' "$(peak_kib "$tool" inspect "$work/large" "${max[@]}")" >>"$results/memory.tsv"
rm -f "$work/large"

echo "inspect of a 4 KiB file (start-up)"
head -c 4096 /dev/urandom >"$work/small"
measure startup 4KiB -- -w 10 -r "$small_runs" \
  -n tarnwick "$tool inspect $work/small" -n sha256sum "sha256sum $work/small"

echo "scan of a tree without a manifest"
for n in "${scan_sizes[@]}"; do
  tree=$work/tree-$n
  mkdir "$tree"
  for ((dir = 0; dir < n / 64; dir++)); do
    mkdir "$tree/d$dir"
    (cd "$tree/d$dir" && touch $(seq -f 'f%g' 1 63))
  done
  measure scan "$n" -- -w 3 -r "$scan_runs" \
    -n tarnwick "$tool scan --tmp-root $tree ${max[*]}" \
    -n find "find $tree -xdev -printf '%i %s\n'"
done
printf 'scan\t%s\t%s\n' "$n" "$(peak_kib "$tool" scan --tmp-root "$tree" "${max[@]}")" \
  >>"$results/memory.tsv"

echo "in a private PID namespace"
unshare --pid --fork --mount-proc bash "$repo/bench/run.sh" --inside "--$mode"

date -u '+%Y-%m-%d %H:%M UTC' >"$results/ended"
cut -d' ' -f1-3 /proc/loadavg >"$results/load_end"
bash "$repo/bench/summarize.sh" "$results" "$mode" "$(($(date +%s) - started))"
if [ "$docs" = 1 ]; then
  mkdir -p "$repo/docs/performance"
  cp "$results"/*.png "$repo/docs/performance/"
  sed 's#(\([a-z_]*\.png\))#(performance/\1)#' "$results/summary.md" >"$repo/docs/performance.md"
  echo "wrote docs/performance.md and docs/performance/"
fi
