#!/usr/bin/env bash
# Places the panel stand-ins in a private mount namespace, so that programs which pin their
# search path (/sbin:/bin:/usr/sbin:/usr/bin) and call cPanel's scripts by absolute path reach
# the stand-ins instead of anything installed. Nothing outside the namespace changes.
#
#   sandbox.sh --standin BIN --state FILE [options] -- COMMAND...   run COMMAND in a new namespace
#   sandbox.sh --standin BIN --state FILE --dir DIR --place [options]
#                         mount in the caller's namespace (the caller must have unshared it and
#                         made its mounts private; DIR is a scratch directory the caller removes)
#   sandbox.sh --standin BIN --state FILE --dir DIR --place-root ROOT
#                         also in the caller's namespace: the panel tools inside ROOT, a mounted
#                         backup that pkgacct or pleskbackup runs chrooted in: copies of the
#                         stand-in, which is static, as the cPanel scripts under ROOT/usr/local,
#                         as `plesk` in ROOT/usr/sbin and as Plesk's mail_auth_view, each through
#                         an overlay (ROOT's /usr may be a read-only bind), and the state file's
#                         directory bound at its own path inside ROOT, so both sides share
#                         replies and journal
# Options:
#   --tools "A B ..."   tools placed on the search path (default: whmapi1 uapi doveadm)
#   --passwd FILE       bind-mounted on /etc/passwd (the accounts' users and home directories)
#   --group FILE        bind-mounted on /etc/group
#   --shadow FILE       bind-mounted on /etc/shadow (the host's mail passwords stay unread)
# /scripts/remove_dovecot_index_files is always placed, over the machine's /scripts when it has
# one. Without one, nothing may be made on the machine's root, so the namespace gets a root of
# its own first: a tmpfs holding the machine's top-level entries (directories bound with
# everything mounted below them, links copied) and /scripts, swapped in with pivot_root. A caller
# of --place then works from a directory of the old root: it should change to it again by path.
# The stand-in reads its replies from FILE (PANEL_STANDIN_STATE is exported for COMMAND).
set -euo pipefail

standin= state= dir= place=0 run_inside=0 passwd= group= shadow= place_root=
tools="whmapi1 uapi doveadm"
scripts="scripts/pkgacct scripts/restorepkg scripts/suspendacct scripts/unsuspendacct
         scripts/generate_maildirsize bin/dbindex"
root_plesk="psa/admin/bin/mail_auth_view"
while [ $# -gt 0 ]; do
  case "$1" in
    --standin) standin=$2; shift 2 ;;
    --state) state=$2; shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    --tools) tools=$2; shift 2 ;;
    --passwd) passwd=$2; shift 2 ;;
    --group) group=$2; shift 2 ;;
    --shadow) shadow=$2; shift 2 ;;
    --place-root) place_root=$2; shift 2 ;;
    --place) place=1; shift ;;
    --inside) run_inside=1; shift ;;
    --) shift; break ;;
    *) echo "sandbox.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
if [ -z "$standin" ] || [ -z "$state" ]; then
  echo "sandbox.sh: --standin and --state are required" >&2
  exit 2
fi
standin=$(realpath "$standin")
state=$(realpath "$state")

# Makes a root of our own (under DIR) the root of the calling namespace.
private_root() {
  local new=$1/newroot entry name
  mkdir -p "$new"
  mount -t tmpfs -o mode=0755 tmpfs "$new"
  # Not copied into itself by the recursive binds below (one of them holds it).
  mount --make-unbindable "$new"
  shopt -s nullglob dotglob
  for entry in /*; do
    name=${entry#/}
    if [ -L "$entry" ]; then
      cp -P "$entry" "$new/$name"
    elif [ -d "$entry" ]; then
      mkdir "$new/$name"
      mount --rbind "$entry" "$new/$name"
    else
      : >"$new/$name"
      mount --bind "$entry" "$new/$name"
    fi
  done
  shopt -u nullglob dotglob
  mkdir -p "$new/scripts" "$new/.old-root"
  local cwd=$PWD
  pivot_root "$new" "$new/.old-root"
  umount -l /.old-root
  rmdir /.old-root
  mount --make-private /
  # The working directory still lies in the detached old root: take the same path in the new one.
  cd "$cwd" 2>/dev/null || cd /
}

place() {
  local root=$1
  [ -d /scripts ] || private_root "$root"
  mkdir -p "$root/sbin" "$root/local/cpanel/scripts" "$root/local/cpanel/bin"
  for t in $tools; do ln -sf "$standin" "$root/sbin/$t"; done
  for s in $scripts; do ln -sf "$standin" "$root/local/cpanel/$s"; done
  # Overlays keep the real tools visible beneath the stand-ins.
  mount -t overlay overlay -o "lowerdir=$root/sbin:/usr/sbin" /usr/sbin
  mount -t overlay overlay -o "lowerdir=$root/local:/usr/local" /usr/local
  if [ -n "$passwd" ]; then mount --bind "$(realpath "$passwd")" /etc/passwd; fi
  if [ -n "$group" ]; then mount --bind "$(realpath "$group")" /etc/group; fi
  if [ -n "$shadow" ]; then mount --bind "$(realpath "$shadow")" /etc/shadow; fi
  mkdir -p "$root/scripts"
  ln -sf "$standin" "$root/scripts/remove_dovecot_index_files"
  mount --bind "$root/scripts" /scripts
}

place_root() {
  local root=$1 inside=$2 state_dir
  state_dir=$(dirname "$state")
  mkdir -p "$root/local/cpanel/scripts" "$root/local/cpanel/bin" "$root/local/psa/admin/bin" \
    "$root/sbin" "$inside/usr/local" "$inside/usr/sbin" "$inside$state_dir"
  for s in $scripts; do cp "$standin" "$root/local/cpanel/$s"; done
  for s in $root_plesk; do cp "$standin" "$root/local/$s"; done
  cp "$standin" "$root/sbin/plesk"
  mount -t overlay overlay -o "lowerdir=$root/local:$inside/usr/local" "$inside/usr/local"
  mount -t overlay overlay -o "lowerdir=$root/sbin:$inside/usr/sbin" "$inside/usr/sbin"
  mount --bind "$state_dir" "$inside$state_dir"
}

if [ -n "$place_root" ]; then
  [ -n "$dir" ] || { echo "sandbox.sh: --place-root needs --dir" >&2; exit 2; }
  place_root "$dir" "$(realpath "$place_root")"
  exit 0
fi

if [ "$place" = 1 ] || [ "$run_inside" = 1 ]; then
  [ -n "$dir" ] || { echo "sandbox.sh: --place needs --dir" >&2; exit 2; }
  place "$dir"
  [ "$run_inside" = 1 ] && exec "$@"
  exit 0
fi

[ $# -gt 0 ] || { echo "sandbox.sh: no command given" >&2; exit 2; }
scratch=$(mktemp -d /tmp/panel-sandbox.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
export PANEL_STANDIN_STATE=$state
args=(--standin "$standin" --state "$state" --dir "$scratch" --tools "$tools" --inside)
[ -n "$passwd" ] && args+=(--passwd "$passwd")
[ -n "$group" ] && args+=(--group "$group")
[ -n "$shadow" ] && args+=(--shadow "$shadow")
unshare -m --propagation private -- "$0" "${args[@]}" -- "$@"
