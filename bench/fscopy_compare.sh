#!/bin/bash
# Compares the parallel file-tree copy with its peers on the same machine, ours / peer per pair:
#   peers    `rsync -a --fsync` (as durable as ours, which flushes every file it writes), and
#            `rsync -a` and `cp -a`, which leave their writes in the page cache
#   cases    (a) many small files in a deep tree, (b) a few large files, (c) sparse files (a
#            hole-heavy image), each into an absent destination; (d) incremental: the small tree
#            again onto an earlier copy of it after 1% of its files changed
# Each round runs every tool once, in an order that rotates from round to round, so that all meet
# the same load; the figure is the median of the rounds. No machine-wide `sync` runs: other
# users of the machine would pay for it, and the durability-equal peer makes it unnecessary.
# Usage: bench/fscopy_compare.sh [BUILD_DIR] [WORK_DIR]
# Environment: SMALL_FILES (100000), BIG_FILES (3), BIG_FILE_MIB (1024), SPARSE_FILE_MIB (2048),
#              RUNS (3, at least 3).
set -euo pipefail

BUILD_DIR=${1:-build}
WORK_DIR=${2:-/tmp/fscopy-bench}
SMALL_FILES=${SMALL_FILES:-100000}
BIG_FILES=${BIG_FILES:-3}
BIG_FILE_MIB=${BIG_FILE_MIB:-1024}
SPARSE_FILE_MIB=${SPARSE_FILE_MIB:-2048}
RUNS=${RUNS:-3}
((RUNS >= 3)) || RUNS=3

if [[ -x "$BUILD_DIR/agents/cmd/quill-agent" ]] && "$BUILD_DIR/agents/cmd/quill-agent" file-copy --help >/dev/null 2>&1; then
  ENGINE=(quill "$BUILD_DIR/agents/cmd/quill-agent")
elif [[ -x "$BUILD_DIR/bench/fscopy_bench_driver" ]]; then
  ENGINE=(driver "$BUILD_DIR/bench/fscopy_bench_driver")
else
  echo "neither quill-agent with file-copy nor bench/fscopy_bench_driver is built in $BUILD_DIR" >&2
  exit 1
fi
TOOLS=(ours rsync-fsync rsync cp)

mkdir -p "$WORK_DIR"
SMALL_SRC=$WORK_DIR/small-src
BIG_SRC=$WORK_DIR/big-src
SPARSE_SRC=$WORK_DIR/sparse-src
COPIES=$WORK_DIR/copies

remove() { rm -rf --one-file-system "$@"; }

make_small() {
  [[ -f "$SMALL_SRC/.complete-$SMALL_FILES" ]] && return
  remove "$SMALL_SRC"
  python3 - "$SMALL_SRC" "$SMALL_FILES" <<'PY'
import os, random, sys
root, total = sys.argv[1], int(sys.argv[2])
random.seed(7)
# A deep tree: 10 files per directory, directories nested 8 levels with fan-out 4.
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
  remove "$BIG_SRC"
  mkdir -p "$BIG_SRC"
  for i in $(seq 1 "$BIG_FILES"); do
    head -c "$((BIG_FILE_MIB * 1024 * 1024))" /dev/urandom >"$BIG_SRC/big$i"
  done
  touch "$BIG_SRC/.complete-$BIG_FILES-$BIG_FILE_MIB"
}

# A disk image of SPARSE_FILE_MIB with 1 MiB of data every 64 MiB, the rest holes.
make_sparse() {
  [[ -f "$SPARSE_SRC/.complete-$SPARSE_FILE_MIB" ]] && return
  remove "$SPARSE_SRC"
  mkdir -p "$SPARSE_SRC"
  truncate -s "${SPARSE_FILE_MIB}M" "$SPARSE_SRC/disk.img"
  for ((at = 0; at < SPARSE_FILE_MIB; at += 64)); do
    head -c $((1024 * 1024)) /dev/urandom |
      dd of="$SPARSE_SRC/disk.img" bs=1M seek="$at" conv=notrunc status=none
  done
  touch "$SPARSE_SRC/.complete-$SPARSE_FILE_MIB"
}

# Copies $2 into $3 with tool $1; prints "<seconds> <peak RSS KiB>".
copy() {
  local tool=$1 src=$2 dst=$3 log start end
  log=$(mktemp)
  start=$(date +%s.%N)
  case $tool in
    ours)
      if [[ ${ENGINE[0]} == quill ]]; then
        /usr/bin/time -f "%M" -o "$log" "${ENGINE[1]}" file-copy \
          --arguments "{\"source\":\"$src/\",\"destination\":\"$dst/\"}" >/dev/null 2>&1
      else
        /usr/bin/time -f "%M" -o "$log" "${ENGINE[1]}" "$src/" "$dst/" >/dev/null 2>&1
      fi
      ;;
    rsync-fsync) /usr/bin/time -f "%M" -o "$log" rsync -a --sparse --fsync "$src/" "$dst/" ;;
    rsync) /usr/bin/time -f "%M" -o "$log" rsync -a --sparse "$src/" "$dst/" ;;
    cp) /usr/bin/time -f "%M" -o "$log" cp -a --sparse=always "$src/." "$dst" ;;
  esac
  end=$(date +%s.%N)
  echo "$(echo "$end - $start" | bc) $(tail -1 "$log")"
  rm -f "$log"
}

median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

# Changes 1% of the small tree's files (new contents, same names) in a copy of the source kept
# beside it, so the incremental case has something to bring over.
make_changed_small() {
  local changed=$WORK_DIR/small-changed
  if [[ ! -f "$changed/.complete-$SMALL_FILES" ]]; then
    remove "$changed"
    cp -a "$SMALL_SRC" "$changed"
    find "$changed" -type f -name 'f*' | awk 'NR % 100 == 0' | while read -r f; do
      head -c 2048 /dev/urandom >"$f"
    done
    touch "$changed/.complete-$SMALL_FILES"
  fi
  echo "$changed"
}

# Runs RUNS rounds of every tool on $2 and prints the table; with $3 = incremental, each copy
# goes onto a fresh earlier copy of the small tree (made outside the timing) instead of nowhere.
report() {
  local name=$1 src=$2 mode=${3:-fresh}
  declare -A secs rss
  local round i tool dst
  for round in $(seq 1 "$RUNS"); do
    for i in "${!TOOLS[@]}"; do
      tool=${TOOLS[$(((i + round) % ${#TOOLS[@]}))]}
      dst=$COPIES/$tool-$round
      if [[ $mode == incremental ]]; then
        cp -a "$SMALL_SRC" "$dst"
      else
        mkdir -p "$COPIES"
      fi
      read -r s m < <(copy "$tool" "$src" "$dst")
      secs[$tool]="${secs[$tool]:-} $s"
      ((m > ${rss[$tool]:-0})) && rss[$tool]=$m
      remove "$dst"
    done
  done
  echo "== $name (median of $RUNS interleaved rounds; load $(cut -d' ' -f1-3 /proc/loadavg))"
  printf "%-12s %10s %14s\n" tool "seconds" "peak RSS MiB"
  declare -A med
  for tool in "${TOOLS[@]}"; do
    # shellcheck disable=SC2086
    med[$tool]=$(median ${secs[$tool]})
    printf "%-12s %10.2f %14.1f\n" "$tool" "${med[$tool]}" "$(echo "${rss[$tool]} / 1024" | bc -l)"
  done
  for peer in rsync-fsync rsync cp; do
    printf "ours / %-12s %.2fx\n" "$peer" "$(echo "${med[ours]} / ${med[$peer]}" | bc -l)"
  done
}

echo "engine: ${ENGINE[*]}; processors: $(nproc); file system: $(df -T "$WORK_DIR" | awk 'NR==2{print $2}')"
echo "page cache not dropped between runs (needs /proc/sys/vm/drop_caches); sources are warm"
remove "$COPIES"
mkdir -p "$COPIES"
make_small
report "(a) $SMALL_FILES small files, deep tree" "$SMALL_SRC"
report "(d) incremental: the same tree onto an earlier copy, 1% of files changed" \
  "$(make_changed_small)" incremental
make_big
report "(b) $BIG_FILES files of $BIG_FILE_MIB MiB" "$BIG_SRC"
make_sparse
report "(c) a sparse file of $SPARSE_FILE_MIB MiB, 1 MiB of data every 64 MiB" "$SPARSE_SRC"
remove "$COPIES"
