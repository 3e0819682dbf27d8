#!/usr/bin/env bash
# One cPanel account's restore through `quill-agent restore`, and one Plesk webspace's through
# `brisk-agent restore` (a home of FILES small files and a database of DB_MIB MiB of InnoDB rows),
# each next to `rsync -a` of that home plus `mariadb-dump | mariadb` of that database. Target:
# the agent within 1.3x of the two peers together; the start of the private server the agent runs
# on the backup is reported apart.
# Measured on the shared 8-core machine at a load average near 20, 100,000 files and a 1 GiB
# database: cPanel 27.5 s against 74.0 s (rsync 15.5 s, dump | mariadb 58.5 s), ratio 0.37, the
# private server's start 2.2 s; Plesk 33.4 and 34.3 s against 73.4 and 94.3 s, ratios 0.45 and
# 0.36, start 1.7 and 2.7 s. The database goes by its table files, where the peer goes through SQL
# text; the files take about as long as rsync.
# Needs root and a build with benchmarks:
#   cmake --build build --target account_restore_bench --parallel 3
#   bench/account_restore.sh [BUILD_DIR]
# Environment: PANELS ("cpanel plesk"), FILES (100000), DB_MIB (1024), RUNS (1; the fastest
# counts), CACHE_DIR
# (/var/tmp/account-restore-bench: the generated home and data directory, kept for reruns).
# Every server, mount and namespace of the run lives in namespaces of its own and ends with it,
# also on SIGINT or SIGTERM.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
bench="$build/bench/account_restore_bench"
[ -x "$bench" ] || { echo "missing $bench: build account_restore_bench" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "run as root" >&2; exit 1; }
for panel in ${PANELS:-cpanel plesk}; do
  echo "== $panel; load before: $(uptime)"
  "$bench" "$panel" "${FILES:-100000}" "${DB_MIB:-1024}" \
    "${CACHE_DIR:-/var/tmp/account-restore-bench}" "${RUNS:-1}"
  echo "== $panel; load after: $(uptime)"
done
