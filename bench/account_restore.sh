#!/usr/bin/env bash
# One cPanel account's restore through `quill-agent restore`, and one Plesk webspace's through
# `brisk-agent restore` (a home of FILES small files and a database of DB_MIB MiB of InnoDB rows),
# each next to `rsync -a` of that home and `sync -f` of the host's /home (the agent's copy is on
# disk when it returns), plus `mariadb-dump | mariadb` of that database. The host's /home is a
# file system of its own (ext4 on a loop device), so a flush writes only the restored homes.
# Target: the agent within 1.0x of the peers together, by the median of at least three runs,
# "met" only when every run met it; the start of the private server the agent runs on the backup
# is reported apart.
# Needs root and a build with benchmarks:
#   cmake --build build --target account_restore_bench --parallel 3
#   bench/account_restore.sh [BUILD_DIR]
# Environment: PANELS ("cpanel plesk"), FILES (100000), DB_MIB (1024), RUNS (3, at least 3),
# CACHE_DIR (/var/tmp/account-restore-bench: the generated home and data directory, kept for
# reruns).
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
    "${CACHE_DIR:-/var/tmp/account-restore-bench}" "${RUNS:-3}"
  echo "== $panel; load after: $(uptime)"
done
