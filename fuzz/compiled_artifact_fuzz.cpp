// The compiled artifact reader on arbitrary bytes. An artifact it accepts must predict every
// probe row without failing (its runtime was checked against itself and its model), and must
// write back to an artifact that loads to the same runtime.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "core/runtime/compiled_artifact.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

// Rows spread over the numeric range; binary features take 0 or 1.
std::vector<std::vector<double>> probe_rows(const arborvane::core::Model& model) {
  const auto& preprocessing = model.feature_preprocessing();
  std::vector<std::vector<double>> rows;
  for (const double v : {-1e300, -1.0, 0.0, 0.5, 1.0, 2.0, 1e300}) {
    std::vector<double>& row = rows.emplace_back();
    for (const auto& feature : preprocessing) {
      const bool binary = feature.kind == arborvane::data::FeaturePreprocessing::Kind::Binary;
      row.push_back(binary ? (v > 0.5 ? 1.0 : 0.0) : v);
    }
  }
  return rows;
}

}  // namespace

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
  const auto again = deserialize_compiled(*written, 1);
  require(again.has_value() && again->runtime() == loaded->runtime());
  return 0;
}
