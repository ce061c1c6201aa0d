#!/usr/bin/env bash
# Builds the core and the C++ unit tests under the sanitizers and runs them:
#   asan    ASan + UBSan build (build/asan): every C++ unit test
#   python  the extension from that build, loaded with libasan preloaded into the venv's
#           Python: the Python tests of models, inputs and round trips
#   tsan    TSan build (build/tsan): the thread pool, cancellation, parallel reading and
#           concurrent training/prediction tests
#   scripts/sanitize.sh [asan|python|tsan|all ...]   (default: all)
# A finding stops the run with the sanitizer's report and a non-zero exit.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/setup_env.sh

STEPS=("$@")
[ ${#STEPS[@]} -eq 0 ] && STEPS=(asan python tsan)
for step in "${STEPS[@]}"; do
  if [ "$step" = all ]; then STEPS=(asan python tsan); break; fi
done

JOBS="${ARBORVANE_JOBS:-$(nproc)}"
# The tests that start threads: TSan runs these only, as it slows everything else for nothing.
TSAN_TESTS="ThreadPool*:Cancellation*:*TrainingCancellation*:TableCancellation*"
TSAN_TESTS+=":PredictionCancellation*:IrParallelRead*:*ConcurrentUse*:*ThreadCount*:*Threads*"

# -O1 with line tables: instrumented code compiles much faster than at -O2 and still reports
# findings with file and line.
configure() {  # build dir, sanitizers, extra CMake arguments...
  local dir="$1" sanitizers="$2"
  shift 2
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
    -DARBORVANE_SANITIZE="$sanitizers" -DARBORVANE_BUILD_TESTS=ON -DARBORVANE_WERROR=ON "$@" \
    >/dev/null
}

# Leak checking stays on for the C++ tests; UBSan findings print a stack.
export ASAN_OPTIONS="abort_on_error=1:detect_stack_use_after_return=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

setup_gtest
setup_build_tools
for step in "${STEPS[@]}"; do
  case "$step" in
    asan)
      echo "== ASan + UBSan: C++ unit tests"
      configure build/asan address,undefined
      cmake --build build/asan -j "$JOBS" --target arborvane_tests
      ctest --test-dir build/asan --output-on-failure -j "$JOBS"
      ;;
    python)
      echo "== ASan + UBSan: Python tests on the instrumented extension"
      PY="${ARBORVANE_PYTHON:-$VENV/bin/python}"
      if ! "$PY" -c "import numpy, pytest, hypothesis" 2>/dev/null; then
        setup_venv ".[test]"
        PY="$VENV/bin/python"
      fi
      configure build/asan address,undefined -DARBORVANE_BUILD_PYTHON=ON -DPython_EXECUTABLE="$PY"
      cmake --build build/asan -j "$JOBS" --target arborvane
      # The interpreter itself is not instrumented, so the runtime must be loaded first, with
      # libstdc++ beside it so that its exception interceptors find the real functions; the
      # interpreter keeps its objects alive at exit, which the leak checker would list. Output
      # capture stays in Python (not fd 2) so a sanitizer report reaches the log.
      PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
      (cd /tmp && LD_PRELOAD="$PRELOAD" ASAN_OPTIONS="$ASAN_OPTIONS:detect_leaks=0" \
        PYTHONPATH="$OLDPWD/build/asan" "$PY" -m pytest -q -p no:cacheprovider --capture=sys \
        "$OLDPWD/tests/python/test_model.py" "$OLDPWD/tests/python/test_serialization.py" \
        "$OLDPWD/tests/python/test_input_forms.py" "$OLDPWD/tests/python/test_sparse_input.py" \
        "$OLDPWD/tests/python/test_properties.py" "$OLDPWD/tests/python/test_concurrency.py")
      ;;
    tsan)
      echo "== TSan: threads, cancellation and concurrent use"
      configure build/tsan thread
      cmake --build build/tsan -j "$JOBS" --target arborvane_tests
      build/tsan/arborvane_tests --gtest_filter="$TSAN_TESTS" --gtest_brief=1
      ;;
    *)
      echo "unknown step '$step' (asan, python, tsan or all)" >&2
      exit 2
      ;;
  esac
done
