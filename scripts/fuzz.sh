#!/usr/bin/env bash
# Builds the fuzz harnesses of tests/fuzz with clang and libFuzzer (ASan and
# UBSan on) in build/fuzz, then runs each for a time budget.
#
#   scripts/fuzz.sh [seconds per harness] [harness...]    (default 60, all)
#
# Each run starts from the checked-in seeds (tests/fuzz/corpus/<name>) and the
# saved reproducers (tests/fuzz/crashes/<name>); the inputs it discovers stay
# in build/fuzz/corpus/<name>. A failing input is written to
# build/fuzz/crashes/<name>/: once the fault is fixed, copy it into
# tests/fuzz/crashes/<name>/ so that ctest replays it from then on.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
shift || true
harnesses=("$@")
((${#harnesses[@]})) || harnesses=(json url template redact xml frames manifest)
build="$here/build/fuzz"

command -v clang++ >/dev/null || { echo "fuzz.sh: clang++ is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link \
  -DQUILLERY_SANITIZE=ON -DQUILLERY_FUZZ=ON -DQUILLERY_BUILD_UI=OFF -DQUILLERY_AUTOMATION=OFF >/dev/null
cmake --build "$build" -j "${JOBS:-3}" --target "${harnesses[@]/#/fuzz_}"

failed=()
for name in "${harnesses[@]}"; do
  mkdir -p "$build/corpus/$name" "$build/crashes/$name"
  dirs=("$build/corpus/$name" "$here/tests/fuzz/corpus/$name")
  [[ -d "$here/tests/fuzz/crashes/$name" ]] && dirs+=("$here/tests/fuzz/crashes/$name")
  echo "== $name: ${seconds}s"
  if ! "$build/tests/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -max_len=4096 -artifact_prefix="$build/crashes/$name/" "${dirs[@]}" 2>"$build/$name.log"; then
    failed+=("$name")
    grep -E "fuzz check failed|ERROR: |SUMMARY: |Test unit written" "$build/$name.log" >&2 || tail -20 "$build/$name.log" >&2
  else
    grep -E "^Done|DONE" "$build/$name.log" | tail -1
  fi
done

if ((${#failed[@]})); then
  echo "fuzz.sh: failures in: ${failed[*]} (inputs in $build/crashes/, logs in $build/*.log)" >&2
  exit 1
fi
echo "fuzz.sh: every harness ran ${seconds}s clean"
