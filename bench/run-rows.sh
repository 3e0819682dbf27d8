#!/usr/bin/env bash
# Runs the rows of the table in bench/README.md, each pinned to the same processors, and writes
# their figures: every row's run RUNS times under `taskset -c CPUS` (the servers, tools and peers
# it starts inherit the pin), with the date, the width and the load (`uptime`) before and after
# each run, and a verdict from its own rounds. The programs interleave their sides themselves
# (Google Benchmark's random interleaving; the scripts and root programs alternate or rotate which
# side goes first), so a pair meets the same load; a row is never run beside another.
#
# A row's verdict per target: "met" when every run's program said met (a program says met only
# when every round of the run met the target), "missed" when every run said missed, else
# "unresolved"; a row with a target whose program printed no verdict is "unresolved (no verdict
# printed)", one without a target "no target". cached_file_bench adds a figure of its own: the
# cache misses' scaling from one thread to 4, 6 and 8 over the bare `pread`'s of the same run; no
# target, as a lone reader's miss reads its block on two cores.
#
# Usage: bench/run-rows.sh [-c CPUS] [-r RUNS] [-b BUILD_DIR] [-o OUT_DIR] [-n] [ROW...]
#   -c  the processors (taskset's list; default 0-3); the width is their number
#   -r  runs of each row (default 2)
#   -b  the build (default build; built first with benchmarks unless -n)
#   -o  where the logs and the table go (default /var/tmp/bench-rows-<date>)
#   ROW the rows to run, by the name in the table's first column (cached_file_bench,
#       bench/fscopy_compare.sh, ...); default every row. Rows marked (root) need root.
# Every row takes minutes, some close to an hour (dump_load_bench, account_restore.sh): a whole
# table takes hours.
set -euo pipefail
cd "$(dirname "$0")/.."

cpus=0-3
runs=2
build=build
out=
make_build=true
while getopts "c:r:b:o:n" option; do
  case "$option" in
    c) cpus=$OPTARG ;;
    r) runs=$OPTARG ;;
    b) build=$OPTARG ;;
    o) out=$OPTARG ;;
    n) make_build=false ;;
    *) sed -n '16,23p' "$0" >&2 && exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "run-rows: -r wants a count of runs" >&2; exit 2; }
width=$(taskset -c "$cpus" nproc) || { echo "run-rows: $cpus is not a processor list" >&2; exit 2; }
out=${out:-/var/tmp/bench-rows-$(date -u +%Y%m%dT%H%M%S)}
mkdir -p "$out"

# The table's rows: name (backticks dropped, " (root)" kept apart), whether it has a target.
mapfile -t table < <(awk -F'|' '/^\| `/ {
    name = $2; gsub(/^ +| +$/, "", name); root = (name ~ /\(root\)/)
    sub(/ \(root\)$/, "", name); gsub(/`/, "", name)
    target = $6; gsub(/^ +| +$/, "", target)
    print name "\t" root "\t" (target != "" && target != "—")
  }' bench/README.md)

declare -A known=()
for entry in "${table[@]}"; do known[${entry%%$'\t'*}]=1; done
wanted=("$@")
for row in "${wanted[@]}"; do
  [ -n "${known[$row]:-}" ] || { echo "run-rows: no row $row in bench/README.md" >&2; exit 2; }
done

if $make_build; then
  taskset -c "$cpus" cmake --build "$build" --parallel "$width" >"$out/build.log" 2>&1 ||
    { echo "run-rows: the build failed, see $out/build.log" >&2; exit 1; }
fi

load() { uptime | sed 's/.*load average: //'; }

# The command line of a row, pinned.
command_of() {
  local row=$1
  case "$row" in
    # A variant of another row: its figures come from that row's run.
    *" ("*) return 1 ;;
    bench/metadata_collection.sh) echo "$row 1000 $build" ;;
    bench/*.sh) echo "$row $build" ;;
    *) echo "$build/bench/$row" ;;
  esac
}

# One run's verdict lines: the pairs with a target and each script's own verdict.
verdicts() { grep -aE 'target[^:]*:[[:space:]]*(met|MISSED|missed|unresolved)' "$1" || true; }

# One run's figures: a Google Benchmark program's ratios of its pairs (and what this script adds
# after them), else the verdict lines, else the output's last three lines.
figures_of() {
  if grep -q '^ours / peer' "$1"; then
    sed -n '/^ours \/ peer/,$p' "$1" | tail -n +2 | grep -v '^[[:space:]]*$'
  elif [ -n "$(verdicts "$1")" ]; then
    verdicts "$1"
  else
    grep -v '^[[:space:]]*$' "$1" | tail -n 3
  fi
}

# The cache's misses: scaling from 1 to N threads of the cache over the bare pread's, from the
# run's medians (threads:1 time over threads:N time), with the run's width beside it.
median_of() {
  awk -v name="$2_median" '$1 == name {
    scale = $3 == "ns" ? 1 : $3 == "us" ? 1e3 : $3 == "ms" ? 1e6 : 1e9; print $2 * scale }' "$1"
}
cache_scaling() {
  local log=$1 threads=$2 ours_1 ours_n peer_1 peer_n
  ours_1=$(median_of "$log" CachedFileMisses/real_time/threads:1)
  ours_n=$(median_of "$log" "CachedFileMisses/real_time/threads:$threads")
  peer_1=$(median_of "$log" PreadBlockReads/real_time/threads:1)
  peer_n=$(median_of "$log" "PreadBlockReads/real_time/threads:$threads")
  [ -n "$ours_1" ] && [ -n "$ours_n" ] && [ -n "$peer_1" ] && [ -n "$peer_n" ] || return 0
  awk -v o="$ours_1" -v on="$ours_n" -v p="$peer_1" -v pn="$peer_n" -v t="$threads" -v w="$width" '
    BEGIN {
      ours = o / on; peer = p / pn
      printf "  misses at %d threads scale %.2fx, pread %.2fx: %.2f of pread'"'"'s", t, ours, peer,
        ours / peer
      printf " (%d wide)\n", w }'
}

table_file=$out/rows.md
{
  echo "| row | date | width | load before → after | runs | figures | verdict |"
  echo "|---|---|---|---|---|---|---|"
} >"$table_file"

for entry in "${table[@]}"; do
  IFS=$'\t' read -r row root has_target <<<"$entry"
  if [ ${#wanted[@]} -gt 0 ]; then
    chosen=false
    for w in "${wanted[@]}"; do [ "$w" = "$row" ] && chosen=true; done
    $chosen || continue
  fi
  command=$(command_of "$row") || continue
  if [ "$root" = 1 ] && [ "$(id -u)" != 0 ]; then
    echo "| \`$row\` | | $width | | 0 | needs root | not run |" >>"$table_file"
    continue
  fi
  log_base=$out/$(echo "$row" | tr '/' '_')
  declare -A said=()  # a target line's label to its verdict in each run
  loads=()
  figures=()
  for ((run = 1; run <= runs; run++)); do
    log=$log_base.$run.log
    before=$(load)
    echo "== $row, run $run of $runs, taskset -c $cpus ($width wide), load $before" >&2
    status=0
    # shellcheck disable=SC2086 # the command line is words
    taskset -c "$cpus" $command >"$log" 2>&1 || status=$?
    after=$(load)
    loads+=("${before%%,*} → ${after%%,*}")
    [ "$row" = cached_file_bench ] && for t in 4 6 8; do cache_scaling "$log" "$t" >>"$log"; done
    if [ "$status" != 0 ]; then
      figures+=("run $run failed (exit $status, $log)")
      said[failed]+=" unresolved"
      continue
    fi
    while IFS= read -r line; do
      # A pair's names, else the words before the first figure, parenthesis or colon.
      if [[ $line == *" / "* ]]; then
        label=$(sed -E 's/[[:space:]]+[0-9.]+x?[[:space:]].*//' <<<"$line")
      else
        label=$(sed -E 's/ \(.*//; s/:.*//; s/[[:space:]]+[^[:space:]]*[0-9]\.[0-9].*//' <<<"$line")
      fi
      label=$(sed -E 's/^[[:space:]]+//; s/[[:space:],]+$//; s/[[:space:]]+/ /g' <<<"$label")
      verdict=$(grep -oaiE 'target[^:]*:[[:space:]]*(met|missed|unresolved)' <<<"$line" |
        grep -oiE '(met|missed|unresolved)$' | tr '[:upper:]\n' '[:lower:] ')
      said[$label]+=" $verdict"
    done < <(verdicts "$log")
    while IFS= read -r line; do
      figures+=("run $run: $(sed -E 's/^[[:space:]]+//; s/[[:space:]]+/ /g; s/\|/\\|/g' <<<"$line")")
    done < <(figures_of "$log")
  done
  summary=()
  for label in "${!said[@]}"; do
    read -ra words <<<"${said[$label]}"
    met=0 missed=0
    for w in "${words[@]}"; do
      [ "$w" = met ] && met=$((met + 1))
      [ "$w" = missed ] && missed=$((missed + 1))
    done
    if [ ${#words[@]} -lt "$runs" ]; then
      summary+=("$label: unresolved (a verdict in ${#words[@]} of $runs runs)")
    elif [ "$met" = ${#words[@]} ]; then
      summary+=("$label: met")
    elif [ "$missed" = ${#words[@]} ]; then
      summary+=("$label: missed")
    else
      summary+=("$label: unresolved")
    fi
  done
  if [ ${#summary[@]} -eq 0 ]; then
    if [ "$has_target" = 1 ]; then summary=("unresolved (no verdict printed)"); else summary=("no target"); fi
  fi
  mapfile -t sorted < <(printf '%s\n' "${summary[@]}" | sort)
  joined_loads=$(printf '%s; ' "${loads[@]}")
  joined_figures=$( ((${#figures[@]})) && printf '%s<br>' "${figures[@]}" || true)
  joined_verdicts=$(printf '%s<br>' "${sorted[@]}")
  printf '| `%s` | %s | %s (`taskset -c %s`) | %s | %s | %s | %s |\n' "$row" \
    "$(date -u +%Y-%m-%d)" "$width" "$cpus" "${joined_loads%; }" "$runs" \
    "${joined_figures%<br>}" "${joined_verdicts%<br>}" >>"$table_file"
  unset said
done

echo "run-rows: the table is in $table_file, each run's output beside it" >&2
cat "$table_file"
