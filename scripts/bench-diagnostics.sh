#!/usr/bin/env bash
# Diagnostics benchmark (not a test): export_diagnostics and the feedback
# payload with diagnostics over a journal of 5,000 records and a full log
# ring, beside a floor (reading every record file and writing a file of the
# report's size with plain system calls) measured in the same run.
#
#   scripts/bench-diagnostics.sh [runs]        (default 5)
#
# Builds an optimised build without sanitizers in build/bench.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-5}
# shellcheck source=scripts/bench/configure.sh
. "$here/scripts/bench/configure.sh"
bench_build bench_diagnostics
"$here/build/bench/app/support/diagnostics/bench_diagnostics" "$runs"
