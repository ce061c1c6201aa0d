#pragma once

// What the harnesses share: a check that stops the run on a broken promise, bitwise equality of
// prediction results (NaN included), and probe rows shaped for a model's features.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <vector>

#include "core/lib/model.hpp"

namespace arborvane::fuzz {

// Stops the run so libFuzzer records the input; a plain assert would vanish under NDEBUG.
inline void require(bool condition) {
  if (!condition) std::abort();
}

inline bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::bit_cast<std::uint64_t>(a[i]) != std::bit_cast<std::uint64_t>(b[i])) return false;
  }
  return true;
}

// Rows spread over the numeric range and past it (NaN, infinities); binary features take 0
// or 1, the only values they accept.
inline std::vector<std::vector<double>> probe_rows(const core::Model& model) {
  const auto& preprocessing = model.feature_preprocessing();
  std::vector<std::vector<double>> rows;
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  for (const double v : {-inf, -1e300, -1.0, -0.0, 0.0, 0.5, 1.0, 2.0, 1e300, inf, nan}) {
    std::vector<double>& row = rows.emplace_back();
    for (const auto& feature : preprocessing) {
      const bool binary = feature.kind == data::FeaturePreprocessing::Kind::Binary;
      row.push_back(binary ? (v > 0.5 ? 1.0 : 0.0) : v);
    }
  }
  return rows;
}

// Point predictions and, for a classifier, probabilities of `rows`: every model that imports
// must give them.
struct Outputs {
  std::vector<double> values;
  std::vector<double> probabilities;
};

inline Outputs predict_all(const core::Model& model, const std::vector<std::vector<double>>& rows) {
  Outputs out;
  auto values = model.predict_rows(rows);
  require(values.has_value() && values->size() == rows.size());
  out.values = std::move(*values);
  if (model.class_labels().has_value()) {
    auto probabilities = model.predict_proba_rows(rows);
    require(probabilities.has_value() && probabilities->n_rows == rows.size() &&
            probabilities->n_classes == model.class_labels()->size());
    out.probabilities = std::move(probabilities->values);
  }
  return out;
}

}  // namespace arborvane::fuzz
