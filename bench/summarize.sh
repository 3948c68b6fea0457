#!/usr/bin/env bash
# Turns the files of one bench/run.sh run into the printed table, the plots
# and summary.md.   bash bench/summarize.sh RESULTS MODE SECONDS
set -euo pipefail
results=$1 mode=$2 seconds=$3
tsv=$results/results.tsv
# Written by hand: where the time goes, from the profiles.
notes=$(dirname "$0")/profile.md

median() { # median ms of group, case, command; empty when not measured
  awk -F'\t' -v g="$1" -v c="$2" -v m="$3" '$1 == g && $2 == c && $3 == m { print $4 }' "$tsv"
}
ratio() { # "a / b" to two places, or "n/a"
  if [ -n "$1" ] && [ -n "$2" ]; then awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'
  else echo n/a; fi
}
target() { # label, ratio, limit: one line of the targets table
  local verdict=n/a
  [ "$2" != n/a ] && verdict=$(awk -v r="$2" -v l="$3" 'BEGIN { print (r <= l) ? "met" : "NOT met" }')
  printf '| %s | %s | ≤ %s | %s |\n' "$1" "$2" "$3" "$verdict"
}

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

largest() { # the largest numeric value of field 2 (before "+") in group
  awk -F'\t' -v g="$1" '$1 == g { split($2, p, "+"); v = p[1] + 0; if (v > m) m = v } END { print m }' "$tsv"
}

targets() {
  local hash live_top n_apply n_rec n_scan
  hash=$(awk -F'\t' '$1 == "hash" { print $2; exit }' "$tsv")
  live_top=$(awk -F'\t' '$1 == "liveness" { split($2, p, "+"); if (p[2] + 0 > m) m = p[2] + 0 } END { print m + 0 }' "$tsv")
  n_apply=256; [ -n "$(median apply "256+0" tarnwick)" ] || n_apply=$(largest apply)
  n_rec=$(largest reconcile) n_scan=$(largest scan)
  local device
  device=$(awk -F'\t' '$1 == "device" { print $2; exit }' "$tsv")
  echo '| target | ratio | limit | |'
  echo '|---|---:|---:|---|'
  target "hashing $hash: tarnwick ÷ openssl dgst -sha256" \
    "$(ratio "$(median hash "$hash" tarnwick)" "$(median hash "$hash" openssl)")" 0.8
  target "inspect 4 KiB: tarnwick ÷ sha256sum" \
    "$(ratio "$(median startup 4KiB tarnwick)" "$(median startup 4KiB sha256sum)")" 1.0
  target "liveness +$live_top single-thread processes: ÷ fuser" \
    "$(ratio "$(median liveness "sleep+$live_top" tarnwick)" "$(median liveness "sleep+$live_top" fuser)")" 0.7
  target "liveness +$live_top processes of 20 threads: ÷ fuser" \
    "$(ratio "$(median liveness "threads+$live_top" tarnwick)" "$(median liveness "threads+$live_top" fuser)")" 1.5
  target "liveness $device device-like: ÷ reading every mapping list once" \
    "$(ratio "$(median device "$device" tarnwick)" "$(median device "$device" "maps floor")")" 1.1
  target "apply $n_apply files at +0: ÷ shell loop" \
    "$(ratio "$(median apply "$n_apply+0" tarnwick)" "$(median apply "$n_apply+0" "shell loop")")" 0.25
  target "apply $n_apply files at +0: ÷ durable floor" \
    "$(ratio "$(median apply "$n_apply+0" tarnwick)" "$(median apply "$n_apply+0" "durable floor")")" 1.5
  target "scan $n_scan entries: ÷ find -xdev -printf" \
    "$(ratio "$(median scan "$n_scan" tarnwick)" "$(median scan "$n_scan" find)")" 1.2
  target "reconcile $n_rec orphans: ÷ apply of the same files" \
    "$(ratio "$(median reconcile "$n_rec" tarnwick)" "$(median reconcile "$n_rec" apply)")" 1.2
  local peak
  peak=$(awk -F'\t' 'NR > 1 && $3 > m { m = $3 } END { print m + 0 }' "$results/memory.tsv")
  printf '| peak memory of every command | %s KiB | < 8192 KiB | %s |\n' "$peak" \
    "$(awk -v p="$peak" 'BEGIN { print (p > 0 && p < 8192) ? "met" : "NOT met" }')"
}

crossing() { # where the shell loop becomes cheaper than apply, per file count
  local extras top n a b c d
  extras=$(awk -F'\t' '$1 == "apply" { split($2, p, "+"); print p[2] }' "$tsv" | sort -n | uniq)
  top=$(echo "$extras" | tail -1)
  for n in $(awk -F'\t' '$1 == "apply" { split($2, p, "+"); print p[1] }' "$tsv" | sort -n | uniq); do
    a=$(median apply "$n+0" tarnwick) b=$(median apply "$n+$top" tarnwick)
    c=$(median apply "$n+0" "shell loop") d=$(median apply "$n+$top" "shell loop")
    [ -n "$a" ] && [ -n "$b" ] && [ -n "$c" ] && [ -n "$d" ] || continue
    awk -v n="$n" -v a="$a" -v b="$b" -v c="$c" -v d="$d" -v e="$top" 'BEGIN {
      st = (b - a) / e; sl = (d - c) / e
      if (a >= c) printf "- %d files: the loop is cheaper already at +0 processes\n", n
      else if (st <= sl) printf "- %d files: apply stays cheaper at every process count\n", n
      else printf "- %d files: the loop becomes cheaper at about +%d processes (linear between +0 and +%d)\n", n, (c - a) / (st - sl), e
    }'
  done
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
  local top
  top=$(awk -F'\t' '$1 == "apply" { split($2, p, "+"); if (p[2] + 0 > m) m = p[2] + 0 } END { print m + 0 }' "$tsv")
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
     "" using 1:5 with linespoints title "tarnwick apply, +$top", \
     "" using 1:6 with linespoints title "shell loop, +$top", \
     "" using 1:7 with linespoints title "durable floor, +$top"
GP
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
  printf -- '- tarnwick: commit %s, preset bench (static, Release)\n' "$commit"
  printf -- '- run: %s mode, %s, %d s; load average at the end %s\n' "$mode" "$ended" \
    "$seconds" "$load"
  if [ -s "$results/load.tsv" ]; then
    sort -t$'\t' -k3,3n "$results/load.tsv" | awk -F'\t' '
      { v[NR] = $3 } END { if (NR) printf "- one-minute load average at the start of each case (other work shares this 2-core machine): min %s, median %s, max %s over %d cases\n", v[1], v[int((NR + 1) / 2)], v[NR], NR }'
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
    echo "case instead of three, and the 1024-file \`apply\` only at +0 processes,"
    echo "so that the run fits in about 15 minutes on this machine."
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
  echo "## Where the shell loop overtakes apply"
  echo
  crossing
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
  echo "## Plots"
  echo
  echo "![liveness check time against process count](liveness.png)"
  echo
  echo "![apply time against file count](apply.png)"
  if [ -f "$notes" ]; then
    echo
    cat "$notes"
  fi
} >"$results/summary.md"

echo
sed -n '/^## Targets/,/^## Every case/p' "$results/summary.md" | sed '$d'
echo "results: ${results}/ (summary.md, results.tsv, plots); $seconds s"
