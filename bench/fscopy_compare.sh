#!/bin/bash
# Compares the parallel file-tree copy with `rsync -a` and `cp -a` on the same machine:
#   (a) many small files in a deep tree, (b) a few large files; cold (absent) destination.
# Usage: bench/fscopy_compare.sh [BUILD_DIR] [WORK_DIR]
# Environment: SMALL_FILES (100000), BIG_FILES (3), BIG_FILE_MIB (1024), RUNS (1).
# Each copy is timed alone and again including a following `sync`, because the engine flushes
# every file to stable storage and the other two tools do not. Peak memory from /usr/bin/time.
set -euo pipefail

BUILD_DIR=${1:-build}
WORK_DIR=${2:-/tmp/fscopy-bench}
SMALL_FILES=${SMALL_FILES:-100000}
BIG_FILES=${BIG_FILES:-3}
BIG_FILE_MIB=${BIG_FILE_MIB:-1024}
RUNS=${RUNS:-1}

if [[ -x "$BUILD_DIR/agents/cmd/quill-agent" ]] && "$BUILD_DIR/agents/cmd/quill-agent" file-copy --help >/dev/null 2>&1; then
  ENGINE=(quill "$BUILD_DIR/agents/cmd/quill-agent")
elif [[ -x "$BUILD_DIR/bench/fscopy_bench_driver" ]]; then
  ENGINE=(driver "$BUILD_DIR/bench/fscopy_bench_driver")
else
  echo "neither quill-agent with file-copy nor bench/fscopy_bench_driver is built in $BUILD_DIR" >&2
  exit 1
fi

mkdir -p "$WORK_DIR"
SMALL_SRC=$WORK_DIR/small-src
BIG_SRC=$WORK_DIR/big-src
# Every copy goes to a fresh directory; old copies are removed only between data sets, so that
# removing them does not run beside a measurement.

make_small() {
  [[ -f "$SMALL_SRC/.complete-$SMALL_FILES" ]] && return
  rm -rf "$SMALL_SRC"
  python3 - "$SMALL_SRC" "$SMALL_FILES" <<'PY'
import os, random, sys
root, total = sys.argv[1], int(sys.argv[2])
random.seed(7)
# A deep tree: 10 files per directory, directories nested 8 levels with fan-out 4.
dirs = [root]
os.makedirs(root)
made = 0
queue = [(root, 0)]
while made < total:
    d, depth = queue.pop(0)
    for i in range(10):
        if made >= total:
            break
        with open(os.path.join(d, "f%d" % i), "wb") as f:
            f.write(os.urandom(random.choice([0, 100, 700, 1500, 4000, 9000])))
        made += 1
    for i in range(4 if depth < 8 else 0):
        sub = os.path.join(d, "d%d" % i)
        os.mkdir(sub)
        queue.append((sub, depth + 1))
    if not queue:
        queue.append((d, depth))
PY
  touch "$SMALL_SRC/.complete-$SMALL_FILES"
}

make_big() {
  [[ -f "$BIG_SRC/.complete-$BIG_FILES-$BIG_FILE_MIB" ]] && return
  rm -rf "$BIG_SRC"
  mkdir -p "$BIG_SRC"
  for i in $(seq 1 "$BIG_FILES"); do
    head -c "$((BIG_FILE_MIB * 1024 * 1024))" /dev/urandom >"$BIG_SRC/big$i"
  done
  touch "$BIG_SRC/.complete-$BIG_FILES-$BIG_FILE_MIB"
}

# Prints "<copy seconds> <copy+sync seconds> <peak RSS KiB>".
measure() {
  local tool=$1 src=$2
  local DST
  DST=$WORK_DIR/copies/$tool-$(date +%s%N)
  mkdir -p "$WORK_DIR/copies"
  sync
  local start end synced log
  log=$(mktemp)
  start=$(date +%s.%N)
  case $tool in
    engine)
      if [[ ${ENGINE[0]} == quill ]]; then
        /usr/bin/time -f "%M" -o "$log" "${ENGINE[1]}" file-copy \
          --arguments "{\"source\":\"$src/\",\"destination\":\"$DST/\"}" >/dev/null 2>&1
      else
        /usr/bin/time -f "%M" -o "$log" "${ENGINE[1]}" "$src/" "$DST/" >/dev/null 2>&1
      fi
      ;;
    rsync) /usr/bin/time -f "%M" -o "$log" rsync -a "$src/" "$DST/" ;;
    cp) /usr/bin/time -f "%M" -o "$log" cp -a "$src" "$DST" ;;
  esac
  end=$(date +%s.%N)
  sync
  synced=$(date +%s.%N)
  echo "$(echo "$end - $start" | bc) $(echo "$synced - $start" | bc) $(tail -1 "$log")"
  rm -f "$log"
}

report() {
  local name=$1 src=$2
  declare -A copy total rss
  for tool in engine rsync cp; do
    local best_c=999999 best_t=999999 peak=0
    for _ in $(seq 1 "$RUNS"); do
      read -r c t m < <(measure "$tool" "$src")
      best_c=$(echo "if ($c < $best_c) $c else $best_c" | bc)
      best_t=$(echo "if ($t < $best_t) $t else $best_t" | bc)
      ((m > peak)) && peak=$m
    done
    copy[$tool]=$best_c
    total[$tool]=$best_t
    rss[$tool]=$peak
  done
  echo "== $name"
  printf "%-8s %12s %16s %14s\n" tool "copy s" "copy+sync s" "peak RSS MiB"
  for tool in engine rsync cp; do
    printf "%-8s %12.2f %16.2f %14.1f\n" "$tool" "${copy[$tool]}" "${total[$tool]}" \
      "$(echo "${rss[$tool]} / 1024" | bc -l)"
  done
  printf "rsync/engine: copy %.2fx, copy+sync %.2fx\n" \
    "$(echo "${copy[rsync]} / ${copy[engine]}" | bc -l)" "$(echo "${total[rsync]} / ${total[engine]}" | bc -l)"
  printf "engine/cp:    copy %.2fx, copy+sync %.2fx\n" \
    "$(echo "${copy[engine]} / ${copy[cp]}" | bc -l)" "$(echo "${total[engine]} / ${total[cp]}" | bc -l)"
}

echo "engine: ${ENGINE[*]}; processors: $(nproc); file system: $(df -T "$WORK_DIR" | awk 'NR==2{print $2}')"
echo "page cache not dropped between runs (needs /proc/sys/vm/drop_caches); sources are warm"
rm -rf "$WORK_DIR/copies"
make_small
report "(a) $SMALL_FILES small files, deep tree" "$SMALL_SRC"
rm -rf "$WORK_DIR/copies"
make_big
report "(b) $BIG_FILES files of $BIG_FILE_MIB MiB" "$BIG_SRC"
rm -rf "$WORK_DIR/copies"
