#!/usr/bin/env bash
# How the demos start on a fresh machine, with the system's package tools and CMake stood in for on
# the search path (nothing is installed, configured or built): scripts/install-deps asks apt for
# exactly the packages dpkg lacks, says so and each phase of apt's work in lines of its own
# instead of apt's output (shown when apt fails), and leaves apt alone when none is missing; the
# demos install what they need before they build, build with every core and say so with the
# estimate of scripts/build-costs.sh (in the singular on one core), and refuse words they do not
# know without configuring anything; scripts/test --help prints its usage and succeeds.
# Usage: demo_setup_test.sh (as root)
set -euo pipefail
repo=$(realpath "$(dirname "$0")/../..")
. "$repo/scripts/build-costs.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "demo setup test: $*" >&2
  exit 1
}

# Stand-ins journal their calls; dpkg-query answers as the real one but without the packages in
# $work/missing, apt-get and cmake do nothing else.
mkdir "$work/bin"
real_query=$(command -v dpkg-query)
cat >"$work/bin/dpkg-query" <<EOF
#!/bin/bash
echo "dpkg-query" >>"$work/journal"
"$real_query" "\$@" | grep -vFf <(cat "$work/missing"; echo '#none#')
EOF
# apt-get talks as much as the real one, and fails when $work/apt-fails exists.
cat >"$work/bin/apt-get" <<EOF
#!/bin/bash
echo "apt-get \$*" >>"$work/journal"
[ "\$1" = update ] || echo "Need to get 1,410 kB of archives."
for i in \$(seq 200); do echo "Get:\$i http://deb.debian.org/debian bookworm/main"; done
[ ! -e "$work/apt-fails" ] || { echo "E: Unable to locate package lintian" >&2; exit 100; }
[ "\$1" = update ] || printf 'Unpacking lintian (2.116.3) ...\nSetting up lintian (2.116.3) ...\n'
EOF
cat >"$work/bin/cmake" <<EOF
#!/bin/bash
echo "cmake \$*" >>"$work/journal"
[ "\$1" != --build ] || exit 7  # the build stops the demo: nothing past it runs
EOF
chmod +x "$work/bin/"*
# In a mount namespace of its own, with an empty /usr/sbin: install-deps places apt's
# policy-rc.d there while it installs.
run() {
  PATH=$work/bin:$PATH unshare -m sh -c 'mount --make-rprivate / &&
    mount -t tmpfs tmpfs /usr/sbin && exec "$@"' sh "$@"
}

# install-deps: nothing missing, then one package missing.
: >"$work/missing" >"$work/journal"
run "$repo/scripts/install-deps" || fail "install-deps failed with every package there"
grep -q '^apt-get' "$work/journal" && fail "install-deps ran apt-get with nothing missing"
echo lintian >"$work/missing"
: >"$work/journal"
run "$repo/scripts/install-deps" >"$work/out" 2>&1 ||
  { cat "$work/out" >&2; fail "install-deps failed with lintian missing"; }
grep -qx 'apt-get update -q' "$work/journal" || fail "install-deps did not update apt's lists"
grep -qx 'apt-get install -y -q --no-install-recommends lintian' "$work/journal" ||
  { cat "$work/journal" >&2; fail "install-deps did not install exactly the missing package"; }
[ "$(cat "$work/out")" = "install-deps: installing 1 Debian package: lintian
install-deps: reading the package lists
install-deps: downloading 1,410 kB of archives
install-deps: unpacking the packages
install-deps: setting them up
install-deps: done" ] || { cat "$work/out" >&2; fail "install-deps did not speak in its own lines"; }
# apt failing: its error shows, and the status is a failure.
touch "$work/apt-fails"
status=0
run "$repo/scripts/install-deps" >"$work/out" 2>&1 || status=$?
rm "$work/apt-fails"
[ "$status" != 0 ] && grep -qx 'E: Unable to locate package lintian' "$work/out" ||
  { cat "$work/out" >&2; fail "install-deps hid apt's failure (status $status)"; }
rm -f "$(sed -nE 's/.*all of it in (.*)\):$/\1/p' "$work/out")"

# Both demos on a fresh build directory: the packages first, then the build on every core.
for road in cpanel plesk; do
  : >"$work/journal"
  status=0
  (cd "$work" && run "$repo/scripts/demo" "$road" --build-dir "fresh-$road") \
    >"$work/out" 2>&1 || status=$?
  [ "$status" = 7 ] || { cat "$work/out" >&2; fail "scripts/demo $road ended with $status"; }
  first=$(grep -m1 -nE '^(dpkg-query|cmake)' "$work/journal" | cut -d: -f2 | cut -d' ' -f1)
  [ "$first" = dpkg-query ] || { cat "$work/journal" >&2; fail "$road: built before installing"; }
  grep -q "^apt-get install .* lintian$" "$work/journal" ||
    fail "$road: the demo did not install the missing package"
  grep -qE "^cmake -S $repo -B $work/fresh-$road " "$work/journal" ||
    { cat "$work/journal" >&2; fail "$road: not configured in $work/fresh-$road"; }
  grep -qE "^cmake --build $work/fresh-$road --parallel $(nproc) " "$work/journal" ||
    { cat "$work/journal" >&2; fail "$road: not built with $(nproc) jobs"; }
  cpu_seconds=$cpanel_demo_cpu_seconds
  [ "$road" = cpanel ] || cpu_seconds=$plesk_demo_cpu_seconds
  minutes=$(build_minutes "$cpu_seconds" "$(nproc)")
  words="about $minutes minutes"
  [ "$minutes" != 1 ] || words="about 1 minute;"
  grep -qF "$words" "$work/out" && grep -q "the first run builds" "$work/out" ||
    { cat "$work/out" >&2; fail "$road: the demo did not say that it builds and how long ($words)"; }
done
# On one core the estimate says so in the singular.
cpu=$(taskset -pc $$ | sed 's/.*: //; s/[,-].*//')
(cd "$work" && run taskset -c "$cpu" "$repo/scripts/demo" cpanel --build-dir one-core) \
  >"$work/out" 2>&1 || true
grep -qF "builds what the demo runs into $work/one-core on 1 core: about $(build_minutes \
  "$cpanel_demo_cpu_seconds" 1) minutes" \
  "$work/out" || { cat "$work/out" >&2; fail "one core: the estimate does not say \"1 core\""; }

# Words the demo does not know, a missing or second argument: usage, status 2, nothing made.
: >"$work/missing"
mkdir "$work/cwd"
while read -r -a words; do
  : >"$work/journal"
  status=0
  (cd "$work/cwd" && run "$repo/scripts/demo" "${words[@]}") >"$work/out" 2>&1 || status=$?
  [ "$status" = 2 ] && grep -q '^usage: scripts/demo' "$work/out" ||
    { cat "$work/out" >&2; fail "scripts/demo ${words[*]} ended with $status, no usage"; }
  [ ! -s "$work/journal" ] || fail "scripts/demo ${words[*]} went on: $(cat "$work/journal")"
done <<'EOF'
cpanl
build
./build
cpanel plesk
plesk cpanel
plesk extra
--build-dir
cpanel --build-dir
-j8
--help-me
EOF
[ -z "$(ls -A "$work/cwd")" ] || fail "the refused words made $(ls -A "$work/cwd")"

# scripts/test --help: the usage on standard output, status 0, nothing built.
status=0
"$repo/scripts/test" --help >"$work/out" 2>"$work/err" || status=$?
[ "$status" = 0 ] && grep -q '^usage: scripts/test' "$work/out" && [ ! -s "$work/err" ] ||
  { cat "$work/out" "$work/err" >&2; fail "scripts/test --help ended with $status"; }
echo "demo setup test: install-deps installs what is missing; the demos install, then build"
