#!/usr/bin/env bash
# Library scan benchmark (not a test): generates libraries of 10k and 100k
# video files (TV episodes, movies with NFO sidecars, plugin-style
# names and unrecognised files, in nested folders), then measures the
# `scan_folder` command, its JSON reply included, beside `find` with a stat
# per file on the same tree. The two sides alternate (scan, floor, scan,
# floor, ...) so that a change in the machine's load touches both; the table
# gives the median wall time and peak resident memory of each side, with the
# ratio of the medians, and the load average before and after.
#
#   scripts/bench-scan.sh [sizes...]       (default: 10000 100000)
#   RUNS=n                                 runs per side (default 5)
#
# Builds an optimised tool in build/bench; the trees go to a temporary folder
# (BENCH_DIR to choose one), removed afterwards.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
sizes=("$@")
[[ ${#sizes[@]} -gt 0 ]] || sizes=(10000 100000)
runs=${RUNS:-5}

# shellcheck source=scripts/bench/configure.sh
. "$here/scripts/bench/configure.sh"
bench_build scan_bench
tool="$here/build/bench/app/library/scan_bench"

work=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/quillery-bench-scan-XXXXXX")
trap 'rm -rf "$work"' EXIT

# n video files: 40% episodes in show/season folders, 40% movies in their own
# folder (every other one with an NFO), 20% names nothing
# recognises. Folders are made in one pass first; files are written with shell
# redirections only, so no process is started per file.
generate() {
  local root=$1 n=$2 i show season ep year dir
  local -A dirs=()
  for ((i = 0; i < n; i++)); do
    case $((i % 5)) in
      0 | 1) dirs["$root/TV/Show $((i / 400))/Season $(((i / 20) % 20 + 1))"]=1 ;;
      2 | 3) dirs["$root/Movies/$((i / 1000))/Film $i ($((1950 + i % 70)))"]=1 ;;
      4) dirs["$root/Misc/$((i / 1000))"]=1 ;;
    esac
  done
  printf '%s\0' "${!dirs[@]}" | xargs -0 mkdir -p
  for ((i = 0; i < n; i++)); do
    case $((i % 5)) in
      0 | 1)
        show=$((i / 400))
        printf -v season %02d $(((i / 20) % 20 + 1))
        printf -v ep %02d $((i % 20 + 1))
        : >"$root/TV/Show $show/Season $((10#$season))/Show.$show.S${season}E$ep.$i.mkv"
        ;;
      2 | 3)
        year=$((1950 + i % 70))
        dir="$root/Movies/$((i / 1000))/Film $i ($year)"
        : >"$dir/Film $i ($year).mp4"
        if ((i % 2 == 0)); then
          printf '<movie><title>Film %d</title><year>%d</year></movie>\n' "$i" "$year" \
            >"$dir/Film $i ($year).nfo"
        fi
        ;;
      4) : >"$root/Misc/$((i / 1000))/clip_$i.avi" ;;
    esac
  done
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

echo "load before: $(uptime)"
printf '%-8s %-28s %5s %10s %10s %12s %8s %10s %8s\n' \
  files what runs ms_median ms_min peak_KiB_med rows reply_KiB x_floor
for n in "${sizes[@]}"; do
  root="$work/lib-$n"
  generate "$root" "$n"
  sync
  # Warm the cache once so both sides read the same cached tree.
  find "$root" -printf '%s\n' >/dev/null
  : >"$work/scan" && : >"$work/floor"
  for ((r = 0; r < runs; r++)); do
    # The child's own output goes to /dev/null; the tool prints the figures.
    "$tool" "$root" >>"$work/scan"
    "$tool" --exec sh -c 'exec find "$1" -printf "%s %T@\n" >/dev/null' sh "$root" >>"$work/floor"
  done
  scan_ms=$(cut -d' ' -f1 "$work/scan" | median)
  floor_ms=$(cut -d' ' -f1 "$work/floor" | median)
  scan_min=$(cut -d' ' -f1 "$work/scan" | sort -n | head -1)
  floor_min=$(cut -d' ' -f1 "$work/floor" | sort -n | head -1)
  scan_kib=$(cut -d' ' -f2 "$work/scan" | median)
  floor_kib=$(cut -d' ' -f2 "$work/floor" | median)
  read -r _ _ rows reply_bytes <"$work/scan"
  printf '%-8s %-28s %5s %10s %10s %12s %8s %10s %8s\n' "$n" "find + stat per file" "$runs" \
    "$floor_ms" "$floor_min" "$floor_kib" - - 1.00
  printf '%-8s %-28s %5s %10s %10s %12s %8s %10s %8s\n' "$n" "scan_folder + reply text" "$runs" \
    "$scan_ms" "$scan_min" "$scan_kib" "$rows" "$((reply_bytes / 1024))" "$(ratio "$scan_ms" "$floor_ms")"
  rm -rf "$root"
done
echo "load after:  $(uptime)"
