# Pieces the demos share (sourced by scripts/demo and scripts/demo-plesk, and by the scripts they
# run inside their namespaces): the sandbox server's btrfs volume on a loop device, its
# subvolume laid out as a small server root, its MariaDB server, the read-only snapshot taken
# during the hold and mounted as the backup, and the clean-up that ends the namespace's
# processes and detaches the loop device. Everything lives below the demo's work directory.

. "$repo/scripts/build-costs.sh"

# "1 core", "4 cores".
demo_count() {
  if [ "$1" = 1 ]; then echo "1 $2"; else echo "$1 ${2}s"; fi
}

# Before anything else, as root: the Debian packages the demo needs (scripts/install-deps, which
# does nothing when they are all there), then the programs it runs, built into BUILD with every
# core when one is missing. CPU_SECONDS is what that build costs (scripts/build-costs.sh), for
# the estimate shown.
#   demo_prepare <build> <cpu-seconds> <program path below build>... -- <target>...
demo_prepare() {
  local build=$1 cpu_seconds=$2 missing=false cores minutes
  shift 2
  while [ "$1" != -- ]; do
    [ -e "$build/$1" ] || missing=true
    shift
  done
  shift
  "$repo/scripts/install-deps"
  $missing || return 0
  cores=$(nproc)
  minutes=$(build_minutes "$cpu_seconds" "$cores")
  echo "demo: the first run builds what the demo runs into $build on $(demo_count "$cores" core):" \
    "about $(demo_count "$minutes" minute); later runs start at once" >&2
  cmake -S "$repo" -B "$build" -G Ninja >/dev/null
  cmake --build "$build" --parallel "$cores" --target "$@"
}

# Outside the namespace: a sparse image in WORK on a loop device, with a btrfs file system.
demo_make_volume() {
  local work=$1 loop
  truncate -s 1G "$work/disk.img"
  loop=$(losetup --find --show "$work/disk.img")
  echo "$loop" >"$work/loop"
  mkfs.btrfs -q "$loop" >"$work/mkfs.log" 2>&1 || { cat "$work/mkfs.log" >&2; return 1; }
  echo "btrfs on $loop ($work/disk.img, sparse)"
}

# First thing inside the namespace: records it (the clean-up ends every process left in it) and
# mounts the volume at WORK/vol. A keeper process holds the namespace until the clean-up: a
# namespace's number is free for another one as soon as it ends, and the clean-up must never
# take another namespace's processes (a parallel test's) for the demo's.
demo_enter_namespace() {
  local work=$1
  stat -L -c %i /proc/self/ns/mnt >"$work/ns"
  sleep infinity </dev/null >/dev/null 2>&1 &
  echo "$!" >"$work/ns-keeper"
  mkdir -p "$work/vol"
  mount "$(cat "$work/loop")" "$work/vol"
}

# Makes the server's subvolume WORK/vol/server, laid out as the root of a small server (what the
# restore's private database server needs when it runs chrooted in the backup), and prints its
# path. The data directory and the run directory belong to the mysql user.
demo_server_subvolume() {
  local work=$1 root=$1/vol/server d l
  btrfs -q subvolume create "$root"
  chmod 755 "$root"
  for d in etc root tmp run/mysqld var/lib/mysql usr dev proc sys home; do mkdir -p "$root/$d"; done
  chmod 1777 "$root/tmp"
  for l in bin sbin lib lib64; do ln -s "usr/$l" "$root/$l"; done
  printf '[mysqld]\ndatadir=/var/lib/mysql\nsocket=/run/mysqld/mysqld.sock\n%s\n%s\n' \
    innodb-log-file-size=8M innodb-buffer-pool-size=16M >"$root/etc/my.cnf"
  printf '[client]\nuser=root\n' >"$root/root/.my.cnf"
  chown mysql:mysql "$root/run/mysqld" "$root/var/lib/mysql"
  echo "$root"
}

# Starts the server's MariaDB on /var/lib/mysql (the subvolume's data directory, bound there by
# the caller) as the mysql user, its socket SOCK, run files next to it; waits until it answers.
demo_start_mariadb() {
  local work=$1 sock=$2 run
  run=$(dirname "$sock")
  # Temporary tables go to the run directory: /tmp is shared with whatever else runs.
  mariadb-install-db --no-defaults --datadir=/var/lib/mysql --user=mysql --tmpdir="$run" \
    --auth-root-authentication-method=socket >"$work/install.log" 2>&1 ||
    { cat "$work/install.log" >&2; return 1; }
  mariadbd --no-defaults --datadir=/var/lib/mysql --socket="$sock" --skip-networking --user=mysql \
    --pid-file="$run/mysqld.pid" --log-error="$run/mysqld.err" --tmpdir="$run" \
    --innodb-log-file-size=8M --innodb-buffer-pool-size=16M 2>>"$work/mysqld.start" &
  local pid=$!
  for _ in $(seq 1 600); do
    mariadb-admin --no-defaults -S "$sock" -u root ping >/dev/null 2>&1 && return 0
    kill -0 "$pid" 2>/dev/null || {
      # A server that ends before it opens its error log says why on its standard error.
      echo "demo: MariaDB ended while starting" >&2
      cat "$work/mysqld.start" "$run/mysqld.err" >&2 2>/dev/null
      return 1
    }
    sleep 0.1
  done
  echo "demo: MariaDB did not answer within 60s" >&2
  return 1
}

# Runs the agent command line CMD the way the plug-in does (`/bin/bash -c "CMD 2>&1"`, its output
# read to the end), and tells its exit status and time; a failure shows the end of LOG. The agent
# runs in the background, so that Ctrl-C reaches the demo's trap at once instead of waiting for
# the agent (the clean-up ends it with the namespace).
demo_run_as_plugin() {
  local what=$1 log=$2 cmd=$3 start output status=0
  output=$(mktemp "$log.output.XXXXXX")
  start=$(date +%s%N)
  timeout 120 /bin/bash -c "$cmd 2>&1" >"$output" &
  wait "$!" || status=$?
  echo "$what exit status $status, output read to its end after" \
    "$(( ($(date +%s%N) - start) / 1000000 )) ms"
  cat "$output"
  rm -f "$output"
  [ "$status" = 0 ] || { tail -n 40 "$log"; return 1; }
}

# The freeze child that keeps the hold, as the lock file in the work directory WORK/work names it
# (its first line; a second one holds the hold's id when the freeze was given one).
demo_show_freeze_child() {
  local lock=$1/work/freeze_mysql.lock pid
  pid=$(head -n 1 "$lock")
  echo "lock file $lock names the freeze child $pid:"
  tr '\0' ' ' <"/proc/$pid/cmdline"
  echo
}

# Sends the write SQL to the server at SOCK in the background (its pid in demo_writer) and shows
# that it waits while the hold lasts.
demo_write_waits() {
  local sock=$1 sql=$2
  mariadb --no-defaults -S "$sock" -u root -e "$sql" &
  demo_writer=$!
  sleep 2
  if ! kill -0 "$demo_writer" 2>/dev/null; then
    echo "demo: the write was not blocked" >&2
    return 1
  fi
  echo "after 2s the write is still waiting"
}

# Runs `AGENT restore` from the backup at BACKUP with the request REQUEST (JSON, passed in
# base64), its working area below TMP, as the plug-in does.
demo_restore() {
  local agent=$1 backup=$2 tmp=$3 log=$4 events=$5 request=$6
  echo "request: $request"
  : >"$events"
  demo_run_as_plugin restore "$log" "$agent restore --mount-point $backup \
    --arguments $(printf '%s' "$request" | base64 -w0) --tmp-path $tmp \
    --log-output $log --event-log-path $events"
  grep -o 'Restore successful' "$log"
}

# Fails the demo, naming WHAT, unless the rest of the arguments run successfully.
demo_expect_back() {
  local what=$1
  shift
  "$@" >/dev/null 2>&1 || { echo "demo: $what is not back" >&2; return 1; }
}

# A read-only snapshot of the server's subvolume; prints its path.
demo_snapshot() {
  local work=$1 snap
  snap=$work/vol/backup-$(date -u +%Y%m%dT%H%M%S)
  btrfs subvolume snapshot -r "$work/vol/server" "$snap" >&2
  btrfs property get "$snap" ro >&2
  echo "$snap"
}

# Mounts the backup SNAPSHOT at TARGET the way a volume-backup host presents one to a restore:
# writable, through a writable snapshot of it whose changes are thrown away, so the snapshot
# itself stays as taken. The machine's programs and libraries stand in, read-only, for the
# server's own below /usr (its /usr/local stays the server's).
demo_mount_backup() {
  local work=$1 snap=$2 target=$3 view=restore-view d
  btrfs -q subvolume snapshot "$snap" "$work/vol/$view"
  mkdir -p "$target"
  mount -o "subvol=$view" "$(cat "$work/loop")" "$target"
  for d in bin sbin lib lib32 lib64 libexec share; do
    [ -d "/usr/$d" ] && [ ! -L "/usr/$d" ] || continue
    mkdir -p "$target/usr/$d"
    mount --bind "/usr/$d" "$target/usr/$d"
    mount -o remount,bind,ro "$target/usr/$d"
  done
  echo "backup $snap (read-only) mounted at $target through the writable snapshot $view"
}

# The events of an event log as "action label", one a line.
demo_event_summaries() {
  sed -E 's/.*"action":"([^"]*)","label":"([^"]*)".*/  \1 \2/' "$1"
}

# What the restore left: mounts below the backup (beside the demo's own, below /usr and any
# further ones named) and files in the shared part of its working area on the host.
demo_restore_leftovers() {
  local backup=$1 tmp=$2 mounts files
  shift 2
  mounts=$(findmnt -rn -o TARGET | grep -F "$backup/" | grep -vF "$backup/usr/" |
    grep -vxF -e "$backup/." "${@/#/-e$backup}" || true)
  files=$(find "$tmp" -mindepth 1 -type f 2>/dev/null || true)
  echo "mounts below $backup beside the demo's own: ${mounts:-none}"
  echo "files below $tmp (archives, dumps): ${files:-none}"
  [ -z "$mounts" ] && [ -z "$files" ]
}

# Outside, on every exit: ends the processes still in the demo's namespace (the database server,
# a holding freeze child, a stand-in), TERM first; the namespace and its mounts go with them.
demo_end_namespace() {
  local work=$1 ns keeper left ended=
  [ -f "$work/ns" ] && [ -f "$work/ns-keeper" ] || return 0
  ns=$(cat "$work/ns")
  keeper=$(cat "$work/ns-keeper")
  # Only while the keeper lives does the number surely name the demo's namespace.
  if [ "$(stat -L -c %i "/proc/$keeper/ns/mnt" 2>/dev/null)" != "$ns" ]; then
    echo "demo: the namespace's keeper is gone; processes left in it are not ended" >&2
    return 0
  fi
  for sig in TERM TERM TERM TERM TERM TERM TERM TERM TERM TERM KILL; do
    left=$(ps -e -o mntns=,pid= | awk -v ns="$ns" -v keeper="$keeper" \
      '$1 == ns && $2 != keeper { print $2 }')
    [ -z "$left" ] && break
    # shellcheck disable=SC2086
    [ -n "$ended" ] || ended=$(ps -o comm= -p "$(echo $left | tr ' ' ,)" | sort -u | paste -sd ' ')
    # shellcheck disable=SC2086
    kill -s "$sig" $left 2>/dev/null
    sleep 0.5
  done
  kill -KILL "$keeper" 2>/dev/null
  for _ in $(seq 1 50); do kill -0 "$keeper" 2>/dev/null || break; sleep 0.1; done
  echo "ended the sandbox's processes (${ended:-none left}) and its mount namespace, with the" \
    "mounts in it"
}

# Outside, first: a copy of each mount-point file (".mp") at the roots of the machine's file
# systems, which the freeze writes or refreshes there.
demo_save_mp_files() {
  local work=$1 t n=0
  mkdir -p "$work/mp-saved"
  : >"$work/mp-saved/list"
  for t in $(findmnt -rn -o TARGET); do
    [ -f "$t/.mp" ] || continue
    n=$((n + 1))
    cp -p -- "$t/.mp" "$work/mp-saved/$n"
    printf '%s\t%s\n' "$n" "$t/.mp" >>"$work/mp-saved/list"
  done
}

# Outside, after the namespace has ended: each mount-point file as it was before the demo, and
# none where there was none.
demo_restore_mp_files() {
  local work=$1 t n f
  [ -f "$work/mp-saved/list" ] || return 0
  for t in $(findmnt -rn -o TARGET); do
    f=$t/.mp
    n=$(awk -F '\t' -v f="$f" '$2 == f { print $1 }' "$work/mp-saved/list")
    if [ -n "$n" ]; then
      cmp -s "$work/mp-saved/$n" "$f" ||
        { cp -p -- "$work/mp-saved/$n" "$f" && echo "put $f back as it was"; }
    elif [ -f "$f" ]; then
      rm -f -- "$f" && echo "removed $f, which the freeze wrote"
    fi
  done
}

# Outside, last: detaches the loop device (at once, or as soon as its last mount is gone).
demo_drop_volume() {
  local work=$1 loop
  [ -f "$work/loop" ] || return 0
  loop=$(cat "$work/loop")
  losetup -d "$loop" 2>/dev/null && echo "detached the loop device $loop"
}

# On every exit, Ctrl-C included, saying what goes as it goes: the namespace's processes and
# mounts, the mount-point files the freeze wrote, the loop device, and WORK itself with
# all the demo made there. A second Ctrl-C does not cut it short.
demo_cleanup() {
  local work=$1
  set +e
  trap '' INT TERM
  printf '\n== %s\n' "Cleaning up"
  demo_end_namespace "$work"
  demo_restore_mp_files "$work"
  demo_drop_volume "$work"
  # Never through a mount the run may have left behind (a bind of /dev would empty the host's).
  rm -rf --one-file-system "$work" &&
    echo "removed $work with all the demo made there (the volume's image among it)"
}

# Runs the test host HOST on the plug-in PLUGIN, saving into the directory ARCHIVE with the pause
# hook HOOK (none when empty), and tells its exit status and time; the host's standard error
# (a failure's error code and text) is shown as it comes. In the background, as
# demo_run_as_plugin, so that Ctrl-C reaches the demo's trap at once.
demo_run_host() {
  local host=$1 plugin=$2 archive=$3 hook=$4 start status=0
  local args=(--plugin "$plugin" --archive "$archive")
  [ -z "$hook" ] || args+=(--pause-hook "$hook")
  start=$(date +%s%N)
  timeout 180 "$host" "${args[@]}" &
  wait "$!" || status=$?
  echo "test host exit status $status after $(( ($(date +%s%N) - start) / 1000000 )) ms"
  [ "$status" = 0 ]
}

# Waits until the process PID (not a child of the caller) has ended.
demo_wait_pid() {
  while kill -0 "$1" 2>/dev/null; do sleep 0.1; done
}
