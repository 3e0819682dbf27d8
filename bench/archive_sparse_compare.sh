#!/bin/bash
# The sparse pass of an archive's save next to `fallocate --punch-hole` over the same ranges: an
# archive of DATA_MIB (4096) mebibytes in items of ITEM_MIB (32), every other item invalidated.
# Rounds interleave the two on fresh, fully allocated copies of the archive; each line gives the
# load average before the round. The fallocate side runs one process per range, as a script
# would. Target: the save no slower than fallocate.
# Usage: bench/archive_sparse_compare.sh [BUILD_DIR] [WORK_DIR]
# Environment: DATA_MIB (4096), ITEM_MIB (32), RUNS (3).
set -euo pipefail

BUILD_DIR=$(realpath "${1:-build}")
WORK_DIR=${2:-/tmp/archive-sparse-bench}
DATA_MIB=${DATA_MIB:-4096}
ITEM_MIB=${ITEM_MIB:-32}
RUNS=${RUNS:-3}
DRIVER=$BUILD_DIR/bench/archive_sparse_bench_driver
[[ -x $DRIVER ]] || { echo "build bench/archive_sparse_bench_driver first" >&2; exit 1; }

BASE=$WORK_DIR/base
RUN=$WORK_DIR/run
mkdir -p "$BASE" "$RUN"
if [[ ! -f $BASE/data || $(stat -c %s "$BASE/data") -lt $((DATA_MIB << 20)) ]]; then
  "$DRIVER" make "$BASE" "$DATA_MIB" "$ITEM_MIB"
fi
RANGES=$(wc -l < "$BASE/ranges")

fresh_copy() {
  cp --sparse=never "$BASE/metadata" "$BASE/data" "$RUN/"
  sync
}
allocated() { echo $(($(stat -c %b "$RUN/data") * $(stat -c %B "$RUN/data"))); }
seconds_since() { echo "scale=3; ($(date +%s%N) - $1) / 1000000000" | bc; }

echo "data ${DATA_MIB} MiB, items of ${ITEM_MIB} MiB, ${RANGES} ranges freed, $(nproc) cores"
printf '%-6s %-10s %10s %16s %16s  %s\n' round side seconds allocated_before allocated_after load
for round in $(seq 1 "$RUNS"); do
  fresh_copy
  load=$(cut -d' ' -f1-3 /proc/loadavg)
  read -r _ save _ before _ after < <("$DRIVER" save "$RUN")
  printf '%-6s %-10s %10s %16s %16s  %s\n' "$round" save "$save" "$before" "$after" "$load"

  fresh_copy
  load=$(cut -d' ' -f1-3 /proc/loadavg)
  before=$(allocated)
  start=$(date +%s%N)
  while read -r offset length; do
    fallocate --punch-hole --keep-size --offset "$offset" --length "$length" "$RUN/data"
  done < "$BASE/ranges"
  sync "$RUN/data"
  took=$(seconds_since "$start")
  printf '%-6s %-10s %10s %16s %16s  %s\n' "$round" fallocate "$took" "$before" "$(allocated)" "$load"
done
rm -f --one-file-system "$RUN/metadata" "$RUN/data"
