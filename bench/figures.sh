# shellcheck shell=bash
# The figures that bench/summarize.sh derives from one run's results, sourced
# by it: the targets tables and where the shell loop overtakes apply. Each
# function reads $results (the directory bench/run.sh wrote) and prints
# Markdown.
# shellcheck disable=SC2154 # results is set by the script that sources this

median() { # median ms of group, case, command; empty when not measured
  awk -F'\t' -v g="$1" -v c="$2" -v m="$3" '$1 == g && $2 == c && $3 == m { print $4 }' \
    "$results/results.tsv"
}

ratio() { # "a / b" to six places, so that target judges it as measured, or "n/a"
  if [ -n "$1" ] && [ -n "$2" ]; then awk -v a="$1" -v b="$2" 'BEGIN { printf "%.6f", a / b }'
  else echo n/a; fi
}

# label, measured value, limit, bound as printed: one row of a targets
# table. A value held is at most the limit (under it for a "<" bound),
# judged as given; a ratio is printed to two places.
target() {
  local verdict="not measured" bound=${4:-≤ $3} shown=$2
  if [ "$2" != n/a ] && [ -n "$2" ]; then
    verdict=$(awk -v v="${2%% *}" -v l="$3" -v strict="${bound:0:1}" \
      'BEGIN { print (strict == "<" ? v < l : v <= l) ? "held" : "not held" }')
  fi
  if [[ $2 =~ ^[0-9]+\.[0-9]+$ ]]; then shown=$(awk -v v="$2" 'BEGIN { printf "%.2f", v }'); fi
  printf '| %s | %s | %s | %s |\n' "$1" "$bound" "$shown" "$verdict"
}

# The distinct values of one side of the "N+EXTRA" cases of group, ascending:
# side 1 is the file count, side 2 the process count.
sides() {
  awk -F'\t' -v g="$1" -v s="$2" '$1 == g { split($2, p, "+"); print p[s] + 0 }' \
    "$results/results.tsv" | sort -n | uniq
}

# The file count the removal targets speak of: 256 when measured, else the
# largest measured.
target_files() {
  if [ -n "$(median apply "256+0" tarnwick)" ]; then echo 256; else sides apply 1 | tail -1; fi
}

# The crowd of the first ratio: 200 single-thread processes when measured,
# else the smallest crowd there is.
target_crowd() {
  if sides apply 2 | grep -qx 200; then echo 200; else sides apply 2 | grep -vx 0 | head -1; fi
}

# The least the reconcile ratio of group and case can be: apply plus
# unlinking the receipts alone (durable_floor --retire, one start of a
# process included), ÷ apply; a row only where the unlinks were measured.
retirement_floor() {
  local applied unlinked
  applied=$(median "$1" "$2" apply) unlinked=$(median "$1" "$2" "receipts unlinked")
  [ -n "$unlinked" ] || return 0
  target "its floor: apply and the receipts' unlinks alone ÷ apply" \
    "$(ratio "$(awk -v a="$applied" -v u="$unlinked" 'BEGIN { print a + u }')" "$applied")" \
    1.2 "(≤ 1.2)"
}

# The targets of removal at device scale.
targets() {
  local n crowd top device files extra reconciled memory
  n=$(target_files) crowd=$(target_crowd) top=$(sides apply 2 | tail -1)
  device=$(awk -F'\t' '$1 == "device-apply" { print $2; exit }' "$results/results.tsv")
  files=${device%+*} extra=${device#*+}
  reconciled=$(sides reconcile 1 | tail -1)
  echo '| target | bound | measured | |'
  echo '|---|---:|---:|---|'
  # The two sides taking turns among one running crowd where measured (see
  # measure_apply_turns), then or else the two cases of the apply table.
  local table
  table=$(ratio "$(median apply "$n+$crowd" tarnwick)" "$(median apply "$n+0" tarnwick)")
  if [ -n "$(median apply-turns "$n+$crowd" "+0")" ]; then
    target "apply $n files at +$crowd single-thread processes ÷ at +0, taking turns" \
      "$(ratio "$(median apply-turns "$n+$crowd" "+$crowd")" \
        "$(median apply-turns "$n+$crowd" "+0")")" 1.5
    target "the same from the apply table (each case among its own crowd)" "$table" 1.5
  else
    target "apply $n files at +$crowd single-thread processes ÷ at +0" "$table" 1.5
  fi
  target "apply $files files among $extra device-like processes ÷ the shell loop" \
    "$(ratio "$(median device-apply "$device" tarnwick)" \
      "$(median device-apply "$device" "shell loop")")" 0.05
  target "apply $n files at +$top processes ÷ the shell loop at +$top" \
    "$(ratio "$(median apply "$n+$top" tarnwick)" "$(median apply "$n+$top" "shell loop")")" 0.05
  target "apply $n files at +0 ÷ the durable floor" \
    "$(ratio "$(median apply "$n+0" tarnwick)" "$(median apply "$n+0" "durable floor")")" 0.5
  target "reconcile $reconciled orphans ÷ apply of the same files" \
    "$(ratio "$(median reconcile "$reconciled" tarnwick)" \
      "$(median reconcile "$reconciled" apply)")" 1.2
  retirement_floor reconcile "$reconciled"
  if [ -n "$(median reconcile-plain "$reconciled" tarnwick)" ]; then
    target "the same on ext4 mounted without discard (a loop image)" \
      "$(ratio "$(median reconcile-plain "$reconciled" tarnwick)" \
        "$(median reconcile-plain "$reconciled" apply)")" 1.2
    retirement_floor reconcile-plain "$reconciled"
  fi
  # The row of memory.tsv is "apply device+EXTRA, RETIRED retired".
  memory=$(awk -F'\t' '$1 ~ /^apply device\+/ { split($1, w, /[+,]/); print $2, $3, w[2] + 0; exit }' \
    "$results/memory.tsv")
  if [ -n "$memory" ]; then
    read -r files kib extra <<<"$memory"
    target "peak memory of apply of $files entries among $extra device-like processes" \
      "$kib KiB" 8192 "< 8 MiB"
  else
    target "peak memory of apply among device-like processes" n/a 8192 "< 8 MiB"
  fi
}

# The targets that the earlier work set, still checked.
earlier_targets() {
  local hash live_top n scanned device peak
  hash=$(awk -F'\t' '$1 == "hash" { print $2; exit }' "$results/results.tsv")
  live_top=$(sides liveness 2 | tail -1)
  n=$(target_files) scanned=$(sides scan 1 | tail -1)
  device=$(awk -F'\t' '$1 == "device" { print $2; exit }' "$results/results.tsv")
  echo '| target | bound | measured | |'
  echo '|---|---:|---:|---|'
  target "hashing $hash: tarnwick ÷ openssl dgst -sha256" \
    "$(ratio "$(median hash "$hash" tarnwick)" "$(median hash "$hash" openssl)")" 0.8
  target "inspect 4 KiB: tarnwick ÷ sha256sum" \
    "$(ratio "$(median startup 4KiB tarnwick)" "$(median startup 4KiB sha256sum)")" 1.0
  target "liveness +$live_top single-thread processes: ÷ fuser" \
    "$(ratio "$(median liveness "sleep+$live_top" tarnwick)" \
      "$(median liveness "sleep+$live_top" fuser)")" 0.7
  target "liveness +$live_top processes of 20 threads: ÷ fuser" \
    "$(ratio "$(median liveness "threads+$live_top" tarnwick)" \
      "$(median liveness "threads+$live_top" fuser)")" 1.5
  target "liveness $device device-like: ÷ reading every mapping list once" \
    "$(ratio "$(median device "$device" tarnwick)" "$(median device "$device" "maps floor")")" 1.1
  target "apply $n files at +0: ÷ shell loop" \
    "$(ratio "$(median apply "$n+0" tarnwick)" "$(median apply "$n+0" "shell loop")")" 0.25
  target "scan $scanned entries: ÷ find -xdev -printf" \
    "$(ratio "$(median scan "$scanned" tarnwick)" "$(median scan "$scanned" find)")" 1.2
  peak=$(awk -F'\t' 'NR > 1 && $3 > m { m = $3 } END { print m + 0 }' "$results/memory.tsv")
  target "peak memory of every command" "$peak KiB" 8192 "< 8 MiB"
}

# Per file count, where the shell loop becomes cheaper than apply (and where
# apply becomes cheaper again), linear between the measured process counts.
crossing() {
  local n extra tool loop
  for n in $(sides apply 1); do
    for extra in $(sides apply 2); do
      tool=$(median apply "$n+$extra" tarnwick) loop=$(median apply "$n+$extra" "shell loop")
      if [ -n "$tool" ] && [ -n "$loop" ]; then echo "$extra $tool $loop"; fi
    done | awk -v n="$n" '
      { e[NR] = $1; d[NR] = $2 - $3 }
      function at(i) { return e[i - 1] + (e[i] - e[i - 1]) * -d[i - 1] / (d[i] - d[i - 1]) }
      END {
        if (NR < 2) exit
        k = 0
        if (d[1] >= 0) said[++k] = "the loop is cheaper already at +0 processes"
        for (i = 2; i <= NR; i++) {
          if (d[i - 1] < 0 && d[i] >= 0) turn = "the loop becomes cheaper"
          else if (d[i - 1] >= 0 && d[i] < 0) turn = "apply becomes cheaper again"
          else continue
          said[++k] = sprintf("%s at about +%d processes (linear between +%d and +%d)", turn, at(i), e[i - 1], e[i])
        }
        if (k == 0) said[++k] = sprintf("apply stays cheaper at every process count measured (up to +%d)", e[NR])
        line = sprintf("- %d files: %s", n, said[1])
        for (i = 2; i <= k; i++) line = line "; " said[i]
        print line
      }'
  done
}
