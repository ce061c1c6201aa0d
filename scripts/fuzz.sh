#!/usr/bin/env bash
# Builds the libFuzzer harnesses under ASan/UBSan with Clang, makes the seed corpus from the
# documents and compiled artifacts of every model kind, and runs the named harnesses (all of
# them by default) for a bounded number of executions each, one after the other on one core.
# Findings land in
# build/fuzz/findings/; each becomes a regression test, and its input joins
# fuzz/regressions/<harness>/, which every run replays first.
#   scripts/fuzz.sh [runs per harness, default 1000000] [harness ...]
# LIBFUZZER_FLAGS adds flags to every run, e.g. "-max_total_time=600" to bound the time too,
# or "-fork=1 -ignore_crashes=1" to keep going past findings and collect them all.
#   scripts/fuzz.sh python [seconds per target, default 60] [target ...]   (atheris targets)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/setup_env.sh

ALL=(cbor_reader_fuzz ir_cbor_fuzz compiled_artifact_fuzz json_reader_fuzz ir_json_fuzz
     inference_table_fuzz)

if [ "${1:-}" = python ]; then
  shift
  exec bash fuzz/python/run.sh "$@"
fi

RUNS="${1:-1000000}"
shift || true
HARNESSES=("$@")
[ ${#HARNESSES[@]} -eq 0 ] && HARNESSES=("${ALL[@]}")
for harness in "${HARNESSES[@]}"; do
  if [[ ! " ${ALL[*]} " =~ " $harness " ]]; then
    echo "unknown harness '$harness' (one of: ${ALL[*]})" >&2
    exit 2
  fi
done

CXX_FUZZ="$(command -v clang++-16 || true)"
if [ -z "$CXX_FUZZ" ]; then
  echo "== installing Clang 16 and libFuzzer"
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq clang-16 libclang-rt-16-dev >/dev/null
  CXX_FUZZ="$(command -v clang++-16)"
fi

setup_build_tools
BUILD=build/fuzz
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$CXX_FUZZ" \
  -DARBORVANE_BUILD_FUZZERS=ON >/dev/null
cmake --build "$BUILD" -j "${ARBORVANE_JOBS:-2}" --target "${HARNESSES[@]}" make_seed_corpus

SEEDS="$BUILD/seeds"
mkdir -p "$SEEDS" "$BUILD/findings"
"$BUILD/fuzz/make_seed_corpus" "$SEEDS"

# Seeds and dictionary per harness: documents for the document readers, nothing for the
# inference-table harness, whose bytes are choices rather than a format.
inputs_for() {
  case "$1" in
    cbor_reader_fuzz | ir_cbor_fuzz) echo "$SEEDS/cbor" ;;
    compiled_artifact_fuzz) echo "$SEEDS/artifact" ;;
    json_reader_fuzz | ir_json_fuzz) echo "-dict=fuzz/json.dict $SEEDS/json" ;;
    inference_table_fuzz) echo "" ;;
  esac
}

for harness in "${HARNESSES[@]}"; do
  corpus="$BUILD/corpus/$harness"
  mkdir -p "$corpus"
  regressions=()
  [ -d "fuzz/regressions/$harness" ] && regressions=("fuzz/regressions/$harness")
  echo "== $harness: $RUNS runs"
  # shellcheck disable=SC2046
  nice -n 10 "$BUILD/fuzz/$harness" -runs="$RUNS" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$BUILD/findings/$harness-" -print_final_stats=1 ${LIBFUZZER_FLAGS:-} \
    "$corpus" "${regressions[@]}" $(inputs_for "$harness")
done
