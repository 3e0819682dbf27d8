#!/bin/bash
# Compares the file layer's copy (SimpleCopyFile, 64 KiB buffer) and its posix_file read and
# write loops with dd (bs=64k and bs=1M) and `cp --reflink=never`, on a 1 GiB file, with a hot
# page cache and, where the kernel lets this process drop it, a cold one. Target: the file layer
# within 5% of `dd bs=64k`.
# Usage: bench/file_copy_compare.sh [BUILD_DIR] [WORK_DIR]
# Environment: FILE_MIB (1024), RUNS (5).
set -euo pipefail

BUILD_DIR=$(realpath "${1:-build}")
WORK_DIR=${2:-/tmp/file-copy-bench}
FILE_MIB=${FILE_MIB:-1024}
RUNS=${RUNS:-5}
DRIVER=$BUILD_DIR/bench/file_copy_bench_driver
[[ -x $DRIVER ]] || { echo "build bench/file_copy_bench_driver first" >&2; exit 1; }
command -v hyperfine >/dev/null || { echo "hyperfine is needed" >&2; exit 1; }

mkdir -p "$WORK_DIR"
SOURCE=$WORK_DIR/source
TARGET=$WORK_DIR/target
if [[ ! -f $SOURCE || $(stat -c %s "$SOURCE") -ne $((FILE_MIB << 20)) ]]; then
  head -c $((FILE_MIB << 20)) /dev/urandom > "$SOURCE"
fi

drop_caches() { sync && echo 3 > /proc/sys/vm/drop_caches; }
COLD=1
drop_caches 2>/dev/null || COLD=0

run() {  # run LABEL PREPARE
  local label=$1 prepare=$2
  echo "== $label =="
  hyperfine --runs "$RUNS" --warmup 1 --prepare "$prepare" --export-markdown "$WORK_DIR/$label.md" \
    -n "file layer copy" "$DRIVER copy $SOURCE $TARGET" \
    -n "dd bs=64k copy" "dd if=$SOURCE of=$TARGET bs=64k status=none" \
    -n "dd bs=1M copy" "dd if=$SOURCE of=$TARGET bs=1M status=none" \
    -n "cp --reflink=never" "cp --reflink=never $SOURCE $TARGET" \
    -n "posix_file read loop" "$DRIVER read $SOURCE" \
    -n "dd bs=64k read" "dd if=$SOURCE of=/dev/null bs=64k status=none" \
    -n "posix_file write loop" "$DRIVER write $TARGET $FILE_MIB" \
    -n "dd bs=64k write" "dd if=/dev/zero of=$TARGET bs=64k count=$((FILE_MIB * 16)) status=none"
  cat "$WORK_DIR/$label.md"
}

run hot "rm -f $TARGET"
if [[ $COLD == 1 ]]; then
  run cold "rm -f $TARGET; sync; echo 3 > /proc/sys/vm/drop_caches"
else
  echo "== cold: skipped (cannot drop the page cache here) =="
fi
rm -f "$TARGET"
