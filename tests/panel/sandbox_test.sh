#!/usr/bin/env bash
# sandbox.sh leaves the machine as it was: run chrooted into a root of the test's own (the
# machine's system directories bound in), both ways of placing the stand-ins give the command a
# working /scripts/remove_dovecot_index_files, and afterwards that root holds exactly the entries
# it had, whether it had no /scripts or one with a file of its own. Needs root.
#
#   sandbox_test.sh SANDBOX_SH STANDIN
set -euo pipefail

sandbox=$(realpath "$1")
standin=$(realpath "$2")
[ "$(id -u)" = 0 ] || { echo "sandbox_test.sh: needs root"; exit 1; }

work=$(mktemp -d /tmp/sandbox-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
root=$work/root
mkdir -p "$root"/{usr,etc,proc,dev,sys,tmp} "$root$(dirname "$sandbox")" \
  "$root$(dirname "$standin")"
for l in bin sbin lib lib64; do ln -s "usr/$l" "$root/$l"; done
printf '%s' '{"replies": {"remove_dovecot_index_files *": {"stdout": "removed\n"}}}' \
  >"$root/tmp/state.json"
before=$(ls -A "$root")

check='/scripts/remove_dovecot_index_files --user alice | grep -q removed'
# The command starts where the caller was, by the same path (programs such as rsync ask for it).
cat >"$root/tmp/run.sh" <<EOF
set -eu
cd /tmp
"$sandbox" --standin "$standin" --state /tmp/state.json -- \\
  /bin/bash -c '$check && [ "\$(/bin/pwd)" = /tmp ]'
EOF
cat >"$root/tmp/place.sh" <<EOF
set -eu
mkdir -p /tmp/scratch
"$sandbox" --place --standin "$standin" --state /tmp/state.json --dir /tmp/scratch
PANEL_STANDIN_STATE=/tmp/state.json $check
EOF

# In a namespace of its own, so every mount goes with it. The root is bound on itself: pivot_root
# needs the caller's root to be a mount point.
inside() {
  unshare -m --propagation private -- bash -euc '
    root=$1 sandbox=$2 standin=$3 mode=$4 check=$5
    mount --bind "$root" "$root"
    for d in usr etc proc dev sys; do mount --rbind "/$d" "$root/$d"; done
    mount --bind "$(dirname "$sandbox")" "$root$(dirname "$sandbox")"
    mount --bind "$(dirname "$standin")" "$root$(dirname "$standin")"
    if [ "$mode" = run ]; then
      chroot "$root" /bin/bash /tmp/run.sh
    else
      chroot "$root" unshare -m --propagation private -- /bin/bash /tmp/place.sh
    fi' inside "$root" "$sandbox" "$standin" "$1" "$check"
}

status=0
listed=("$root")
for machine in without-scripts with-scripts; do
  if [ "$machine" = with-scripts ]; then
    mkdir "$root/scripts"
    echo own >"$root/scripts/own"
    listed+=("$root/scripts")
    before=$(ls -A "${listed[@]}")
  fi
  for mode in run place; do
    if ! inside "$mode"; then
      echo "FAIL ($machine, $mode): the command did not find /scripts or its working directory"
      status=1
    fi
    after=$(ls -A "${listed[@]}")
    if [ "$after" != "$before" ]; then
      printf 'FAIL (%s, %s): the root changed\nbefore:\n%s\nafter:\n%s\n' "$machine" "$mode" \
        "$before" "$after"
      status=1
    fi
  done
done
calls=$(grep -c remove_dovecot_index_files "$root/tmp/state.json.journal" || true)
if [ "$calls" != 4 ]; then
  echo "FAIL: the stand-in answered $calls time(s), not 4"
  status=1
fi
[ "$status" = 0 ] && echo "PASS"
exit "$status"
