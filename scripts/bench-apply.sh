#!/usr/bin/env bash
# Batch-apply benchmark (not a test): N movies (default 1000) on one volume,
# each applied by the in-process transaction with its poster and fanart
# downloaded from the fake image host, its NFO written and its undo record
# journaled; beside it a shell script doing the same file work (a folder per
# movie, the move, two curl downloads, the NFO and a record file written).
# The transaction runs into an empty journal, and into one that already
# holds 5000 records (the number the journal keeps, as in a library used for
# a long time), so each apply there also prunes. The full journal runs as the
# app meets it (the journal warm the app starts once its window is up, waited
# for before the first apply; again after 3 s more, past the listing's
# periodic check of every file's identity, which the app keeps running while
# idle so that it does not fall to the first apply) and, for
# reference, without the warm. Prints the wall time and the time per item of
# each, the ratio to the shell and the ratio of the full journal to the empty
# one; then the first apply of a process: each case run again in R fresh
# processes of 3 items (the first apply of one process is a single figure,
# and a noisy one), its minimum, median and maximum, and the median's ratio
# to the first into the empty journal (goal for the warmed ones: at most 2);
# the empty journal also after the same warm and 3 s idle, which the idle
# full journal is set beside too (an idle process meets colder caches); with
# the load average before and after.
#
#   scripts/bench-apply.sh [N [R]]       (defaults 1000 and 7)
#
# Builds optimised tools in build/bench; the trees go to a temporary folder
# (BENCH_DIR to choose one), removed afterwards.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
n=${1:-1000}
runs=${2:-7}
full=5000

# shellcheck source=scripts/bench/configure.sh
. "$here/scripts/bench/configure.sh"
bench_build apply_bench fake_services
tool="$here/build/bench/app/organise/apply/apply_bench"
fakes="$here/build/bench/tests/fake_services/fake_services"

work=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/quillery-bench-apply-XXXXXX")
fake_pid=
cleanup() {
  exec 9>&- || true
  [[ -n $fake_pid ]] && kill "$fake_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The fake services end when their standard input closes: keep it open.
mkfifo "$work/hold"
"$fakes" --fixtures "$here/tests/fake_services/fixtures" <"$work/hold" >"$work/services.json" &
fake_pid=$!
exec 9>"$work/hold"
for _ in $(seq 100); do
  [[ -s $work/services.json ]] && break
  sleep 0.1
done
images=$(sed -n 's/.*"images":"\([^"]*\)".*/\1/p' "$work/services.json")
[[ -n $images ]] || { echo "fake services did not start" >&2; exit 1; }

# n source videos of 256 KiB each.
generate() {
  local root=$1 count=${2:-$n} i
  mkdir -p "$root/in"
  head -c 262144 /dev/urandom >"$root/seed.bin"
  for ((i = 0; i < count; i++)); do cp "$root/seed.bin" "$root/in/film.$i.mkv"; done
  rm "$root/seed.bin"
}

shell_apply() {
  local root=$1 i dir
  mkdir -p "$root/journal"
  for ((i = 0; i < n; i++)); do
    dir="$root/out/Movies/Film $i (2000)"
    mkdir -p "$dir"
    mv -n "$root/in/film.$i.mkv" "$dir/Film $i (2000).mkv"
    curl -sf -o "$dir/poster.jpg" "$images/t/p/original/heat-poster.jpg"
    curl -sf -o "$dir/fanart.jpg" "$images/t/p/original/heat-backdrop.jpg"
    printf '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<movie>\n  <title>Film %d</title>\n  <year>2000</year>\n</movie>\n' "$i" >"$dir/Film $i (2000).nfo"
    printf '{"id":"%d","video_renames":[["%s","%s"]]}' "$i" "$root/in/film.$i.mkv" "$dir/Film $i (2000).mkv" >"$root/journal/$i.json"
  done
}

echo "load before: $(uptime)"
generate "$work/shell"
sync
start=$(date +%s%N)
shell_apply "$work/shell"
shell_ms=$((($(date +%s%N) - start) / 1000000))
rm -rf "$work/shell"

generate "$work/app"
sync
read -r app_ms app_per_item applied app_first app_later < <("$tool" "$work/app" "$n" "$images")
rm -rf "$work/app"

generate "$work/full"
sync
read -r full_ms full_per_item full_applied full_first full_later < \
  <("$tool" "$work/full" "$n" "$images" "$full" warm)
left=$(find "$work/full/journal" -name '*.json' ! -name '.tmp.*' | wc -l)
rm -rf "$work/full"

generate "$work/idle"
sync
read -r idle_ms idle_per_item idle_applied idle_first idle_later < \
  <("$tool" "$work/idle" "$n" "$images" "$full" warm-idle)
rm -rf "$work/idle"

generate "$work/cold"
sync
read -r cold_ms cold_per_item cold_applied cold_first cold_later < \
  <("$tool" "$work/cold" "$n" "$images" "$full")
rm -rf "$work/cold"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
printf '%-8s %-36s %10s %12s %8s %10s\n' items what ms ms_per_item x_shell x_empty
printf '%-8s %-36s %10s %12s %8s %10s\n' "$n" "shell script (mv, curl, printf)" "$shell_ms" \
  "$(awk -v a="$shell_ms" -v n="$n" 'BEGIN { printf "%.2f", a / n }')" 1.00 -
printf '%-8s %-36s %10s %12s %8s %10s\n' "$applied" "apply transaction, empty journal" "$app_ms" \
  "$app_per_item" "$(ratio "$app_ms" "$shell_ms")" 1.00
printf '%-8s %-36s %10s %12s %8s %10s\n' "$full_applied" "apply transaction, $full, warmed" \
  "$full_ms" "$full_per_item" "$(ratio "$full_ms" "$shell_ms")" "$(ratio "$full_ms" "$app_ms")"
printf '%-8s %-36s %10s %12s %8s %10s\n' "$idle_applied" "apply transaction, $full, warmed, idle" \
  "$idle_ms" "$idle_per_item" "$(ratio "$idle_ms" "$shell_ms")" "$(ratio "$idle_ms" "$app_ms")"
printf '%-8s %-36s %10s %12s %8s %10s\n' "$cold_applied" "apply transaction, $full, no warm" \
  "$cold_ms" "$cold_per_item" "$(ratio "$cold_ms" "$shell_ms")" "$(ratio "$cold_ms" "$app_ms")"
echo "records in the full journal afterwards: $left"
# The first apply of R fresh processes of 3 items each: "min median max".
first_applies() {
  local mode=$1 r first
  local -a firsts=()
  for ((r = 0; r < runs; r++)); do
    generate "$work/first" 3
    sync
    case $mode in
      empty) read -r _ _ _ first _ < <("$tool" "$work/first" 3 "$images") ;;
      empty-idle) read -r _ _ _ first _ < <("$tool" "$work/first" 3 "$images" 0 warm-idle) ;;
      *) read -r _ _ _ first _ < <("$tool" "$work/first" 3 "$images" "$full" $mode) ;;
    esac
    firsts+=("$first")
    rm -rf "$work/first"
  done
  printf '%s\n' "${firsts[@]}" | sort -g | awk '{ v[NR] = $1 } END { printf "%s %s %s\n", v[1], v[int((NR + 1) / 2)], v[NR] }'
}
read -r e_min e_med e_max < <(first_applies empty)
read -r ei_min ei_med ei_max < <(first_applies empty-idle)
read -r w_min w_med w_max < <(first_applies warm)
read -r i_min i_med i_max < <(first_applies warm-idle)
read -r c_min c_med c_max < <(first_applies "")

echo
echo "first apply of a process, $runs processes each (ms):"
printf '%-36s %8s %8s %8s %14s\n' case min median max x_empty_median
printf '%-36s %8s %8s %8s %14s\n' "empty journal" "$e_min" "$e_med" "$e_max" 1.00
printf '%-36s %8s %8s %8s %14s\n' "$full records, warmed (as the app)" "$w_min" "$w_med" "$w_max" \
  "$(ratio "$w_med" "$e_med")"
printf '%-36s %8s %8s %8s %14s\n' "empty journal, warmed, 3 s idle" "$ei_min" "$ei_med" "$ei_max" \
  "$(ratio "$ei_med" "$e_med")"
printf '%-36s %8s %8s %8s %14s %16s\n' "$full records, warmed, 3 s idle" "$i_min" "$i_med" "$i_max" \
  "$(ratio "$i_med" "$e_med")" "$(ratio "$i_med" "$ei_med") x_empty_idle"
printf '%-36s %8s %8s %8s %14s\n' "$full records, no warm" "$c_min" "$c_med" "$c_max" \
  "$(ratio "$c_med" "$e_med")"
echo "later applies of the $n-item runs (median ms): empty $app_later, warmed $full_later," \
  "idle $idle_later, no warm $cold_later"
echo "load after:  $(uptime)"
