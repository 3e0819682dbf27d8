#!/usr/bin/env bash
# The panel stand-in answers as its state file scripts: the exact key first, then a reply file,
# then the longest matching pattern; a reply list one per call with the last repeating; effects
# with the call's arguments put in; a journal line per call that names PSA_* variables but never
# holds their values; and a script with a member of the wrong type fails the call with a reason.
#
#   panel_standin_test.sh STANDIN
set -euo pipefail

standin=$(realpath "$1")
work=$(mktemp -d /tmp/panel-standin-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
for tool in whmapi1 uapi doveadm pkgacct; do ln -s "$standin" "$work/$tool"; done
mkdir "$work/replies"
printf '%s' '{"stdout": "from file\n"}' >"$work/replies/uapi Email%2Flist_pops"
cat >"$work/state.json" <<JSON
{"reply_files": "$work/replies",
 "replies": {
   "whmapi1 listaccts": {"stdout": "exact\n"},
   "whmapi1 list*": {"stdout": "longest pattern\n"},
   "whmapi1 *": {"exit": 1, "stderr": "down\n"},
   "uapi *": {"json": {"a": [1, "<b>"]}},
   "doveadm quota get": [{"exit": 75}, {"stdout": "second\n"}],
   "pkgacct *": {"effects": [{"write": "{last}/out", "content": "{arg1} {arg9}"}]},
   "doveadm mistyped": {"exit": "1"},
   "doveadm bad effect": {"effects": [{"write": 5}]}}}
JSON
export PANEL_STANDIN_STATE=$work/state.json

status=0
# expect WANT_STATUS WANT_STDOUT TOOL ARGS...
expect() {
  local want_status=$1 want_out=$2 tool=$3 out got=0
  shift 3
  out=$("$work/$tool" "$@" 2>"$work/stderr") || got=$?
  if [ "$got" != "$want_status" ] || [ "$out" != "$want_out" ]; then
    printf 'FAIL %s: status %s, stdout %q, stderr %q\n' "$tool $*" "$got" "$out" \
      "$(cat "$work/stderr")"
    status=1
  fi
}

expect 0 "exact" whmapi1 listaccts
expect 0 "longest pattern" whmapi1 listpkgs
expect 1 "" whmapi1 version
expect 0 "from file" uapi Email/list_pops
expect 0 '{"a":[1,"<b>"]}' uapi Mysql list
expect 75 "" doveadm quota get
expect 0 "second" doveadm quota get
expect 0 "second" doveadm quota get
mkdir "$work/pkg"
expect 0 "" pkgacct alice "$work/pkg"
[ "$(cat "$work/pkg/out")" = "alice {arg9}" ] || { echo "FAIL: effect text"; status=1; }
expect 70 "" doveadm mistyped
grep -q "reply for doveadm mistyped" "$work/stderr" || { echo "FAIL: no reason given"; status=1; }
expect 70 "" doveadm bad effect
grep -q "effect of doveadm bad effect" "$work/stderr" || { echo "FAIL: no reason given"; status=1; }
expect 1 "" doveadm unscripted
PSA_PASSWORD=hidden-value expect 0 "exact" whmapi1 listaccts

journal=$work/state.json.journal
[ "$(wc -l <"$journal")" = 13 ] || { echo "FAIL: $(wc -l <"$journal") journal lines"; status=1; }
[ "$(tail -n 1 "$journal")" = '["whmapi1","listaccts","$PSA_PASSWORD"]' ] ||
  { echo "FAIL: last journal line $(tail -n 1 "$journal")"; status=1; }
if grep -q hidden-value "$journal"; then echo "FAIL: a PSA_ value in the journal"; status=1; fi
[ "$status" = 0 ] && echo "PASS"
exit "$status"
