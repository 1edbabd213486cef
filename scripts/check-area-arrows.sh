#!/usr/bin/env bash
# Lists the include edges between the areas of app/ and fails on one that
# runs back up: an area may include its own files and those of the areas
# before it in the order below, never those after it. The order is the one
# docs/architecture.md explains; a folder of app/ that is not in it fails
# too, so a new area is placed on purpose.
#
# The folders inside app/organise have an order of their own, checked and
# listed the same way (app/organise/README.md explains it).
#
#   scripts/check-area-arrows.sh [source root]
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
areas=(core net library metadata organise plugin support shell main)
organise_folders=(file_ops journal profiles apply replace manual_edit startup)

status=0

# check_order DIR A_NOUN NOUN NAME_PREFIX ORDER...: every folder of DIR
# must be in ORDER, and no file of one may include (as "DIR/{folder}/...") a
# folder after its own in ORDER. Prints each edge between two folders as
# "{NAME_PREFIX}{from} -> {NAME_PREFIX}{to}: {includes}", sorted.
check_order() {
  local dir=$1 a_noun=$2 noun=$3 prefix=$4
  shift 4
  local order=("$@")
  local -A rank=() edges=()
  local i folder file line from to
  for i in "${!order[@]}"; do rank[${order[$i]}]=$i; done

  for folder in "$root/$dir"/*/; do
    folder=$(basename "$folder")
    if [[ -z ${rank[$folder]+set} ]]; then
      echo "$dir/$folder: not $a_noun (add it to the order in scripts/check-area-arrows.sh)" >&2
      status=1
    fi
  done

  while IFS=: read -r file _ line; do
    from=${file#"$root/$dir"/}
    from=${from%%/*}
    to=${line#*\""$dir"/}
    to=${to%%/*}
    [[ $from == "$to" ]] && continue
    [[ -z ${rank[$from]+set} || -z ${rank[$to]+set} ]] && continue
    edges["$prefix$from -> $prefix$to"]=$((${edges["$prefix$from -> $prefix$to"]:-0} + 1))
    if ((rank[$from] < rank[$to])); then
      echo "${file#"$root"/}: $prefix$from includes the higher $noun $prefix$to: ${line#\#include }" >&2
      status=1
    fi
  done < <(grep -rnE "^#include \"$dir/[a-z_]+/" "$root/$dir" --include='*.h' --include='*.cc')

  for edge in "${!edges[@]}"; do echo "$edge: ${edges[$edge]}"; done | sort
}

check_order app "an area" area "" "${areas[@]}"
check_order app/organise "a folder of organise" folder "organise/" "${organise_folders[@]}"
exit $status
