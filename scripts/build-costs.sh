# What a first build costs without a warm compiler cache, in CPU seconds, measured on 2026-12-25
# with full debug info: the one source of the estimates the demos print and README.md gives
# (cmake/readme_estimates_test.sh holds README.md to it). Sourced; defines no more than this.
cpanel_demo_cpu_seconds=655
plesk_demo_cpu_seconds=260
# The Plesk demo's build after the cPanel demo's in the same build directory: its agent and the
# XML API stand-in, the rest shared.
plesk_demo_after_cpanel_cpu_seconds=60

# The whole minutes, rounded up, that CPU_SECONDS of compiling take on CORES cores; at least 1.
#   build_minutes <cpu-seconds> <cores>
build_minutes() {
  local minutes=$((($1 + $2 * 60 - 1) / ($2 * 60)))
  [ "$minutes" -ge 1 ] || minutes=1
  echo "$minutes"
}
