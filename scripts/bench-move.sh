#!/usr/bin/env bash
# Cross-volume move benchmark (not a test): a file of SIZE MiB (default 1024)
# moved from the work disk to a second file system (/dev/shm, a tmpfs) by
# the app's move (a checked copy to a fresh sibling, fsynced, renamed into
# place, the folder fsynced, then the source removed), beside the floor
# `cp` + `sync` + `rm` of the same file, alternated over ROUNDS rounds
# (default 5). Prints each side's median, minimum and maximum and the ratio
# of the medians, with the load average before and after.
#
#   scripts/bench-move.sh [SIZE_MIB] [ROUNDS]
#
# Builds the optimised tool in build/bench; the files go to temporary folders
# (BENCH_DIR for the source side), removed afterwards.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
size=${1:-1024}
rounds=${2:-5}

# shellcheck source=scripts/bench/configure.sh
. "$here/scripts/bench/configure.sh"
bench_build move_bench
tool="$here/build/bench/app/organise/file_ops/move_bench"

src_dir=$(mktemp -d "${BENCH_DIR:-$here/build}/quillery-bench-move-XXXXXX")
dst_dir=$(mktemp -d /dev/shm/quillery-bench-move-XXXXXX)
trap 'rm -rf "$src_dir" "$dst_dir"' EXIT
if [[ $(stat -c %d "$src_dir") == $(stat -c %d "$dst_dir") ]]; then
  echo "bench-move: $src_dir and /dev/shm are one file system; nothing to measure" >&2
  exit 1
fi

head -c $((size * 1024 * 1024)) /dev/urandom >"$src_dir/master"
ms() { date +%s%N; }
ours=() floor=()
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for ((r = 1; r <= rounds; r++)); do
  cp "$src_dir/master" "$src_dir/a.mkv" && sync
  ours+=("$("$tool" "$src_dir/a.mkv" "$dst_dir/a.mkv")")
  rm -f "$dst_dir/a.mkv"

  cp "$src_dir/master" "$src_dir/b.mkv" && sync
  t0=$(ms)
  cp "$src_dir/b.mkv" "$dst_dir/b.mkv" && sync && rm "$src_dir/b.mkv"
  t1=$(ms)
  floor+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", (b - a) / 1e6 }')")
  rm -f "$dst_dir/b.mkv"
done
echo "load after:  $(cut -d' ' -f1-3 /proc/loadavg)"

stats() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { printf "%s %s %s", v[int((NR + 1) / 2)], v[1], v[NR] }'; }
read -r om omin omax <<<"$(stats "${ours[@]}")"
read -r fm fmin fmax <<<"$(stats "${floor[@]}")"
printf '%-24s %10s %10s %10s\n' "${size} MiB, ${rounds} rounds" "median ms" "min" "max"
printf '%-24s %10s %10s %10s\n' "cp + sync + rm (floor)" "$fm" "$fmin" "$fmax"
printf '%-24s %10s %10s %10s\n' "app move" "$om" "$omin" "$omax"
awk -v a="$om" -v b="$fm" 'BEGIN { printf "ratio (median): %.2fx the floor\n", a / b }'
