#pragma once

// The row buffer a tree grows over: every row of the table with what each row carries (its
// target, its gradient pair) beside it, so a node is one contiguous slice read in node order.
// Nodes split their slice in place by the partition rule, reading the sides from the packed
// bins.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "core/tree/features.hpp"
#include "core/tree/partition.hpp"
#include "core/tree/sampling.hpp"
#include "core/tree/second_order_bins.hpp"
#include "platform/check.hpp"
#include "platform/parallel.hpp"

namespace arborvane::core {

template <class Payload>
class PartitionedRows {
 public:
  // Rows 0 .. n - 1 in order, row r carrying payload_by_row[r].
  explicit PartitionedRows(std::vector<Payload> payload_by_row)
      : rows_(payload_by_row.size()),
        payload_(std::move(payload_by_row)),
        goes_left_(payload_.size()) {
    AV_CHECK(payload_.size() <= std::numeric_limits<RowIndex>::max(), invariant::kRowBuffer);
    for (std::size_t r = 0; r < rows_.size(); ++r) rows_[r] = static_cast<RowIndex>(r);
  }

  std::size_t size() const { return rows_.size(); }
  std::span<const RowIndex> rows(std::size_t begin, std::size_t end) const {
    return std::span<const RowIndex>(rows_).subspan(begin, end - begin);
  }
  std::span<const Payload> payload(std::size_t begin, std::size_t end) const {
    return std::span<const Payload>(payload_).subspan(begin, end - begin);
  }

  // Moves the rows of [begin, end) whose bin of `feature` is at most `threshold_bin` to the
  // front by the partition rule, payloads travelling with them; returns how many went left.
  // With a pool the sides are read in parallel; the moves stay in order on the calling thread.
  // Disjoint ranges may be partitioned at once (each side is kept at its row's position).
  std::size_t partition(std::size_t begin, std::size_t end, const PackedBins& bins,
                        std::size_t feature, std::uint16_t threshold_bin,
                        platform::ThreadPool* pool = nullptr) {
    // All sides first, so the record reads run ahead of use; then the swaps.
    const std::size_t blocks = (end - begin + kSideBlock - 1) / kSideBlock;
    const std::size_t stride = bins.feature_count();
    bins.visit([&](const auto* packed) {
      platform::parallel_for(blocks > 1 ? pool : nullptr, blocks, [&](std::size_t block) {
        const std::size_t first = begin + block * kSideBlock;
        const std::size_t last = std::min(end, first + kSideBlock);
        // Locals: a byte store may alias the members, which would be read again per row.
        const auto* column = packed + feature;
        const RowIndex* rows = rows_.data();
        std::uint8_t* sides = goes_left_.data();
        for (std::size_t i = first; i < last; ++i) {
          if (i + kRecordsAhead < last) {
            __builtin_prefetch(column + std::size_t{rows[i + kRecordsAhead]} * stride);
          }
          sides[i] = column[std::size_t{rows[i]} * stride] <= threshold_bin ? 1 : 0;
        }
      });
    });
    const std::size_t n = end - begin;
    return partition_by_sides(std::span<const std::uint8_t>(goes_left_).subspan(begin, n),
                              std::span<RowIndex>(rows_).subspan(begin, n),
                              std::span<Payload>(payload_).subspan(begin, n));
  }

 private:
  // How far ahead partitioning fetches the records of its rows, which it reads in random order.
  static constexpr std::size_t kRecordsAhead = 16;
  // Rows per task when a large node's sides are read on the pool.
  static constexpr std::size_t kSideBlock = std::size_t{1} << 13;

  std::vector<RowIndex> rows_;
  std::vector<Payload> payload_;
  std::vector<std::uint8_t> goes_left_;  // by buffer position
};

}  // namespace arborvane::core
