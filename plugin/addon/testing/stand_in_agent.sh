#!/bin/bash
# Stand-in for the panel agents and the legacy capture scripts, copied beside a test's plug-in
# path under their names. Each run appends what it was given to "calls.log" in its directory:
#   call <its file name>
#   path <$0>
#   arg <argument>                 one line each
#   env <NAME>=<value>             the variables the plug-in sets or must remove, when set
#   fd <number> <target>           its open descriptors (pipes as "pipe")
# and answers from "<its file name>.out" (written to standard output), "<its file name>.log"
# (appended to the file after "--log-output", as an agent's own records) and "<its file name>.exit"
# (the exit status, 0 when missing).
# Taken first: later redirections open descriptors of their own, and a substitution's pipe never
# takes a number that is already open. The glob lists the descriptor its own directory read used,
# closed again by the time each entry is tested.
descriptors=""
for fd in /proc/$$/fd/*; do
  number=${fd##*/}
  # bash keeps the script it reads open on 255.
  [ "$number" = 255 ] && continue
  [ -L "$fd" ] || continue
  target=$(readlink "$fd")
  case $target in pipe:*) target=pipe ;; esac
  descriptors+="fd $number $target"$'\n'
done
dir=$(dirname -- "$0")
name=$(basename -- "$0")
log="$dir/calls.log"
{
  printf 'call %s\n' "$name"
  printf 'path %s\n' "$0"
  for arg in "$@"; do printf 'arg %s\n' "$arg"; done
  for var in TARVO_HOSTLER_DEBUG TARVO_LEGACY_SORN_BACKUP LD_LIBRARY_PATH LD_PRELOAD \
             VELMORA_ERROR_REPORT_FILE; do
    if [ -n "${!var+set}" ]; then printf 'env %s=%s\n' "$var" "${!var}"; fi
  done
  printf '%s' "$descriptors"
} >>"$log"
[ -f "$dir/$name.out" ] && cat "$dir/$name.out"
previous=""
for arg in "$@"; do
  if [ "$previous" = --log-output ] && [ -f "$dir/$name.log" ]; then
    cat "$dir/$name.log" >>"$arg"
  fi
  previous=$arg
done
exit "$(cat "$dir/$name.exit" 2>/dev/null || echo 0)"
