#pragma once

// The binned features a learner grows on, read from the table once per tree.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "data/table_access.hpp"

namespace arborvane::core {

namespace invariant {
inline constexpr const char* kBinaryBooleans = "binary feature must expose boolean values";
inline constexpr const char* kNumericBinCap = "numeric bins stay below numeric_bin_cap";
inline constexpr const char* kHistogramShapes = "histogram shapes must match";
inline constexpr const char* kRowBuffer = "row count fits the row buffer";
inline constexpr const char* kColumnLayout = "unknown binned column layout";
}  // namespace invariant

struct FeatureInfo {
  bool binary = false;
  bool canary = false;
  std::size_t slots = 0;  // histogram bins: 2 for a binary feature, numeric_bin_cap otherwise
};

// Every binned feature of the table, in order. Stops when a binary feature has no booleans:
// growth reads them as bins 0 and 1 through the resolved columns.
std::vector<FeatureInfo> describe_features(const data::TableAccess& table);

// Stops with the invariant a bin past its feature's slots breaks.
[[noreturn]] void bin_past_slots(const FeatureInfo& feature);

}  // namespace arborvane::core
