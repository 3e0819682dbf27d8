#!/usr/bin/env bash
# One cPanel account's restore through `quill-agent restore`, and one Plesk webspace's through
# `brisk-agent restore` (a home of FILES small files and a database of DB_MIB MiB of InnoDB rows),
# each next to `rsync -a` of that home plus `mariadb-dump | mariadb` of that database. Target:
# the agent within 1.3x of the two peers together; the start of the private server the agent runs
# on the backup is reported apart.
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
