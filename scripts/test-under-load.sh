#!/usr/bin/env bash
# Runs the whole test suite (what `make test` runs) while the CPU is kept busy,
# as on a developer's laptop during a build or a CI machine shared with other
# jobs, and reports each test that failed. Not part of `make test`.
#
#   scripts/test-under-load.sh            # load = 2 busy processes per core
#   LOAD_PER_CORE=4 scripts/test-under-load.sh
#   scripts/test-under-load.sh -R 'e2e_'  # extra arguments go to ctest
#
# The test build is built first, without load; then the load starts, the
# suite runs with ctest, and the load ends however the run ends. The load is
# stress-ng's CPU workers when stress-ng is installed, else busy shell loops.
# Exit status: ctest's (0 when every test passed).
set -euo pipefail
cd "$(dirname "$0")/.."

per_core=${LOAD_PER_CORE:-2}
cores=$(nproc)
workers=$((cores * per_core))
jobs=${JOBS:-$cores}
build_dir=${TEST_BUILD_DIR:-build/test}

make test-build

load_pids=()
stop_load() {
  local pid
  for pid in "${load_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${load_pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  load_pids=()
}
trap stop_load EXIT
trap 'stop_load; exit 130' INT TERM

if command -v stress-ng >/dev/null 2>&1; then
  stress-ng --cpu "$workers" --quiet &
  load_pids+=($!)
  how="stress-ng --cpu $workers"
else
  for ((i = 0; i < workers; i++)); do
    (while :; do :; done) &
    load_pids+=($!)
  done
  how="$workers busy shell loops"
fi
echo "test-under-load: $how on $cores cores; ctest -j $jobs $*"

log=$(mktemp "${TMPDIR:-/tmp}/quillery-test-under-load-XXXXXX.log")
started=$(date +%s)
status=0
(cd "$build_dir" && ctest --output-on-failure -j "$jobs" "$@") >"$log" 2>&1 || status=$?
stop_load
elapsed=$(($(date +%s) - started))

tail -n 40 "$log"
echo
if ((status == 0)); then
  echo "test-under-load: every test passed under load (${elapsed} s; full log $log)"
else
  echo "test-under-load: ctest ended with status $status after ${elapsed} s; failing tests:"
  sed -n '/The following tests FAILED:/,$p' "$log" | sed '1d' | grep -E '^[[:space:]]+[0-9]+ - ' || true
  echo "full log: $log"
fi
exit "$status"
