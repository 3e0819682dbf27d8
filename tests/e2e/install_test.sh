#!/usr/bin/env bash
# What an integrator installs, loaded as a volume-backup host loads it: `cmake --install` and the
# Debian package (installed by dpkg into a root of its own) each lay down the plug-in directory
# with both agents beside the module, no run path into the build tree, and a test host that loads
# the installed module runs the installed agent. The agent's freeze fails here (no panel), which
# is what shows whose agent ran; it runs in a mount namespace with fresh /opt and /home so that
# nothing it writes outlives the test.
# Usage: install_test.sh <build-dir>
set -euo pipefail
build=$(realpath "$1")
host=$build/platform/host/tarvo_test_host
work=$(mktemp -d)
trap 'rm -rf --one-file-system "$work"' EXIT

fail() {
  echo "install test: $*" >&2
  exit 1
}

# check_plugin_dir <dir>: the layout, the run paths, and a backup through the loaded module.
check_plugin_dir() {
  local dir=$1 name
  for name in libtarvo_sorn.so quill-agent brisk-agent; do
    [ -f "$dir/$name" ] || fail "$dir has no $name"
  done
  [ -x "$dir/quill-agent" ] && [ -x "$dir/brisk-agent" ] || fail "the agents in $dir do not run"
  if readelf -d "$dir/libtarvo_sorn.so" "$dir/quill-agent" "$dir/brisk-agent" |
    grep -E '(RUNPATH|RPATH)' | grep -qF "$build"; then
    fail "an installed program keeps a run path into $build"
  fi
  mkdir -p "$work/archive"
  local status=0
  unshare -m sh -c 'mount --make-rprivate / && mount -t tmpfs tmpfs /opt && mount -t tmpfs tmpfs /home &&
                    exec "$@"' sh "$host" --plugin "$dir/libtarvo_sorn.so" --archive "$work/archive" \
    >"$work/out" 2>"$work/err" </dev/null || status=$?
  # 3 would be a module, entry or addon the host could not have; 1 is the failed freeze.
  [ "$status" = 1 ] || { cat "$work/out" "$work/err" >&2; fail "the host ended with $status"; }
  grep -qF "'$dir/quill-agent freeze" "$work/err" ||
    { cat "$work/err" >&2; fail "the loaded module did not run $dir/quill-agent"; }
}

cmake --install "$build" --prefix "$work/prefix" --component tarvo >/dev/null
check_plugin_dir "$(dirname "$(find "$work/prefix" -name libtarvo_sorn.so)")"

(cd "$work" && cpack --config "$build/CPackConfig.cmake" -B "$work/package" >/dev/null)
deb=$(find "$work/package" -maxdepth 1 -name 'tarvo_*.deb')
[ -n "$deb" ] || fail "cpack made no package"
dpkg-deb -f "$deb" Depends | grep -q libicu72 || fail "the package does not name its libraries"
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
# The root holds none of the dependencies, which the machine itself has.
dpkg --root="$root" --force-depends --force-not-root -i "$deb" >/dev/null 2>"$work/dpkg.err" ||
  { cat "$work/dpkg.err" >&2; fail "dpkg could not install $deb"; }
dpkg --root="$root" -s tarvo | grep -q '^Status: install ok installed' || fail "dpkg lists no tarvo"
check_plugin_dir "$root/usr/lib/tarvo"
echo "install test: cmake --install and $(basename "$deb") load and run their own agent"
