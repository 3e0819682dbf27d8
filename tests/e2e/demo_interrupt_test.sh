#!/usr/bin/env bash
# Ctrl-C in the middle of the cPanel demo, while the freeze holds the sandbox's database and a
# write waits: the demo says what it removes as it goes (the sandbox's processes and namespace,
# the loop device, its work directory), and then none of them is left.
# Usage: demo_interrupt_test.sh <build-dir>   (as root; the demo's programs built there)
set -euo pipefail
build=$(realpath "$1")
repo=$(realpath "$(dirname "$0")/../..")
out=$(mktemp)
trap 'rm -f "$out"' EXIT

fail() {
  echo "demo interrupt test: $*" >&2
  exit 1
}

# Job control: the demo runs in a process group of its own, which takes SIGINT as a terminal's
# Ctrl-C gives it to the foreground group (a plain background job would ignore it).
set -m
"$repo/scripts/demo" --build-dir "$build" >"$out" 2>&1 </dev/null &
demo=$!
for _ in $(seq 1 1200); do
  grep -q '^after 2s the write is still waiting' "$out" && break
  kill -0 "$demo" 2>/dev/null || { cat "$out" >&2; fail "the demo ended before the hold"; }
  sleep 0.1
done
grep -q '^after 2s the write is still waiting' "$out" ||
  { cat "$out" >&2; fail "the demo did not reach the hold within 120s"; }
work=$(grep -oE '/tmp/quill-demo\.[A-Za-z0-9]+' "$out" | head -n 1)
[ -n "$work" ] || { cat "$out" >&2; fail "the demo named no work directory"; }
kill -INT -- "-$demo"
status=0
wait "$demo" || status=$?
set +m

[ "$status" = 130 ] || { cat "$out" >&2; fail "the interrupted demo ended with $status"; }
clean_up=$(sed -n '/^== Cleaning up$/,$p' "$out")
for line in "ended the sandbox's processes (.*mariadbd.*) and its mount namespace" \
  "detached the loop device /dev/loop[0-9]+" "removed $work "; do
  grep -qE "^$line" <<<"$clean_up" ||
    { cat "$out" >&2; fail "the clean-up did not say: $line"; }
done
[ ! -e "$work" ] || fail "$work is left"
if losetup -l -n -O BACK-FILE | grep -F "$work/" >/dev/null; then
  fail "a loop device of $work is left"
fi
echo "demo interrupt test: Ctrl-C during the hold removed everything and said what"
