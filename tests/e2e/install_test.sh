#!/usr/bin/env bash
# What an integrator installs, loaded as a volume-backup host loads it: `cmake --install` and the
# Debian package (installed by dpkg into a root of its own) each lay down the plug-in directory
# with both agents beside the module (mode 0750, no run path into the build tree), and a test host
# that loads the installed module runs the installed agent. The agent's freeze fails here (no
# panel), which is what shows whose agent ran; it runs in a mount namespace with fresh /opt and
# /home so that nothing it writes outlives the test. The example host is built against the
# installed headers alone and runs a whole backup through the installed module (a stand-in agent
# bound over the installed one). The package keeps Debian's rules: stripped programs with their
# debug info in the -dbgsym package, no build-tree path inside, a copyright file, no lintian error,
# and cpack writes into the build folder only.
# Usage: install_test.sh <build-dir> [--instrumented <sanitizer flag>]   (a sanitizer's build: its
# instrumentation names the sources, so the checkout's paths are not looked for, and the example
# host is built with the same sanitizer)
set -euo pipefail
build=$(realpath "$1")
instrumented=false
sanitizer=()
if [ "${2:-}" = --instrumented ]; then
  instrumented=true
  sanitizer=("$3")
fi
source_dir=$(realpath "$(dirname "$0")/../..")
host=$build/tests/host/tarvo_test_host
readback=$build/tests/e2e/tarvo_readback
work=$(mktemp -d)
trap 'rm -rf --one-file-system "$work"' EXIT

fail() {
  echo "install test: $*" >&2
  exit 1
}

# in_namespace <command...>: with fresh /opt and /home, as the tests' hosts run.
in_namespace() {
  unshare -m sh -c 'mount --make-rprivate / && mount -t tmpfs tmpfs /opt &&
                    mount -t tmpfs tmpfs /home && exec "$@"' sh "$@"
}

# check_plugin_dir <dir>: the layout, the modes, the run paths, and a backup through the loaded
# module, which leaves the agent's mode (and so its inode) as it was installed.
check_plugin_dir() {
  local dir=$1 name status=0 changed
  for name in libtarvo_sorn.so quill-agent brisk-agent; do
    [ -f "$dir/$name" ] || fail "$dir has no $name"
  done
  for name in quill-agent brisk-agent; do
    [ "$(stat -c %a "$dir/$name")" = 750 ] || fail "$dir/$name has mode $(stat -c %a "$dir/$name")"
  done
  if readelf -d "$dir/libtarvo_sorn.so" "$dir/quill-agent" "$dir/brisk-agent" |
    grep -E '(RUNPATH|RPATH)' | grep -F "$build" >/dev/null; then
    fail "an installed program keeps a run path into $build"
  fi
  changed=$(stat -c %z "$dir/quill-agent")
  mkdir -p "$work/archive"
  in_namespace "$host" --plugin "$dir/libtarvo_sorn.so" --archive "$work/archive" \
    >"$work/out" 2>"$work/err" </dev/null || status=$?
  # 3 would be a module, entry or addon the host could not have; 1 is the failed freeze.
  [ "$status" = 1 ] || { cat "$work/out" "$work/err" >&2; fail "the host ended with $status"; }
  grep -qF "'$dir/quill-agent freeze" "$work/err" ||
    { cat "$work/err" >&2; fail "the loaded module did not run $dir/quill-agent"; }
  [ "$(stat -c %z "$dir/quill-agent")" = "$changed" ] ||
    fail "the module changed $dir/quill-agent, which was installed as it needs"
}

# check_stripped <file>...: no symbol table or debug info, and no path of the checkout.
check_stripped() {
  local file
  for file in "$@"; do
    if readelf -S -W "$file" | grep -E ' \.(symtab|debug_info) ' >/dev/null; then
      fail "$file is not stripped"
    fi
    if ! $instrumented && strings -a "$file" | grep -F "$source_dir/" >/dev/null; then
      fail "$file holds paths of the checkout, e.g. $(strings -a "$file" | grep -F -m1 "$source_dir/")"
    fi
  done
}

# The installed layout, and the example host built against its headers alone.
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" --component tarvo --strip >/dev/null
check_plugin_dir "$prefix/lib/tarvo"
check_stripped "$prefix/lib/tarvo/libtarvo_sorn.so" "$prefix/lib/tarvo/quill-agent"
[ -f "$prefix/share/doc/tarvo/examples/example_host.cpp" ] || fail "the example is not installed"
libs=
for lib in hostcommon skrivo junova kernix; do libs=${libs:+$libs:}$build/platform/$lib; done
g++ -std=c++20 -Wall -Wextra -Werror "${sanitizer[@]}" -I"$prefix/include/tarvo" \
  "$prefix/share/doc/tarvo/examples/example_host.cpp" -L"$build/platform/hostcommon" \
  -lhostcommon -ldl -o "$work/example_host" 2>"$work/compile.err" ||
  { cat "$work/compile.err" >&2; fail "the example host does not build against $prefix/include"; }
# A stand-in for the agent: the freeze leaves the metadata the cPanel snapshot reads.
printf '#!/bin/sh\ncase "$1" in\n  freeze) echo %s >/home/metadata.json ;;\n  thaw) rm -f /home/metadata.json ;;\nesac\n' \
  "'{\"accounts\":{}}'" >"$work/agent"
chmod 750 "$work/agent"
mkdir "$work/example-archive"
# The example unloads the module before it exits, and what the module keeps for the process (its
# idle pool, the time-out monitor) is then no longer mapped: LeakSanitizer would count it as lost.
example_asan_options=${ASAN_OPTIONS:-}
! $instrumented || example_asan_options=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0
status=0
ASAN_OPTIONS=$example_asan_options LD_LIBRARY_PATH=$libs in_namespace sh -c 'mount --bind "$1" "$2/quill-agent" && shift 2 && exec "$@"' \
  sh "$work/agent" "$prefix/lib/tarvo" "$work/example_host" "$prefix/lib/tarvo/libtarvo_sorn.so" \
  "$work/example-archive" >"$work/example.out" 2>&1 </dev/null || status=$?
[ "$status" = 0 ] && grep -qx thawed "$work/example.out" ||
  { cat "$work/example.out" >&2; fail "the example host ended with $status"; }
time=$(sqlite3 "$work/example-archive/metadata.sqlite" \
  "SELECT backupTime FROM items WHERE name = 'Session'")
"$readback" --archive "$work/example-archive" --backup-time "$time" >"$work/readback.out" ||
  fail "the example host's archive does not read back"

# The package, from a directory that must stay empty: it goes into the build folder.
mkdir "$work/cwd"
(cd "$work/cwd" && cpack --config "$build/CPackConfig.cmake" >"$work/cpack.out") ||
  { cat "$work/cpack.out" >&2; fail "cpack failed"; }
[ -z "$(ls -A "$work/cwd")" ] || fail "cpack wrote into the directory it ran in: $(ls -A "$work/cwd")"
deb=$(find "$build/package" -maxdepth 1 -name 'tarvo_*.deb')
ddeb=$(find "$build/package" -maxdepth 1 -name 'tarvo-dbgsym_*.ddeb')
[ -n "$deb" ] || fail "cpack made no package in $build/package"
[ -n "$ddeb" ] || fail "cpack made no debug-symbol package in $build/package"
dpkg-deb -f "$deb" Depends | grep libicu72 >/dev/null || fail "the package does not name its libraries"
dpkg-deb -c "$deb" | grep ' ./usr/share/doc/tarvo/copyright$' >/dev/null || fail "no copyright file"
# Each shipped program's debug info is in the -dbgsym package, under its build ID.
dpkg-deb -x "$deb" "$work/deb"
dpkg-deb -x "$ddeb" "$work/ddeb"
for program in lib/tarvo/libtarvo_sorn.so lib/tarvo/quill-agent lib/tarvo/brisk-agent; do
  check_stripped "$work/deb/usr/$program"
  id=$(readelf -n "$work/deb/usr/$program" | awk '/Build ID/ { print $3 }')
  [ -f "$work/ddeb/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug" ] ||
    fail "no debug info for $program (build ID ${id:-none}) in $(basename "$ddeb")"
done
# Errors and warnings: the informational tags and the overrides' notes do not count.
lintian --no-tag-display-limit "$deb" >"$work/lintian.out" 2>&1 || true
if grep -E '^(E|W): ' "$work/lintian.out"; then
  fail "lintian finds fault with $(basename "$deb")"
fi

root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/etc" "$root/usr/bin" \
  "$root/usr/sbin"
touch "$root/var/lib/dpkg/status"
# What the package's maintainer scripts run in the root: the machine's shell (with the libraries it
# loads) and ldconfig (static), in a merged /usr as Debian 12's.
for dir in bin sbin lib lib64; do ln -s "usr/$dir" "$root/$dir"; done
cp "$(realpath /bin/sh)" "$root/usr/bin/sh"
cp "$(realpath /sbin/ldconfig)" "$root/usr/sbin/ldconfig"
for lib in $(ldd /bin/sh | grep -oE '/[^ ]+'); do
  mkdir -p "$root/usr$(dirname "${lib#/usr}")"
  cp -L "$lib" "$root/usr${lib#/usr}"
done
# The root holds none of the dependencies, which the machine itself has.
dpkg --root="$root" --force-depends --force-not-root -i "$deb" >/dev/null 2>"$work/dpkg.err" ||
  { cat "$work/dpkg.err" >&2; fail "dpkg could not install $deb"; }
dpkg --root="$root" -s tarvo | grep '^Status: install ok installed' >/dev/null || fail "dpkg lists no tarvo"
check_plugin_dir "$root/usr/lib/tarvo"
echo "install test: cmake --install and $(basename "$deb") load and run their own agent;" \
  "the example host saved and thawed through the installed module"
