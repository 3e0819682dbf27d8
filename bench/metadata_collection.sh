#!/usr/bin/env bash
# Metadata collection of N cPanel accounts (default 1000) against instant stand-ins of the panel
# tools and doveadm, next to the cost of the same number of bare process starts. Needs root (it
# places the stand-ins in a private mount namespace) and a build with benchmarks:
#   cmake -S . -B build -G Ninja && cmake --build build --target metadata_collection_bench panel_standin
#   bench/metadata_collection.sh [N] [BUILD_DIR] [ROUNDS]
# Each round (3) puts the collection between two runs of bare starts; the figures are medians.
set -euo pipefail
cd "$(dirname "$0")/.."
n=${1:-1000}
build=${2:-build}
rounds=${3:-3}
bench="$build/bench/metadata_collection_bench"
standin="$build/tests/panel/panel_standin"
for f in "$bench" "$standin"; do
  [ -x "$f" ] || { echo "missing $f: build metadata_collection_bench and panel_standin" >&2; exit 1; }
done
work=$(mktemp -d /tmp/metadata-bench.XXXXXX)
trap 'rm -rf --one-file-system "$work"' EXIT
"$bench" --write-fixture "$work" "$n"
# The agent's own search path, so the stand-ins are what it runs.
PATH=/sbin:/bin:/usr/sbin:/usr/bin tests/panel/sandbox.sh --standin "$standin" \
  --state "$work/state.json" --passwd "$work/passwd" --group "$work/group" \
  -- "$bench" --run "$n" "$work/state.json.journal" "$rounds"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
