#!/usr/bin/env bash
# The agents' own start, next to /bin/true: `<agent> version` (the command tree built, the
# arguments parsed, the start-up line logged) is what every command, thaw's included, pays before
# its first step. Rounds interleave the programs so that each meets the same load; each round
# runs every program RUNS times under `perf stat` and takes its mean wall time and page faults;
# the figures printed are the medians over the rounds, with the load beside them.
# Usage: bench/agent_start.sh [BUILD_DIR] [EXTRA_AGENT...]   (EXTRA_AGENT: another build of an
#        agent to time beside this one's, such as an earlier one)
# Environment: ROUNDS (7), RUNS (20).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
shift || true
programs=(/bin/true "$build/agents/cmd/quill-agent" "$build/agents/cmd/brisk-agent" "$@")
for p in "${programs[@]}"; do
  [ -x "$p" ] || { echo "missing $p: build quill-agent and brisk-agent" >&2; exit 1; }
done
command -v perf >/dev/null || { echo "needs perf" >&2; exit 1; }
rounds=${ROUNDS:-7}
runs=${RUNS:-20}
out=$(mktemp -d /tmp/agent-start.XXXXXX)
trap 'rm -rf --one-file-system "$out"' EXIT

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for ((r = 0; r < rounds; ++r)); do
  for i in "${!programs[@]}"; do
    # perf stat -x: "value,unit,event,..." lines; the wall time comes from its summary line.
    perf stat -x, -e page-faults -r "$runs" -o "$out/stat" "${programs[$i]}" version \
      >/dev/null 2>&1 || true
    faults=$(awk -F, '/page-faults/ {print $1}' "$out/stat")
    start=$(date +%s%N)
    for ((n = 0; n < runs; ++n)); do "${programs[$i]}" version >/dev/null 2>&1 || true; done
    end=$(date +%s%N)
    echo "$(( (end - start) / runs / 1000 )) $faults" >>"$out/$i"
  done
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
base_us=$(cut -d' ' -f1 "$out/0" | median)
printf '%-48s %10s %8s %12s\n' program "wall us" faults "x /bin/true"
for i in "${!programs[@]}"; do
  us=$(cut -d' ' -f1 "$out/$i" | median)
  faults=$(cut -d' ' -f2 "$out/$i" | median)
  printf '%-48s %10s %8s %12s\n' "${programs[$i]} version" "$us" "$faults" \
    "$(awk -v a="$us" -v b="$base_us" 'BEGIN {printf "%.2f", a / b}')"
done
