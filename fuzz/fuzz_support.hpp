#pragma once

// What the harnesses share: a failed expectation ends the run, and the probe rows every accepted
// model is asked to predict.
#include <cstdlib>
#include <vector>

#include "core/lib/model.hpp"

namespace arborvane::fuzz {

inline void require(bool condition) {
  if (!condition) std::abort();
}

// Rows spread over the numeric range; binary features take 0 or 1.
inline std::vector<std::vector<double>> probe_rows(const core::Model& model) {
  std::vector<std::vector<double>> rows;
  for (const double v : {-1e300, -1.0, 0.0, 0.5, 1.0, 2.0, 1e300}) {
    std::vector<double>& row = rows.emplace_back();
    for (const auto& feature : model.feature_preprocessing()) {
      const bool binary = feature.kind == data::FeaturePreprocessing::Kind::Binary;
      row.push_back(binary ? (v > 0.5 ? 1.0 : 0.0) : v);
    }
  }
  return rows;
}

}  // namespace arborvane::fuzz
