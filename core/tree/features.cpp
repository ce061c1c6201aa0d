#include "core/tree/features.hpp"

#include <algorithm>
#include <limits>

#include "core/tree/parallel_work.hpp"
#include "platform/check.hpp"

namespace arborvane::core {

namespace {

using Layout = data::BinnedColumnView::Layout;

std::uint64_t largest_storable_bin(Layout layout) {
  switch (layout) {
    case Layout::U8:
      return std::numeric_limits<std::uint8_t>::max();
    case Layout::U16:
      return std::numeric_limits<std::uint16_t>::max();
    case Layout::Bits:
    case Layout::Sparse:
      return 1;
  }
  internal_failure(invariant::kColumnLayout);
}

// Largest bin of the column over rows 0..n-1.
std::uint16_t largest_bin(const data::BinnedColumnView& column, std::uint64_t n) {
  std::uint16_t largest = 0;
  auto scan = [&](const auto* bins) {
    if (column.rows == nullptr) {
      for (std::uint64_t r = 0; r < n; ++r) largest = std::max<std::uint16_t>(largest, bins[r]);
    } else {
      for (std::uint64_t r = 0; r < n; ++r) {
        largest = std::max<std::uint16_t>(largest, bins[column.rows[r]]);
      }
    }
  };
  switch (column.layout) {
    case Layout::U8:
      scan(column.u8);
      return largest;
    case Layout::U16:
      scan(column.u16);
      return largest;
    case Layout::Bits:
    case Layout::Sparse:
      for (std::uint64_t r = 0; r < n && largest == 0; ++r) largest = column.value(r);
      return largest;
  }
  internal_failure(invariant::kColumnLayout);
}

}  // namespace

std::vector<FeatureInfo> describe_features(const data::TableAccess& table) {
  const std::uint64_t count = table.binned_feature_count();
  const std::uint64_t cap = table.numeric_bin_cap();
  std::vector<FeatureInfo> features(count);
  for (std::uint64_t f = 0; f < count; ++f) {
    features[f].binary = table.is_binary_binned_feature(f);
    features[f].canary = table.is_canary_binned_feature(f);
    features[f].slots = features[f].binary ? 2 : cap;
    if (features[f].binary && table.n_rows() > 0) {
      AV_CHECK(table.binned_boolean_value(f, 0).has_value(), invariant::kBinaryBooleans);
    }
  }
  return features;
}

void bin_past_slots(const FeatureInfo& feature) {
  internal_failure(feature.binary ? invariant::kBinaryBooleans : invariant::kNumericBinCap);
}

std::vector<data::BinnedColumnView> resolve_columns(const data::TableAccess& table) {
  const std::uint64_t count = table.binned_feature_count();
  std::vector<data::BinnedColumnView> columns;
  columns.reserve(count);
  for (std::uint64_t f = 0; f < count; ++f) columns.push_back(table.binned_column_view(f));
  return columns;
}

void check_bins_fit(std::span<const data::BinnedColumnView> columns,
                    std::span<const FeatureInfo> features, std::uint64_t n,
                    platform::ThreadPool* pool) {
  const std::vector<std::uint16_t> largest = platform::parallel_map(
      parallel_work::pool_for(pool, features.size() * n, parallel_work::kMinimumColumnCells),
      features.size(), [&](std::size_t f) {
        const bool cannot_overflow = largest_storable_bin(columns[f].layout) < features[f].slots;
        return cannot_overflow ? std::uint16_t{0} : largest_bin(columns[f], n);
      });
  for (std::size_t f = 0; f < features.size(); ++f) {
    if (n > 0 && largest[f] >= features[f].slots) bin_past_slots(features[f]);
  }
}

}  // namespace arborvane::core
