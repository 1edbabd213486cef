#!/usr/bin/env bash
# Library scan benchmark (not a test): generates libraries of 10k and 100k
# video files (TV episodes, movies with NFO sidecars, plugin-style names and
# unrecognised files, in nested folders), then measures the scan beside
# `find` with a stat per file on the same tree. Prints a table of wall time
# and peak resident memory, with the ratio to the floor.
#
#   scripts/bench-scan.sh [sizes...]       (default: 10000 100000)
#
# Builds an optimised tool in build/bench; the trees go to a temporary folder
# (BENCH_DIR to choose one), removed afterwards.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
sizes=("$@")
[[ ${#sizes[@]} -gt 0 ]] || sizes=(10000 100000)

# shellcheck source=scripts/bench/configure.sh
. "$here/scripts/bench/configure.sh"
bench_build scan_bench
tool="$here/build/bench/app/library/scan_bench"

work=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/quillery-bench-scan-XXXXXX")
trap 'rm -rf "$work"' EXIT

# n video files: 40% episodes in show/season folders, 40% movies in their own
# folder (every other one with an NFO), 20% names nothing recognises.
generate() {
  local root=$1 n=$2 i
  mkdir -p "$root"
  for ((i = 0; i < n; i++)); do
    case $((i % 5)) in
      0 | 1)
        local show=$((i / 400)) season=$(((i / 20) % 20 + 1)) ep=$((i % 20 + 1))
        mkdir -p "$root/TV/Show $show/Season $season"
        : >"$root/TV/Show $show/Season $season/Show.$show.S$(printf %02d $season)E$(printf %02d $ep).$i.mkv"
        ;;
      2 | 3)
        local dir="$root/Movies/$((i / 1000))/Film $i ($((1950 + i % 70)))"
        mkdir -p "$dir"
        : >"$dir/Film $i ($((1950 + i % 70))).mp4"
        if ((i % 2 == 0)); then
          printf '<movie><title>Film %d</title><year>%d</year></movie>\n' "$i" $((1950 + i % 70)) \
            >"$dir/Film $i ($((1950 + i % 70))).nfo"
        fi
        ;;
      4)
        mkdir -p "$root/Misc/$((i / 1000))"
        : >"$root/Misc/$((i / 1000))/clip_$i.avi"
        ;;
    esac
  done
}

printf '%-8s %-22s %10s %12s %8s %10s\n' files what ms peak_KiB rows x_floor
for n in "${sizes[@]}"; do
  root="$work/lib-$n"
  generate "$root" "$n"
  sync
  # Warm the cache once so both sides read the same cached tree.
  find "$root" -printf '%s\n' >/dev/null
  # The child's own output goes to /dev/null; the tool prints the figures.
  read -r find_ms find_kib _ < <("$tool" --exec sh -c 'exec find "$1" -printf "%s %T@\n" >/dev/null' sh "$root")
  read -r scan_ms scan_kib rows < <("$tool" "$root")
  printf '%-8s %-22s %10s %12s %8s %10s\n' "$n" "find + stat per file" "$find_ms" "$find_kib" - 1.0
  printf '%-8s %-22s %10s %12s %8s %10s\n' "$n" "scan_folder" "$scan_ms" "$scan_kib" "$rows" \
    "$(awk -v a="$scan_ms" -v b="$find_ms" 'BEGIN { printf "%.1f", (b > 0 ? a / b : 0) }')"
  rm -rf "$root"
done
