// The compiled artifact reader on arbitrary bytes. An artifact it accepts must predict every
// probe row without failing (its runtime was checked against itself and its model), and must
// write back to an artifact that loads to the same runtime.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "core/runtime/compiled_artifact.hpp"

using arborvane::fuzz::probe_rows;
using arborvane::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace arborvane::core;
  auto loaded = deserialize_compiled(std::span<const std::uint8_t>(data, size), 1);
  if (!loaded) {
    require(!loaded.error().to_string().empty());
    return 0;
  }
  if (loaded->n_features() > 4096) return 0;
  const auto rows = probe_rows(loaded->model());
  const auto predictions = loaded->predict_rows(rows);
  require(predictions.has_value() && predictions->size() == rows.size());
  if (loaded->runtime().is_classifier()) require(loaded->predict_proba_rows(rows).has_value());

  const auto written = serialize_compiled(*loaded);
  require(written.has_value());
  // Compared as bytes: a runtime may carry NaN probabilities, which == never finds equal.
  const auto again = deserialize_compiled(*written, 1);
  require(again.has_value());
  const auto rewritten = serialize_compiled(*again);
  require(rewritten.has_value() && *rewritten == *written);
  return 0;
}
