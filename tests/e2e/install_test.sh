#!/usr/bin/env bash
# What an integrator installs, loaded as a volume-backup host loads it: `cmake --install` and the
# Debian package (installed by dpkg into a root of its own) each lay down the plug-in directory
# with both agents beside the module (mode 0750, no run path into the build tree), and a test host
# that loads the installed module runs the installed agent. The agent's freeze fails here (no
# panel), which is what shows whose agent ran; it runs in a mount namespace with fresh /opt and
# /home so that nothing it writes outlives the test. The example host is built against the
# installed headers alone and runs a whole backup through the installed module (a stand-in agent
# bound over the installed one). Both packages keep Debian's rules: stripped programs built with
# Debian's hardening, their debug info in tarvo-dbgsym, no build-tree path inside, a copyright
# file, the dependencies the programs' symbols need, no lintian error or warning, md5sums that
# dpkg --verify checks, and the admin's documents naming only installed files; purge takes what
# the programs made and nothing else; cpack writes into the build folder only.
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
ddeb=$(find "$build/package" -maxdepth 1 -name 'tarvo-dbgsym_*.deb')
[ -n "$deb" ] || fail "cpack made no package in $build/package"
[ -n "$ddeb" ] || fail "cpack made no debug-symbol package in $build/package"
dpkg-deb -c "$deb" | grep ' ./usr/share/doc/tarvo/copyright$' >/dev/null || fail "no copyright file"
version=$(dpkg-deb -f "$deb" Version)
dpkg-deb -f "$ddeb" Depends | grep -xF "tarvo (= $version)" >/dev/null ||
  fail "$(basename "$ddeb") does not depend on this very tarvo: $(dpkg-deb -f "$ddeb" Depends)"
# Each shipped program's debug info is in the -dbgsym package, under its build ID.
dpkg-deb -x "$deb" "$work/deb"
dpkg-deb -x "$ddeb" "$work/ddeb"
# The copyright file carries the text of every licence its Files paragraphs name, and of those the
# programs' built-in libraries come under that /usr/share/common-licenses lacks: a machine with
# tarvo need not have the -dev packages whose copyright files hold them.
missing_licences=$(awk '
  /^$/ { files = 0; name = "" }
  /^Files:/ { files = 1 }
  files && /^License:/ {
    sub(/^License: */, ""); n = split($0, names, / and /); for (i = 1; i <= n; i++) used[names[i]] = 1 }
  !files && /^License:/ { name = $0; sub(/^License: */, "", name) }
  !files && name != "" && /^ [^ .]/ { text[name] = 1 }
  END {
    split("Zlib Expat BSD-3-clause BSL-1.0", carried, " ")
    for (i in carried) used[carried[i]] = 1
    for (name in used) if (!(name in text)) print name
  }' "$work/deb/usr/share/doc/tarvo/copyright")
[ -z "$missing_licences" ] || fail "the copyright file has no text for: $(echo $missing_licences)"
programs=(lib/tarvo/libtarvo_sorn.so lib/tarvo/quill-agent lib/tarvo/brisk-agent)
for program in "${programs[@]}"; do
  check_stripped "$work/deb/usr/$program"
  id=$(readelf -n "$work/deb/usr/$program" | awk '/Build ID/ { print $3 }')
  [ -f "$work/ddeb/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug" ] ||
    fail "no debug info for $program (build ID ${id:-none}) in $(basename "$ddeb")"
done

# Depends holds every relation dpkg-shlibdeps derives from what the programs link, or a stricter
# one on the same package (the host's own libraries are no package's).
mkdir -p "$work/shlibdeps/debian"
: >"$work/shlibdeps/debian/control"
(cd "$work/shlibdeps" && dpkg-shlibdeps -O --ignore-missing-info \
  -l"$build/platform/hostcommon" -l"$build/platform/skrivo" -l"$build/platform/junova" \
  -l"$build/platform/kernix" "${programs[@]/#/$work/deb/usr/}") >"$work/shlibdeps.out" \
  2>"$work/shlibdeps.err" || { cat "$work/shlibdeps.err" >&2; fail "dpkg-shlibdeps failed"; }
depends=$(dpkg-deb -f "$deb" Depends)
relations() { tr ',' '\n' | sed -E 's/^ *//; s/ *$//; s/[()]//g'; }
derived=$(sed -n 's/^shlibs:Depends=//p' "$work/shlibdeps.out" | relations)
[ -n "$derived" ] || { cat "$work/shlibdeps.out" >&2; fail "dpkg-shlibdeps derived nothing"; }
# implies <declared op> <declared version> <derived op> <derived version>
implies() {
  case "$3" in
    '>=') [[ "$1" = '>=' || "$1" = '>>' ]] && dpkg --compare-versions "$2" ge "$4" ;;
    '>>') { [ "$1" = '>>' ] && dpkg --compare-versions "$2" ge "$4"; } ||
      { [ "$1" = '>=' ] && dpkg --compare-versions "$2" gt "$4"; } ;;
    '<<') [ "$1" = '<<' ] && dpkg --compare-versions "$2" le "$4" ;;
    *) return 1 ;;
  esac
}
while read -r name op version; do
  relations <<<"$depends" | awk -v n="$name" '$1 == n { found = 1 } END { exit !found }' ||
    fail "Depends lacks $name, which the programs link: $depends"
  [ -n "$op" ] || continue
  met=false
  while read -r have_name have_op have_version; do
    [ "$have_name" = "$name" ] && [ -n "$have_op" ] &&
      implies "$have_op" "$have_version" "$op" "$version" && met=true
  done < <(relations <<<"$depends")
  $met || fail "Depends ($depends) does not hold $name ($op $version), which the programs need"
done <<<"$derived"

# The admin's and the integrator's documents, and every file of the tree they name installed with
# them (a name is looked up where their sources are: the top, plugin/, agents/), below the headers,
# the documents or the prefix.
for doc in README.agents.md README.plugin.md RESTORE-REQUEST.md examples/example_host.cpp; do
  [ -f "$work/deb/usr/share/doc/tarvo/$doc" ] || fail "the package has no /usr/share/doc/tarvo/$doc"
done
sed -n '3p' "$work/deb/usr/share/doc/tarvo/README.plugin.md" | grep -q '^An integrator ' ||
  fail "README.plugin.md does not open with what an integrator does: $(sed -n 3p \
    "$work/deb/usr/share/doc/tarvo/README.plugin.md")"
# The agents are on no search path: the admin's document says where they are, and its commands
# run each from there.
agents_doc=$work/deb/usr/share/doc/tarvo/README.agents.md
grep -qF '`/usr/lib/tarvo`' "$agents_doc" ||
  fail "README.agents.md does not say that the agents are in /usr/lib/tarvo"
bare=$(awk '/^```/ { code = !code; next } code && /^(quill|brisk)-agent/' "$agents_doc")
[ -z "$bare" ] || fail "README.agents.md runs an agent by a name no search path finds: $bare"
for agent in quill-agent brisk-agent; do
  grep -q "^/usr/lib/tarvo/$agent " "$agents_doc" ||
    fail "README.agents.md shows no command of /usr/lib/tarvo/$agent"
done
for doc in README.agents.md README.plugin.md RESTORE-REQUEST.md; do
  names=$(grep -ohE '`[^`]+`|\]\([^)# ]+\)' "$work/deb/usr/share/doc/tarvo/$doc" |
    sed -E 's/^`(.*)`$/\1/; s/^\]\((.*)\)$/\1/; s#^<prefix>/##' | sort -u)
  while read -r named; do
    in_tree=false
    for dir in . plugin agents; do [ -f "$source_dir/$dir/$named" ] && in_tree=true; done
    $in_tree || continue
    found=false
    for dir in usr/include/tarvo usr/share/doc/tarvo usr; do
      [ -e "$work/deb/$dir/$named" ] && found=true
    done
    $found || fail "$doc names $named, a file of the tree that is not installed"
  done <<<"$names"
done

# Errors and warnings of both packages: the informational tags and the overrides' notes do not
# count, but for the hardening of the programs (none in a sanitizer's build, which skips the
# checked calls).
hardening='hardening-no-(bindnow|relro|fortify-functions|pie|stackprotector)'
for package in "$deb" "$ddeb"; do
  lintian --display-info --tag-display-limit 0 "$package" >"$work/lintian.out" 2>&1 || true
  if grep -E '^(E|W): ' "$work/lintian.out"; then
    fail "lintian finds fault with $(basename "$package")"
  fi
  if ! $instrumented && grep -E "^I: .* $hardening" "$work/lintian.out"; then
    fail "lintian finds $(basename "$package")'s programs built without Debian's hardening"
  fi
done

root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/etc" "$root/usr/bin" \
  "$root/usr/sbin"
touch "$root/var/lib/dpkg/status"
# What the package's maintainer scripts run in the root: the machine's shell, rm and rmdir (with
# the libraries they load) and ldconfig (static), in a merged /usr as Debian 12's.
for dir in bin sbin lib lib64; do ln -s "usr/$dir" "$root/$dir"; done
cp "$(realpath /sbin/ldconfig)" "$root/usr/sbin/ldconfig"
for tool in sh rm rmdir; do
  cp "$(realpath "$(command -v "$tool")")" "$root/usr/bin/$tool"
  for lib in $(ldd "$(command -v "$tool")" | grep -oE '/[^ ]+'); do
    mkdir -p "$root/usr$(dirname "${lib#/usr}")"
    cp -L "$lib" "$root/usr${lib#/usr}"
  done
done
# The root holds none of the dependencies, which the machine itself has.
dpkg_root() { dpkg --root="$root" --force-depends --force-not-root "$@"; }
dpkg_root -i "$deb" "$ddeb" >/dev/null 2>"$work/dpkg.err" ||
  { cat "$work/dpkg.err" >&2; fail "dpkg could not install $deb and $ddeb"; }
for package in tarvo tarvo-dbgsym; do
  dpkg --root="$root" -s "$package" | grep '^Status: install ok installed' >/dev/null ||
    fail "dpkg lists no $package"
done
check_plugin_dir "$root/usr/lib/tarvo"
# dpkg --verify checks every file of both: all are as shipped, and a changed one is found.
for package in tarvo tarvo-dbgsym; do
  out=$(dpkg --root="$root" --verify "$package" 2>&1) || true
  [ -z "$out" ] || fail "dpkg --verify $package: $out"
done
debug_file=$(find "$root/usr/lib/debug/.build-id" -name '*.debug' | head -n 1)
printf x >>"$debug_file"
dpkg --root="$root" --verify tarvo-dbgsym 2>&1 | grep -F "${debug_file#"$root"}" >/dev/null ||
  fail "dpkg --verify tarvo-dbgsym does not check ${debug_file#"$root"}"

# What the programs make (the plug-in's logs and scratch directory, events.log beside the
# agents) goes on purge, and only that: remove keeps it all, the restore key and what the admin
# wrote outlive the package.
made=(opt/Velmora/freeze.log opt/Velmora/thaw.log opt/Velmora/events.log
  var/lib/Velmora/Temp/0C2A93E5-5B1D-4A7E-9F3C-2D6E8B1A4F70/metadata.sqlite
  var/lib/Velmora/Temp/archives/cache usr/lib/tarvo/events.log)
kept=(var/lib/Velmora/restore.key var/lib/Velmora/AgentCommData/capture-data-config.sh
  usr/lib/tarvo/debug.txt)
for file in "${made[@]}" "${kept[@]}"; do
  mkdir -p "$(dirname "$root/$file")"
  echo "$file" >"$root/$file"
done
chmod 700 "$root/opt/Velmora" "$root/var/lib/Velmora/Temp"
dpkg_root --remove tarvo-dbgsym tarvo >/dev/null 2>"$work/dpkg.err" ||
  { cat "$work/dpkg.err" >&2; fail "dpkg could not remove tarvo"; }
for file in "${made[@]}" "${kept[@]}"; do
  [ -f "$root/$file" ] || fail "removing tarvo (no purge) took /$file"
done
dpkg_root --purge tarvo >/dev/null 2>"$work/dpkg.err" ||
  { cat "$work/dpkg.err" >&2; fail "dpkg could not purge tarvo"; }
left=$(cd "$root" && find opt var/lib/Velmora usr/lib/tarvo 2>/dev/null | LC_ALL=C sort |
  paste -sd ' ')
expected="opt usr/lib/tarvo usr/lib/tarvo/debug.txt var/lib/Velmora var/lib/Velmora/AgentCommData"
expected+=" var/lib/Velmora/AgentCommData/capture-data-config.sh var/lib/Velmora/restore.key"
[ "$left" = "$expected" ] || fail "after the purge: $left; expected $expected"
echo "install test: cmake --install and $(basename "$deb") load and run their own agent;" \
  "the example host saved and thawed through the installed module; both packages lint clean" \
  "and verify; purge took what the programs made"
