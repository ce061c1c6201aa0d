/*
 * Describes each binned feature once per tree: whether it is binary or a canary, and its histogram
 * slot count, which is two for a binary feature and the numeric cap otherwise.
 */
#include "core/tree/features.hpp"

#include "platform/check.hpp"

namespace arborvane::core {

std::vector<FeatureInfo> describe_features(const data::TableAccess& table) {
  const std::uint64_t count = table.binned_feature_count();
  const std::uint64_t cap = table.numeric_bin_cap();
  std::vector<FeatureInfo> features(count);
  for (std::uint64_t f = 0; f < count; ++f) {
    features[f].binary = table.is_binary_binned_feature(f);
    features[f].canary = table.is_canary_binned_feature(f);
    features[f].slots = features[f].binary ? 2 : cap;
    // Only row 0 is probed, and only when the table has rows, so an empty table passes.
    if (features[f].binary && table.n_rows() > 0) {
      AV_CHECK(table.binned_boolean_value(f, 0).has_value(), invariant::kBinaryBooleans);
    }
  }
  return features;
}

void bin_past_slots(const FeatureInfo& feature) {
  // The broken invariant depends on the feature's kind.
  internal_failure(feature.binary ? invariant::kBinaryBooleans : invariant::kNumericBinCap);
}

}  // namespace arborvane::core
