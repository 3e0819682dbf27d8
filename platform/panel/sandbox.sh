#!/usr/bin/env bash
# Places the panel stand-ins in a private mount namespace, so that programs which pin their
# search path (/sbin:/bin:/usr/sbin:/usr/bin) and call cPanel's scripts by absolute path reach
# the stand-ins instead of anything installed. Nothing outside the namespace changes.
#
#   sandbox.sh --standin BIN --state FILE [options] -- COMMAND...   run COMMAND in a new namespace
#   sandbox.sh --standin BIN --state FILE --dir DIR --place [options]
#                         mount in the caller's namespace (the caller must have unshared it and
#                         made its mounts private; DIR is a scratch directory the caller removes)
# Options:
#   --tools "A B ..."   tools placed on the search path (default: whmapi1 uapi doveadm)
#   --passwd FILE       bind-mounted on /etc/passwd (the accounts' users and home directories)
#   --group FILE        bind-mounted on /etc/group
# The stand-in reads its replies from FILE (PANEL_STANDIN_STATE is exported for COMMAND).
set -euo pipefail

standin= state= dir= place=0 run_inside=0 passwd= group=
tools="whmapi1 uapi doveadm"
scripts="scripts/pkgacct scripts/restorepkg scripts/suspendacct scripts/unsuspendacct
         scripts/generate_maildirsize bin/dbindex"
while [ $# -gt 0 ]; do
  case "$1" in
    --standin) standin=$2; shift 2 ;;
    --state) state=$2; shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    --tools) tools=$2; shift 2 ;;
    --passwd) passwd=$2; shift 2 ;;
    --group) group=$2; shift 2 ;;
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

place() {
  local root=$1
  mkdir -p "$root/sbin" "$root/local/cpanel/scripts" "$root/local/cpanel/bin"
  for t in $tools; do ln -sf "$standin" "$root/sbin/$t"; done
  for s in $scripts; do ln -sf "$standin" "$root/local/cpanel/$s"; done
  # Overlays keep the real tools visible beneath the stand-ins.
  mount -t overlay overlay -o "lowerdir=$root/sbin:/usr/sbin" /usr/sbin
  mount -t overlay overlay -o "lowerdir=$root/local:/usr/local" /usr/local
  if [ -n "$passwd" ]; then mount --bind "$(realpath "$passwd")" /etc/passwd; fi
  if [ -n "$group" ]; then mount --bind "$(realpath "$group")" /etc/group; fi
}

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
unshare -m --propagation private -- "$0" "${args[@]}" -- "$@"
