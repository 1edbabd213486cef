#!/usr/bin/env bash
# The long run of the model campaign over the roads that move or write the
# user's files (tests/fault_campaign/model_campaign_test.cc): a range of
# seeds, each a random sequence of applies, undos, re-tags, rewrites, user
# edits, faults and kills, checked against the one invariant that nothing
# the user wrote is lost.
#
#   scripts/model-campaign.sh [first seed] [last seed] [steps per sequence]
#       (default 1000 1199 40)
#
# Runs the test binary of build/test (JOBS=3 make test-build builds it) in
# JOBS parallel slices of the range. A failing seed is printed with its step
# list and, shortened to the steps it needs, again (QUILLERY_MODEL_SHRINK);
# rerun one seed with `scripts/model-campaign.sh N N`.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
first=${1:-1000}
last=${2:-1199}
steps=${3:-40}
jobs=${JOBS:-3}
binary="$here/build/test/tests/fault_campaign/tests_model_campaign_test"
[[ -x "$binary" ]] || { echo "model-campaign.sh: build $binary first (JOBS=3 make test-build)" >&2; exit 1; }
logs=$(mktemp -d "${TMPDIR:-/tmp}/model-campaign-XXXXXX")
span=$(( (last - first + jobs) / jobs ))
pids=()
for ((i = 0; i < jobs; i++)); do
  from=$((first + i * span))
  to=$((from + span - 1))
  ((to > last)) && to=$last
  ((from > last)) && break
  QUILLERY_MODEL_SEEDS="$from-$to" QUILLERY_MODEL_STEPS="$steps" QUILLERY_MODEL_SHRINK=1 \
    "$binary" --gtest_filter='ModelCampaign.SeedsFromTheEnvironment' >"$logs/slice-$i.log" 2>&1 &
  pids+=($!)
done
status=0
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
cat "$logs"/slice-*.log | grep -E "^model campaign:" || true
if ((status != 0)); then
  cat "$logs"/slice-*.log | sed -n '/seed [0-9]* failed:/,/^\[  FAILED/p'
  echo "model-campaign.sh: failures above; logs in $logs" >&2
else
  rm -rf "$logs"
fi
exit $status
