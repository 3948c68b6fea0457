#!/usr/bin/env bash
# Writes the orphaned receipts of the reconcile benchmark with tarnwick-receipt:
# the files and manifest come from bench_fixture, each file gets a receipt
# owned by a helper process, and the helper is then ended by its id.
#   bash bench/orphans.sh RECEIPT_TOOL FIXTURE DIR N
set -euo pipefail
receipt=$1 fixture=$2 dir=$3 count=$4
"$fixture" files "$dir" "$count"
sleep 1000000 &
owner=$!
for file in "$dir"/tmp/*; do
  "$receipt" record "$file" --owner "$owner" --receipt-root "$dir/receipts" \
    --tmp-root "$dir/tmp" >/dev/null
done
kill -KILL "$owner"
wait "$owner" 2>/dev/null || true
sync -f "$dir"
