#!/usr/bin/env bash
# Lists the include edges between the areas of app/ and fails on one that
# runs back up: an area may include its own files and those of the areas
# before it in the order below, never those after it. The order is the one
# docs/architecture.md explains; a folder of app/ that is not in it fails
# too, so a new area is placed on purpose.
#
#   scripts/check-area-arrows.sh [source root]
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
areas=(core net library metadata organise plugin support shell main)

declare -A rank
for i in "${!areas[@]}"; do rank[${areas[$i]}]=$i; done

status=0
for dir in "$root"/app/*/; do
  area=$(basename "$dir")
  if [[ -z ${rank[$area]+set} ]]; then
    echo "app/$area: not an area (add it to the order in scripts/check-area-arrows.sh)" >&2
    status=1
  fi
done

declare -A edges
while IFS=: read -r file _ line; do
  from=${file#"$root"/app/}
  from=${from%%/*}
  to=${line#*\"app/}
  to=${to%%/*}
  [[ $from == "$to" ]] && continue
  [[ -z ${rank[$from]+set} || -z ${rank[$to]+set} ]] && continue
  edges["$from -> $to"]=$((${edges["$from -> $to"]:-0} + 1))
  if ((rank[$from] < rank[$to])); then
    echo "${file#"$root"/}: $from includes the higher area $to: ${line#\#include }" >&2
    status=1
  fi
done < <(grep -rnE '^#include "app/[a-z_]+/' "$root/app" --include='*.h' --include='*.cc')

for edge in "${!edges[@]}"; do echo "$edge: ${edges[$edge]}"; done | sort
exit $status
