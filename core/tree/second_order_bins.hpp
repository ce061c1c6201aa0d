#pragma once

// The binned features a tree reads, resolved once per tree into one row-major matrix of 8- or
// 16-bit bins: a node's histograms and partitions then read each of its rows as one short
// contiguous record, whatever row mapping or column layout the table has.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/tree/features.hpp"
#include "core/tree/sampling.hpp"
#include "data/table_access.hpp"
#include "platform/page_allocator.hpp"
#include "platform/parallel.hpp"

namespace arborvane::core {

class PackedBins {
 public:
  // Row r of the table at [r * feature_count, (r + 1) * feature_count). Fails on a bin past its
  // feature's slots, so histograms can index by bin unchecked.
  static PackedBins pack(const data::TableAccess& table, std::span<const FeatureInfo> features,
                         platform::ThreadPool* pool);
  // Record i is record rows[i] of `base`: the bins of a row view over the table `base` was
  // packed from, without reading its columns again.
  static PackedBins gather(const PackedBins& base, std::span<const std::uint64_t> rows,
                           platform::ThreadPool* pool);

  std::size_t feature_count() const { return stride_; }
  std::uint16_t bin(RowIndex row, std::size_t feature) const {
    const std::size_t at = std::size_t{row} * stride_ + feature;
    return wide_.empty() ? narrow_[at] : wide_[at];
  }
  void prefetch(RowIndex row, std::size_t feature) const {
    const std::size_t at = std::size_t{row} * stride_ + feature;
    if (wide_.empty()) {
      __builtin_prefetch(narrow_.data() + at);
    } else {
      __builtin_prefetch(wide_.data() + at);
    }
  }
  // out[i] = the bin of `feature` for rows[i].
  void feature_bins(std::size_t feature, std::span<const RowIndex> rows,
                    std::vector<std::uint16_t>& out) const;
  // Calls f with the matrix as `const std::uint8_t*` or, when some bin needs it,
  // `const std::uint16_t*`.
  template <class F>
  decltype(auto) visit(F&& f) const {
    return wide_.empty() ? f(narrow_.data()) : f(wide_.data());
  }
  std::size_t row_count() const {
    return stride_ == 0 ? 0 : (wide_.empty() ? narrow_.size() : wide_.size()) / stride_;
  }

 private:
  std::size_t stride_ = 0;
  // Mapped pages: a boosting loop hands each tree's records the pages its last tree freed.
  platform::PageVector<std::uint8_t> narrow_;
  platform::PageVector<std::uint16_t> wide_;
};

namespace second_order {
using core::describe_features;
using core::FeatureInfo;
using core::PackedBins;
}  // namespace second_order

}  // namespace arborvane::core
