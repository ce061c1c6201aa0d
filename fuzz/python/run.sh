#!/usr/bin/env bash
# Runs the atheris targets for a bounded time each, one after the other, starting from a corpus
# of real documents and keeping what they learn in build/fuzz/python/. Findings (the input that
# failed) land in build/fuzz/python/findings/.
#   bash fuzz/python/run.sh [seconds per target, default 60] [target ...]
# Targets: deserialize_fuzz train_fuzz predict_fuzz. The module imported is the one the
# interpreter finds: the venv's installed build, or ARBORVANE_PYTHONPATH=<build dir>.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/setup_env.sh

SECONDS_EACH="${1:-60}"
shift || true
TARGETS=("$@")
[ ${#TARGETS[@]} -eq 0 ] && TARGETS=(deserialize_fuzz train_fuzz predict_fuzz)

PY="${ARBORVANE_PYTHON:-$VENV/bin/python}"
if ! "$PY" -c "import atheris" 2>/dev/null; then
  setup_venv ".[fuzz]"
  PY="$VENV/bin/python"
fi
export PYTHONPATH="${ARBORVANE_PYTHONPATH:+$ARBORVANE_PYTHONPATH:}$PWD/fuzz/python"

OUT=build/fuzz/python
mkdir -p "$OUT/findings" "$OUT/seeds"
# Seeds for the document target: real documents of every kind, compact and pretty.
"$PY" fuzz/python/make_documents.py "$OUT/seeds"

for target in "${TARGETS[@]}"; do
  corpus="$OUT/corpus/$target"
  mkdir -p "$corpus"
  seeds=()
  [ "$target" = deserialize_fuzz ] && seeds=("$OUT/seeds")
  echo "== $target: $SECONDS_EACH s"
  nice -n 10 "$PY" "fuzz/python/$target.py" -max_total_time="$SECONDS_EACH" -timeout=20 \
    -rss_limit_mb=4096 -max_len=65536 -artifact_prefix="$OUT/findings/$target-" \
    -print_final_stats=1 "$corpus" "${seeds[@]}"
done
