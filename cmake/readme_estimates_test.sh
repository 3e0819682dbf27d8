#!/usr/bin/env bash
# Holds README.md's build estimates for the demos to scripts/build-costs.sh, where the demos take
# theirs from: a figure changed in one place only fails here, naming the sentence it looked for.
#   cmake/readme_estimates_test.sh <repository>
set -euo pipefail
repo=$1
. "$repo/scripts/build-costs.sh"
readme=$(tr '\n' ' ' <"$repo/README.md" | tr -s ' ')
expected=(
  "\`scripts/demo\` on two cores takes about $(build_minutes "$cpanel_demo_cpu_seconds" 2) minutes the first time"
  "($cpanel_demo_cpu_seconds CPU seconds)"
  "($plesk_demo_after_cpanel_cpu_seconds CPU seconds, about $(build_minutes "$plesk_demo_after_cpanel_cpu_seconds" 2 | sed 's/^1$/a/') minute"
  "($plesk_demo_cpu_seconds CPU seconds, about $(build_minutes "$plesk_demo_cpu_seconds" 2) minutes on two cores)"
)
failed=0
for text in "${expected[@]}"; do
  if [[ "$readme" != *"$text"* ]]; then
    echo "README.md does not say: $text" >&2
    failed=1
  fi
done
exit "$failed"
