#!/usr/bin/env bash
# Builds the libFuzzer harnesses under ASan/UBSan with Clang, makes the seed corpus from the
# documents and compiled artifacts of every model kind, and runs each harness for a bounded
# number of executions on one core. Findings land in build/fuzz/findings/; each becomes a regression test. The corpus
# grows in build/fuzz/corpus/, so a later run continues where the last one stopped.
#   scripts/fuzz.sh [runs per harness, default 1000000] [harness ...]
# FUZZ_SECONDS, when set, also bounds each harness's run time.
set -euo pipefail
cd "$(dirname "$0")/.."
RUNS="${1:-1000000}"
shift || true
HARNESSES=("${@:-cbor_reader_fuzz ir_cbor_fuzz compiled_artifact_fuzz}")

CXX_FUZZ="$(command -v clang++-16 || true)"
if [ -z "$CXX_FUZZ" ]; then
  echo "== installing Clang 16 and libFuzzer"
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get install -y -qq clang-16 libclang-rt-16-dev >/dev/null
  CXX_FUZZ="$(command -v clang++-16)"
fi

BUILD=build/fuzz
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$CXX_FUZZ" \
  -DARBORVANE_BUILD_FUZZERS=ON >/dev/null
cmake --build "$BUILD" -j 2 --target cbor_reader_fuzz ir_cbor_fuzz compiled_artifact_fuzz \
  make_seed_corpus

SEEDS="$BUILD/seeds"
mkdir -p "$SEEDS" "$BUILD/findings"
"$BUILD/fuzz/make_seed_corpus" "$SEEDS"

for harness in ${HARNESSES[@]}; do
  corpus="$BUILD/corpus/$harness"
  mkdir -p "$corpus"
  echo "== $harness: $RUNS runs"
  nice -n 10 "$BUILD/fuzz/$harness" -runs="$RUNS" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
    -max_total_time="${FUZZ_SECONDS:-0}" -artifact_prefix="$BUILD/findings/$harness-" -print_final_stats=1 "$corpus" "$SEEDS"
done
