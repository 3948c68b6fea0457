#!/usr/bin/env bash
# Turns the files of one bench/run.sh run into the printed table, the plots
# and summary.md.   bash bench/summarize.sh RESULTS MODE SECONDS
set -euo pipefail
results=$1 mode=$2 seconds=$3
tsv=$results/results.tsv
# Written by hand: where the time goes, from the profiles.
notes=$(dirname "$0")/profile.md
# shellcheck source=bench/figures.sh
source "$(dirname "$0")/figures.sh"

all_rows() { # every case: the tool's median, each peer's, and the ratio
  echo '| benchmark | case | command | median ms | min–max ms | runs | tarnwick ÷ command |'
  echo '|---|---|---|---:|---:|---:|---:|'
  awk -F'\t' 'NR > 1 {
      key = $1 SUBSEP $2
      if ($3 == "tarnwick") tool[key] = $4
      rows[NR] = $0
    }
    END {
      for (i = 2; i in rows; i++) {
        split(rows[i], f, "\t"); key = f[1] SUBSEP f[2]
        r = (f[3] != "tarnwick" && (key in tool)) ? sprintf("%.2f", tool[key] / f[4]) : ""
        printf "| %s | %s | %s | %.1f | %.1f–%.1f | %d | %s |\n", f[1], f[2], f[3], f[4], f[5], f[6], f[7], r
      }
    }' "$tsv"
}

plots() {
  awk -F'\t' '$1 == "liveness" { split($2, p, "+"); v[p[2] + 0, p[1], $3] = $4; x[p[2] + 0] = 1 }
    END { for (e in x) printf "%d %s %s %s %s\n", e, v[e, "sleep", "tarnwick"], v[e, "sleep", "fuser"],
                                 v[e, "threads", "tarnwick"], v[e, "threads", "fuser"] }' "$tsv" |
    sort -n >"$results/liveness.dat"
  awk -F'\t' '$1 == "apply" { split($2, p, "+"); v[p[1] + 0, p[2] + 0, $3] = $4; x[p[1] + 0] = 1; y[p[2] + 0] = 1 }
    function value(n, e, c) { return (n SUBSEP e SUBSEP c) in v ? v[n, e, c] : "NaN" }
    END {
      # Process counts in ascending order; a case not run is NaN, which the
      # plot leaves out.
      k = 0; for (e in y) { for (i = k++; i > 0 && o[i - 1] > e + 0; i--) o[i] = o[i - 1]; o[i] = e + 0 }
      for (n in x) { printf "%d", n; for (i = 0; i < k; i++) { e = o[i]
        printf " %s %s %s", value(n, e, "tarnwick"), value(n, e, "shell loop"), value(n, e, "durable floor") }
        printf "\n" } }' "$tsv" |
    sort -n >"$results/apply.dat"
  # Cost against processes, one panel per file count.
  local top crowds n panels=() sizes
  top=$(sides apply 2 | tail -1) crowds=$(sides apply 2 | wc -l)
  mapfile -t sizes < <(sides apply 1)
  for n in "${sizes[@]}"; do
    awk -F'\t' -v n="$n" '$1 == "apply" { split($2, p, "+"); if (p[1] + 0 == n) v[p[2] + 0, $3] = $4; x[p[2] + 0] = 1 }
      function value(e, c) { return (e SUBSEP c) in v ? v[e, c] : "NaN" }
      END { for (e in x) printf "%d %s %s\n", e, value(e, "tarnwick"), value(e, "shell loop") }' "$tsv" |
      sort -n >"$results/apply-$n.dat"
    panels+=("set title \"$n files\"; plot \"$results/apply-$n.dat\" using 1:2 with linespoints title \"tarnwick apply\", \"\" using 1:3 with linespoints title \"shell loop\"")
  done
  gnuplot <<GP
set terminal pngcairo size 900,560 font "sans,11"
set grid
set key top left
set output "$results/liveness.png"
set title "One liveness check as a whole process"
set xlabel "extra processes"
set ylabel "ms (median)"
plot "$results/liveness.dat" using 1:2 with linespoints title "tarnwick, 1 thread each", \
     "" using 1:3 with linespoints title "fuser, 1 thread each", \
     "" using 1:4 with linespoints title "tarnwick, 20 threads each", \
     "" using 1:5 with linespoints title "fuser, 20 threads each"
set output "$results/apply.png"
set title "Removing retired 4 KiB files"
set xlabel "files"
set logscale xy
plot "$results/apply.dat" using 1:2 with linespoints title "tarnwick apply, +0 processes", \
     "" using 1:3 with linespoints title "shell loop, +0", \
     "" using 1:4 with linespoints title "durable floor, +0", \
     "" using 1:$((3 * crowds - 1)) with linespoints title "tarnwick apply, +$top", \
     "" using 1:$((3 * crowds)) with linespoints title "shell loop, +$top"
unset logscale
set output "$results/apply_processes.png"
set terminal pngcairo size $((360 * ${#sizes[@]})),480 font "sans,11"
set multiplot layout 1,${#sizes[@]} title "Removing retired 4 KiB files among single-thread processes"
set xlabel "extra processes"
set logscale y
$(printf '%s\n' "${panels[@]}")
unset multiplot
GP
}

opener_rows() { # the waits of opener.tsv, with one in-process scan beside them
  echo '| case | files | opens | median wait ms | max wait ms | one scan ms | missed | apply status | apply ms |'
  echo '|---|---:|---:|---:|---:|---:|---:|---:|---:|'
  awk -F'\t' 'FNR == 1 { file++; next }
    file == 1 { scan[($1 == "sleep" ? "" : $1) "+" $2] = $3 / 1000; next }
    function ms(us) { return us == "n/a" ? us : sprintf("%.1f", us / 1000) }
    { one = ($1 in scan) ? sprintf("%.1f", scan[$1]) : "n/a"
      printf "| %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", $1, $2, $3, ms($4), ms($5), one, $6, $7, $8 }' \
    "$results/liveness_inprocess.tsv" "$results/opener.tsv"
}

cases() { # how the removal cases run; the same words for every run
  cat <<'TEXT'
## How the removal cases run

- Every removal case works on retired 4 KiB files with distinct contents in
  one directory, a manifest naming each of them, and an empty receipt root,
  written afresh before every run of the command (hyperfine's `--prepare`)
  and flushed, so that the measured command pays only for its own writes.
- Crowds: single-thread processes (`bench_crowd sleep`), or device-like ones
  (`bench_crowd device`: 20 threads and about 2000 file mappings each, like
  an app process). The shell loop is `sha256sum`, `fuser` and `rm` per
  file, on the same tree among the same processes; the durable floor
  (`bench/durable_floor`) does only the flushes, renames and unlinks of a
  crash-safe removal through a record and a quarantine, six flushes per file.
- Every removal case runs five times in a full run. Among crowds the shell
  loop runs fewer times than the tool (once in a full run): at +1000
  processes it takes about 90 ms per file.
- Where the medians of one case make a ratio (the tool, the shell loop and
  the durable floor at +0; reconcile and apply), the commands take turns:
  each runs once per round, in the opposite order in the next round. On
  this virtual disk a flush can be slower for a minute or so; in runs of
  one command after the other, that moved one side of a ratio only.
  Apply at +0 and among the first crowd take turns too, while that crowd
  runs: the +0 side in a PID namespace of its own (`unshare --pid --fork
  --mount-proc`, whose /proc shows the tool alone), the crowded side
  through `unshare --fork --uts`, so that both pay about the same for their
  start (3.0 and 2.5 ms on this machine).
- The reconcile case settles orphaned receipts that `tarnwick-receipt`
  wrote for the same kind of files; `apply` of the same files, with a
  manifest and a receipt root of its own, is its yardstick. Reconcile also
  removes each receipt, one more freed block per artifact: on a file system
  mounted with "discard" (see Machine) every freed block is discarded before
  the pass goes on (in the unlink without a journal, in the commit its next
  flush waits for with one), so the largest case runs once more on an ext4
  loop image mounted without it, to tell that cost from the tool's own.
  A third command takes turns with the two: `durable_floor --retire`
  unlinks the same receipts and flushes their directory once, nothing
  else. Apply's median plus its median, over apply's, is the least the
  ratio can be when each receipt is unlinked after its artifact is gone.
- The peak memory of `apply` among device-like processes is that of an
  inventory of 4096 entries (the largest `--max-entries`), of which the
  manifest names as many as its 512 KiB hold; the rest are reported and
  left alone.
- The reader of a leased artifact (`bench/opener_wait`) opens the first and
  then every eighth (every fourth in quick mode) file it sees under a write
  lease in /proc/locks, and closes it again. An artifact opened once the
  removal's own checks hold it is refused, so apply exits 2; one opened and
  closed while only the decision's lease held it is inspected again under
  a new lease and removed, as nothing holds it any more.
TEXT
}

machine() {
  printf -- '- CPU: %s, %s cores\n' "$(lscpu | sed -n 's/^Model name: *//p' | head -1)" "$(nproc)"
  printf -- '- memory: %s MiB\n' "$(awk '/MemTotal/ { print int($2 / 1024) }' /proc/meminfo)"
  printf -- '- kernel: %s; system: %s\n' "$(uname -r)" \
    "$(. /etc/os-release && echo "$PRETTY_NAME")"
  printf -- '- peers: %s; %s; fuser (psmisc %s); %s\n' "$(openssl version | cut -d' ' -f1-2)" \
    "$(sha256sum --version | head -1)" "$(dpkg-query -W -f='${Version}' psmisc)" \
    "$(find --version | head -1)"
  # run.sh keeps what the run measured, so that the page can be written
  # again from the results later.
  local commit ended load
  commit=$(cat "$results/commit" 2>/dev/null || git -C "$(dirname "$0")/.." rev-parse --short HEAD)
  ended=$(cat "$results/ended" 2>/dev/null || date -u '+%Y-%m-%d %H:%M UTC')
  load=$(cat "$results/load_end" 2>/dev/null || cut -d' ' -f1-3 /proc/loadavg)
  if [ -s "$results/medium" ]; then
    printf -- '- file system of the removal cases: %s\n' "$(cat "$results/medium")"
  fi
  printf -- '- tarnwick: commit %s, preset bench (static, Release)\n' "$commit"
  printf -- '- run: %s mode, %s, %d s; load average at the end %s\n' "$mode" "$ended" \
    "$seconds" "$load"
  if [ -s "$results/load.tsv" ]; then
    sort -t$'\t' -k3,3n "$results/load.tsv" | awk -F'\t' -v cores="$(nproc)" '
      { v[NR] = $3 } END { if (NR) printf "- one-minute load average at the start of each case (other work shares this %d-core machine): min %s, median %s, max %s over %d cases\n", cores, v[1], v[int((NR + 1) / 2)], v[NR], NR }'
  fi
}

plots
{
  echo "# Performance"
  echo
  echo "Generated by \`bash bench/run.sh\` ($mode mode). Medians of hyperfine runs;"
  echo "every removal and liveness benchmark ran in a private PID namespace with"
  echo "only the helper processes the run started."
  if [ "$mode" = reduced ]; then
    echo
    echo "**Reduced mode**: the sizes of a full run, but two runs per removal"
    echo "case instead of five, and the 1024-file \`apply\` only at +0 processes."
  fi
  if [ "$mode" = quick ]; then
    echo
    echo "**Quick mode**: small sizes and few runs, for checking the harness; its"
    echo "figures are not the ones the targets are judged by."
  fi
  echo
  echo "## Machine"
  echo
  machine
  echo
  echo "## Targets"
  echo
  targets
  echo
  # Anything the person running the benchmark had to say about this run.
  if [ -s "$results/notes.md" ]; then
    cat "$results/notes.md"
    echo
  fi
  echo "## Earlier targets"
  echo
  earlier_targets
  echo
  echo "## Where the shell loop overtakes apply"
  echo
  echo "Among single-thread processes, from the medians of every process count"
  echo "measured (see the plot of cost against processes):"
  echo
  crossing
  echo
  echo "## A reader of a leased artifact"
  echo
  echo "While \`apply\` runs, \`bench/opener_wait\` watches /proc/locks and opens"
  echo "some of the files the removal holds under a write lease, read-only, as"
  echo "any reader would; the open blocks until the removal gives the lease up."
  echo "One scan is the median of one liveness scan in process at the same"
  echo "process count, for comparison."
  echo
  opener_rows
  echo
  echo "## Every case"
  echo
  all_rows
  echo
  echo "Liveness scan in process, for an unused file (every process examined):"
  echo
  echo '| helpers | extra | median µs | processes | µs per process |'
  echo '|---|---:|---:|---:|---:|'
  awk -F'\t' 'NR > 1 { printf "| %s | %s | %s | %s | %s |\n", $1, $2, $3, $4, $5 }' \
    "$results/liveness_inprocess.tsv"
  echo
  echo "Peak memory at the largest limits (--max-entries 4096, --max-bytes 1073741824):"
  echo
  echo '| command | entries | peak KiB |'
  echo '|---|---:|---:|'
  awk -F'\t' 'NR > 1 { printf "| %s | %s | %s |\n", $1, $2, $3 }' "$results/memory.tsv"
  echo
  cases
  echo
  echo "## Plots"
  echo
  echo "![liveness check time against process count](liveness.png)"
  echo
  echo "![apply time against file count](apply.png)"
  echo
  echo "![apply time against process count, per file count](apply_processes.png)"
  if [ -f "$notes" ]; then
    echo
    cat "$notes"
  fi
} >"$results/summary.md"

echo
sed -n '/^## Targets/,/^## Every case/p' "$results/summary.md" | sed '$d'
echo "results: ${results}/ (summary.md, results.tsv, plots); $seconds s"
