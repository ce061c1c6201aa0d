#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "data/columns.hpp"

namespace arborvane::data {

// One bin of a numeric feature: its number and the largest training value that fell into it.
struct NumericBinBoundary {
  std::uint16_t bin = 0;
  double upper_bound = 0.0;

  friend bool operator==(const NumericBinBoundary& a, const NumericBinBoundary& b);
};

// What inference must do to a raw value of one real feature to obtain its training bin.
struct FeaturePreprocessing {
  enum class Kind : std::uint8_t { Binary, Numeric };

  Kind kind = Kind::Binary;
  std::vector<NumericBinBoundary> boundaries;  // Numeric: ascending by bin

  static FeaturePreprocessing binary() { return {Kind::Binary, {}}; }
  static FeaturePreprocessing numeric(std::vector<NumericBinBoundary> boundaries) {
    return {Kind::Numeric, std::move(boundaries)};
  }

  friend bool operator==(const FeaturePreprocessing&, const FeaturePreprocessing&) = default;
};

// Rank bins of a column: `Binary` when every value is +0.0 or 1.0 (an empty column too),
// otherwise `U8` or `U16` rank bins under `bins`.
BinnedFeatureColumn build_binned_feature_column(std::span<const double> values, NumericBins bins);

// The boundaries that map every value of `values` back to the bin it gets from rank binning.
std::vector<NumericBinBoundary> numeric_bin_boundaries(std::span<const double> values,
                                                       NumericBins bins);

// Rank bins and boundaries of a numeric column from a single sort; what table construction uses.
struct NumericBinning {
  BinnedFeatureColumn column;
  std::vector<NumericBinBoundary> boundaries;
};
NumericBinning bin_numeric_column(std::span<const double> values, NumericBins bins);
// The same, letting the values go as soon as they are read, before the sort's scratch is taken.
NumericBinning bin_numeric_column(std::vector<double>&& values, NumericBins bins);

// Gives every non-finite upper bound the value its position alone determines. A model
// document writes non-finite floats as null, so this is all a reader can restore; training
// settles its bounds the same way, which makes a reloaded model equal the one written.
// Bounds ascend in IEEE-754 total order, so non-finite ones lead or trail the finite ones:
// - leading: the last one is -inf, any before it -NaN (bins of -NaN values only);
// - trailing: the first one is +inf, any after it +NaN;
// - with no finite bound: one is +inf, two are +inf then +NaN (infinities and missing
//   values), three or more are -inf, +inf, then +NaN;
// - between finite bounds (never trained, only read): +NaN.
// Inference never matches a NaN bound and sends NaN values to the last bin, so a bin whose
// largest training value was a NaN keeps its meaning whatever the sign and payload; only where
// the position cannot tell -NaN from -inf (or +inf from +NaN) may an infinite value meet a
// different bin than the column's training rows did.
void settle_non_finite_bounds(std::vector<NumericBinBoundary>& boundaries);

}  // namespace arborvane::data
