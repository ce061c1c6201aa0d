#pragma once

// Counting a node's rows into the histograms of second-order trees, from the packed bins.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/tree/histogram.hpp"
#include "core/tree/second_order_bins.hpp"
#include "core/tree/second_order_split.hpp"
#include "platform/parallel.hpp"

namespace arborvane::core::second_order {

// Counts `rows` (row i carrying `pairs[i]`) into the histograms of `features`, overwriting
// them; other features' histograms are left alone. Every feature is summed in row order by a
// single task, so the sums never depend on the pool.
void count_histograms(const PackedBins& bins, std::span<const std::uint64_t> features,
                      std::span<const RowIndex> rows, std::span<const GradientPair> pairs,
                      Histograms& out, platform::ThreadPool* pool);

}  // namespace arborvane::core::second_order
