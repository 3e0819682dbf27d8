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
# (--inside is the script's own: the run form re-enters itself with it in the new namespace.)
set -euo pipefail

usage_error() {
  echo "sandbox.sh: $*" >&2
  exit 2
}

standin='' state='' dir='' passwd='' group='' shadow='' backup_root=''
mode=run  # run, place, inside (placing, then COMMAND) or place-root
tools="whmapi1 uapi doveadm"
cpanel_tools="scripts/pkgacct scripts/restorepkg scripts/suspendacct scripts/unsuspendacct
              scripts/generate_maildirsize bin/dbindex"
plesk_root_tools="psa/admin/bin/mail_auth_view"
while [ $# -gt 0 ]; do
  case "$1" in
    --standin | --state | --dir | --tools | --passwd | --group | --shadow | --place-root)
      [ $# -ge 2 ] || usage_error "$1 needs a value" ;;
  esac
  case "$1" in
    --standin) standin=$2; shift 2 ;;
    --state) state=$2; shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    --tools) tools=$2; shift 2 ;;
    --passwd) passwd=$2; shift 2 ;;
    --group) group=$2; shift 2 ;;
    --shadow) shadow=$2; shift 2 ;;
    --place-root) backup_root=$2; mode=place-root; shift 2 ;;
    --place) mode=place; shift ;;
    --inside) mode=inside; shift ;;
    --) shift; break ;;
    *) usage_error "unknown argument $1" ;;
  esac
done
if [ -z "$standin" ] || [ -z "$state" ]; then usage_error "--standin and --state are required"; fi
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

# The stand-ins on the search path, as cPanel's scripts and as /scripts' one tool, in the calling
# namespace; DIR holds the links the overlays show.
place_standins() {
  local dir=$1 tool
  [ -d /scripts ] || private_root "$dir"
  mkdir -p "$dir/sbin" "$dir/local/cpanel/scripts" "$dir/local/cpanel/bin" "$dir/scripts"
  for tool in $tools; do ln -sf "$standin" "$dir/sbin/$tool"; done
  for tool in $cpanel_tools; do ln -sf "$standin" "$dir/local/cpanel/$tool"; done
  ln -sf "$standin" "$dir/scripts/remove_dovecot_index_files"
  # Overlays keep the real tools visible beneath the stand-ins.
  mount -t overlay overlay -o "lowerdir=$dir/sbin:/usr/sbin" /usr/sbin
  mount -t overlay overlay -o "lowerdir=$dir/local:/usr/local" /usr/local
  if [ -n "$passwd" ]; then mount --bind "$(realpath "$passwd")" /etc/passwd; fi
  if [ -n "$group" ]; then mount --bind "$(realpath "$group")" /etc/group; fi
  if [ -n "$shadow" ]; then mount --bind "$(realpath "$shadow")" /etc/shadow; fi
  mount --bind "$dir/scripts" /scripts
}

# Copies of the stand-in as the panel tools inside the backup root `root` (see --place-root).
place_standins_in_root() {
  local dir=$1 root=$2 state_dir tool
  state_dir=$(dirname "$state")
  mkdir -p "$dir/local/cpanel/scripts" "$dir/local/cpanel/bin" "$dir/local/psa/admin/bin" \
    "$dir/sbin" "$root/usr/local" "$root/usr/sbin" "$root$state_dir"
  for tool in $cpanel_tools; do cp "$standin" "$dir/local/cpanel/$tool"; done
  for tool in $plesk_root_tools; do cp "$standin" "$dir/local/$tool"; done
  cp "$standin" "$dir/sbin/plesk"
  mount -t overlay overlay -o "lowerdir=$dir/local:$root/usr/local" "$root/usr/local"
  mount -t overlay overlay -o "lowerdir=$dir/sbin:$root/usr/sbin" "$root/usr/sbin"
  mount --bind "$state_dir" "$root$state_dir"
}

case "$mode" in
  place-root)
    [ -n "$dir" ] || usage_error "--place-root needs --dir"
    place_standins_in_root "$dir" "$(realpath "$backup_root")"
    ;;
  place | inside)
    [ -n "$dir" ] || usage_error "--place needs --dir"
    place_standins "$dir"
    if [ "$mode" = inside ]; then exec "$@"; fi
    ;;
  run)
    [ $# -gt 0 ] || usage_error "no command given"
    scratch=$(mktemp -d /tmp/panel-sandbox.XXXXXX)
    trap 'rm -rf "$scratch"' EXIT
    export PANEL_STANDIN_STATE=$state
    args=(--standin "$standin" --state "$state" --dir "$scratch" --tools "$tools" --inside)
    if [ -n "$passwd" ]; then args+=(--passwd "$passwd"); fi
    if [ -n "$group" ]; then args+=(--group "$group"); fi
    if [ -n "$shadow" ]; then args+=(--shadow "$shadow"); fi
    unshare -m --propagation private -- "$0" "${args[@]}" -- "$@"
    ;;
esac
