#!/bin/bash
# Compares the parallel file-tree copy with what a user would run for a durable copy, on a file
# system of its own (ext4 on a loop device that this script makes), so a flush writes only the
# copy being timed and no other user of the machine pays for it:
#   peers    `cp -a && sync -f` and `rsync -a && sync -f`: as durable as ours once they return
#            (ours flushes the destination's file system itself before it returns)
#   cases    (a) many small files in a deep tree, (b) a few large files, (c) a sparse file (a
#            hole-heavy image), each into an absent destination; (d) incremental: the small tree
#            again onto an earlier copy of it after 1% of its files changed
# Sources live on the same file system and are flushed before the first round; each destination
# is removed and the removal flushed outside the timing. Each round runs every tool once, in an
# order that rotates from round to round, so that all meet the same load. A case's figure is the
# median of its rounds' ratios (ours / peer of the same round); its verdict against the target
# (<= 1.0x `cp -a && sync -f`) is "met" only when every round met it, "missed" when none did,
# else "unresolved". Needs root (mount, losetup); everything it made is removed on exit.
# Usage: bench/fscopy_compare.sh [BUILD_DIR] [WORK_DIR]
# Environment: SMALL_FILES (22459), BIG_FILES (3), BIG_FILE_MIB (512), SPARSE_FILE_MIB (2048),
#              RUNS (5, at least 3), CASES ("small incremental big sparse": which to run).
set -euo pipefail

BUILD_DIR=$(realpath "${1:-build}")
WORK_DIR=${2:-/var/tmp/fscopy-bench}
SMALL_FILES=${SMALL_FILES:-22459}
BIG_FILES=${BIG_FILES:-3}
BIG_FILE_MIB=${BIG_FILE_MIB:-512}
SPARSE_FILE_MIB=${SPARSE_FILE_MIB:-2048}
RUNS=${RUNS:-5}
CASES=" ${CASES:-small incremental big sparse} "
((RUNS >= 3)) || RUNS=3
TARGET=1.0

[[ $(id -u) == 0 ]] || { echo "run as root (it mounts a loop device)" >&2; exit 1; }
# In a mount namespace of its own: the file system is seen by no other process (a namespace made
# meanwhile elsewhere would keep a copy of it mounted) and goes with the run however it ends.
if [[ -z ${FSCOPY_COMPARE_NS:-} ]]; then
  FSCOPY_COMPARE_NS=1 exec unshare -m --propagation private "$0" "$@"
fi
if [[ -x "$BUILD_DIR/agents/cmd/quill-agent" ]] && "$BUILD_DIR/agents/cmd/quill-agent" file-copy --help >/dev/null 2>&1; then
  ENGINE=(quill "$BUILD_DIR/agents/cmd/quill-agent")
elif [[ -x "$BUILD_DIR/bench/fscopy_bench_driver" ]]; then
  ENGINE=(driver "$BUILD_DIR/bench/fscopy_bench_driver")
else
  echo "neither quill-agent with file-copy nor bench/fscopy_bench_driver is built in $BUILD_DIR" >&2
  exit 1
fi
TOOLS=(ours cp rsync)
RSYNC_SPARSE=()

IMAGE=$WORK_DIR/fs.img
MNT=$WORK_DIR/mnt
cleanup() {
  # The loop device is let go with the last mount of it (mount -o loop sets it to clear itself).
  if mountpoint -q "$MNT"; then umount "$MNT" || umount -l "$MNT"; fi
  rm -f "$IMAGE"
  rmdir "$MNT" 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Room for every source and two copies of the largest, with slack for ext4's own blocks.
image_mib=$((3 * BIG_FILES * BIG_FILE_MIB + 3 * SMALL_FILES * 20 / 1024 + 512))
mkdir -p "$WORK_DIR" "$MNT"
rm -f "$IMAGE"
truncate -s "${image_mib}M" "$IMAGE"
# Inode tables and journal written now, not by a kernel thread while the rounds run.
mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 "$IMAGE"
mount -o loop "$IMAGE" "$MNT"
rm -f "$IMAGE"
LOOP=$(findmnt -n -o SOURCE "$MNT")

SMALL_SRC=$MNT/small-src
CHANGED_SRC=$MNT/small-changed
BIG_SRC=$MNT/big-src
SPARSE_SRC=$MNT/sparse-src
COPIES=$MNT/copies

flush() { sync -f "$MNT"; }

make_small() {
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
}

# The small tree with 1% of its files given new contents (same names).
make_changed_small() {
  cp -a "$SMALL_SRC" "$CHANGED_SRC"
  find "$CHANGED_SRC" -type f -name 'f*' | awk 'NR % 100 == 0' | while read -r f; do
    head -c 2048 /dev/urandom >"$f"
  done
}

make_big() {
  mkdir -p "$BIG_SRC"
  for i in $(seq 1 "$BIG_FILES"); do
    head -c "$((BIG_FILE_MIB * 1024 * 1024))" /dev/urandom >"$BIG_SRC/big$i"
  done
}

# A disk image of SPARSE_FILE_MIB with 1 MiB of data every 64 MiB, the rest holes.
make_sparse() {
  mkdir -p "$SPARSE_SRC"
  truncate -s "${SPARSE_FILE_MIB}M" "$SPARSE_SRC/disk.img"
  for ((at = 0; at < SPARSE_FILE_MIB; at += 64)); do
    head -c $((1024 * 1024)) /dev/urandom |
      dd of="$SPARSE_SRC/disk.img" bs=1M seek="$at" conv=notrunc status=none
  done
}

# Copies $2 into $3 with tool $1, durably; prints "<seconds> <peak RSS KiB>".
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
    # What a user would type: cp finds holes by itself; rsync keeps them only when asked.
    rsync) /usr/bin/time -f "%M" -o "$log" rsync -a "${RSYNC_SPARSE[@]}" "$src/" "$dst/" &&
      sync -f "$dst" ;;
    cp) /usr/bin/time -f "%M" -o "$log" cp -a "$src/." "$dst" && sync -f "$dst" ;;
  esac
  end=$(date +%s.%N)
  echo "$(echo "$end - $start" | bc) $(tail -1 "$log")"
  rm -f "$log"
}

median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
lowest() { printf '%s\n' "$@" | sort -g | head -1; }
highest() { printf '%s\n' "$@" | sort -g | tail -1; }

# Runs RUNS rounds of every tool on $2 and prints the table; with $3 = incremental, each copy
# goes onto a fresh earlier copy of the small tree (made and flushed outside the timing).
report() {
  local name=$1 src=$2 mode=${3:-fresh}
  declare -A secs rss ratios
  local round i tool dst loads=""
  for round in $(seq 1 "$RUNS"); do
    declare -A this
    loads+="${loads:+, }$(cut -d' ' -f1 /proc/loadavg)"
    for i in "${!TOOLS[@]}"; do
      tool=${TOOLS[$(((i + round) % ${#TOOLS[@]}))]}
      dst=$COPIES/$tool-$round
      mkdir -p "$COPIES"
      [[ $mode == incremental ]] && cp -a "$SMALL_SRC" "$dst"
      flush
      read -r s m < <(copy "$tool" "$src" "$dst")
      this[$tool]=$s
      secs[$tool]="${secs[$tool]:-} $s"
      ((m > ${rss[$tool]:-0})) && rss[$tool]=$m
      if ((round == 1)) && [[ $tool == ours ]] && ! diff -r --no-dereference "$src" "$dst" >/dev/null; then
        echo "ours: the copy of $src differs from it" >&2
        exit 1
      fi
      rm -rf --one-file-system "$dst"
      flush
    done
    for peer in cp rsync; do
      ratios[$peer]="${ratios[$peer]:-} $(echo "${this[ours]} / ${this[$peer]}" | bc -l)"
    done
  done
  echo "== $name ($RUNS interleaved rounds; load at each round's start: $loads)"
  printf "%-22s %16s %14s\n" tool "median seconds" "peak RSS MiB"
  for tool in "${TOOLS[@]}"; do
    local label=$tool
    [[ $tool != ours ]] && label="$tool -a && sync -f"
    # shellcheck disable=SC2086
    printf "%-22s %16.2f %14.1f\n" "$label" "$(median ${secs[$tool]})" \
      "$(echo "${rss[$tool]} / 1024" | bc -l)"
  done
  for peer in cp rsync; do
    # shellcheck disable=SC2086
    printf "ours / %-15s %.2fx (rounds %.2f-%.2f)" "$peer -a && sync" "$(median ${ratios[$peer]})" \
      "$(lowest ${ratios[$peer]})" "$(highest ${ratios[$peer]})"
    if [[ $peer == cp ]]; then
      # shellcheck disable=SC2086
      local lo hi
      lo=$(lowest ${ratios[$peer]})
      hi=$(highest ${ratios[$peer]})
      if (($(echo "$hi <= $TARGET" | bc -l))); then
        printf "  target <= %sx: met" "$TARGET"
      elif (($(echo "$lo > $TARGET" | bc -l))); then
        printf "  target <= %sx: missed" "$TARGET"
      else
        printf "  target <= %sx: unresolved (the rounds straddle it)" "$TARGET"
      fi
    fi
    printf "\n"
  done
}

echo "engine: ${ENGINE[*]}; processors: $(nproc); file system: ext4 on $LOOP (${image_mib} MiB)"
echo "page cache not dropped between runs (needs /proc/sys/vm/drop_caches); sources are warm"
wants() { [[ $CASES == *" $1 "* ]]; }
if wants small || wants incremental; then make_small; fi
if wants incremental; then make_changed_small; fi
if wants big; then make_big; fi
if wants sparse; then make_sparse; fi
flush
if wants small; then report "(a) $SMALL_FILES small files, deep tree" "$SMALL_SRC"; fi
if wants incremental; then
  report "(d) incremental: the same tree onto an earlier copy, 1% of files changed" \
    "$CHANGED_SRC" incremental
fi
if wants big; then report "(b) $BIG_FILES files of $BIG_FILE_MIB MiB" "$BIG_SRC"; fi
if wants sparse; then
  RSYNC_SPARSE=(--sparse)
  report "(c) a sparse file of $SPARSE_FILE_MIB MiB, 1 MiB of data every 64 MiB" "$SPARSE_SRC"
fi
