#!/usr/bin/env bash
# Reads and listings of a directory archive while the test host saves into it back to back: the
# share of read attempts the plug-in refuses because a save finished during them (0x15e0036).
# Needs root (the stand-in agent's files go on tmpfs mounts of a private mount namespace) and a
# build of the test host, the read-back and the module:
#   cmake --build build --target tarvo_test_host tarvo_readback tarvo_sorn
#   bench/reads-during-saves.sh [ACCOUNTS] [SECONDS] [BUILD_DIR]
# ACCOUNTS (default 1500) is the size of the stand-in agent's metadata, each account with a
# database and a site; for SECONDS (default 60) saves follow each other while reads of the first
# backup and listings (a read of no backup, which names the backups held) alternate. Each attempt
# the read-back makes counts: a refused one is read again, three attempts at most.
set -euo pipefail
cd "$(dirname "$0")/.."
accounts=${1:-1500}
seconds=${2:-60}
build=$(realpath "${3:-build}")
host="$build/tests/host/tarvo_test_host"
readback="$build/tests/e2e/tarvo_readback"
module="$build/plugin/libtarvo_sorn.so"
for f in "$host" "$readback" "$module"; do
  [ -e "$f" ] || { echo "missing $f: build tarvo_test_host, tarvo_readback and tarvo_sorn" >&2; exit 1; }
done
[ "$(id -u)" = 0 ] || { echo "needs root" >&2; exit 1; }

if [ "${READS_DURING_SAVES_INSIDE:-}" != 1 ]; then
  exec env READS_DURING_SAVES_INSIDE=1 unshare -m --propagation private "$0" "$@"
fi
# The snapshot creates /opt/Velmora and reads /home/metadata.json.
mount -t tmpfs -o mode=0755 tmpfs /opt
mount -t tmpfs -o mode=0755 tmpfs /home
work=/home/bench
mkdir -p "$work/plugin" "$work/archive" "$work/temp"
export APP_TEMP_DIR="$work/temp"
cp "$module" "$work/plugin/libtarvo_sorn.so"
members=$(seq 0 $((accounts - 1)) | awk '{
  u = "user" $1
  printf "%s\"%s\":{\"id\":\"%s\",\"homeDir\":\"/home/%s\",\"dbs\":[{\"name\":\"%s_wp\",\"type\":\"mysql\"}],\"domainsData\":{\"%s.example\":{\"type\":\"main\"}}}", (NR > 1 ? "," : ""), u, u, u, u, u
}')
printf '{"accounts":{%s}}\n' "$members" >"$work/metadata.json"
printf '#!/bin/bash\n[ "$1" = freeze ] && cp %s /home/metadata.json\nexit 0\n' "$work/metadata.json" \
  >"$work/plugin/quill-agent"
for name in brisk-agent tarvoprecapture tarvopostcapture; do
  printf '#!/bin/bash\nexit 0\n' >"$work/plugin/$name"
done
chmod 0700 "$work/plugin/"*
save=("$host" --plugin "$work/plugin/libtarvo_sorn.so" --archive "$work/archive")

start=$(date +%s.%N)
"${save[@]}" >/dev/null
first=$(sqlite3 "$work/archive/metadata.sqlite" 'SELECT min(backupTime) FROM items')
echo "accounts: $accounts; the first save took $(echo "$(date +%s.%N) - $start" | bc) s"

stop=$(($(date +%s) + seconds))
(
  saves=0
  while [ "$(date +%s)" -lt "$stop" ]; do
    "${save[@]}" >/dev/null 2>&1 && saves=$((saves + 1))
  done
  echo "$saves" >"$work/saves"
) &
saver=$!

# kind (read or listing), attempts, refused attempts, failures
declare -A attempts=() refused=() failed=() done=()
kind=read
while [ "$(date +%s)" -lt "$stop" ]; do
  if [ "$kind" = read ]; then time_asked=$first; else time_asked=0; fi
  status=0
  "$readback" --archive "$work/archive" --backup-time "$time_asked" >/dev/null 2>"$work/err" || status=$?
  again=$(grep -c 'reading it again' "$work/err" || true)
  gave_up=0
  if grep -q '0x15e0036' "$work/err"; then gave_up=1; fi
  attempts[$kind]=$((${attempts[$kind]:-0} + again + 1))
  refused[$kind]=$((${refused[$kind]:-0} + again + gave_up))
  whole=0
  if [ "$kind" = read ] && [ "$status" = 0 ]; then whole=1; fi
  if [ "$kind" = listing ] && grep -q 'no such backup' "$work/err"; then whole=1; fi
  if [ "$whole" = 1 ]; then
    done[$kind]=$((${done[$kind]:-0} + 1))
  elif [ "$gave_up" = 0 ]; then
    failed[$kind]=$((${failed[$kind]:-0} + 1))
    sed 's/^/  /' "$work/err" | head -3 >&2
  fi
  if [ "$kind" = read ]; then kind=listing; else kind=read; fi
done
wait "$saver"
echo "saves finished meanwhile: $(cat "$work/saves")"
for kind in read listing; do
  a=${attempts[$kind]:-0}
  r=${refused[$kind]:-0}
  share=$(awk -v r="$r" -v a="$a" 'BEGIN { printf "%.1f", a ? 100 * r / a : 0 }')
  echo "$kind: ${done[$kind]:-0} whole, ${failed[$kind]:-0} failed otherwise; $r of $a attempts refused ($share%)"
done
# What each reading session copies into the scratch space while it is open.
echo "the archive's databases at the end: $(cat "$work/archive"/*.sqlite | wc -c |
  awk '{ printf "%.1f MiB", $1 / 1048576 }')"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
