#pragma once

// What the regression learner's growth steps share; not part of the learner's interface.

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/tree/features.hpp"
#include "core/tree/forest_sample.hpp"
#include "core/tree/options.hpp"
#include "core/tree/regressor.hpp"
#include "core/tree/row_buffer.hpp"
#include "core/tree/second_order_bins.hpp"
#include "data/table_access.hpp"
#include "platform/parallel.hpp"

namespace arborvane::core::regression_growth {

// The table resolved once per tree: the packed bins and per-feature flags, so growth never
// calls the table per value.
struct Problem {
  TreeType algorithm = TreeType::Cart;
  Criterion criterion = Criterion::Mean;
  platform::ThreadPool* pool = nullptr;
  DecisionTreeOptions options;
  std::vector<FeatureInfo> features;
  std::vector<std::uint64_t> all_features;  // 0, 1, ..., feature count - 1
  PackedBins bins;
  std::uint64_t bin_cap = 0;  // numeric_bin_cap

  // Packs every binned feature, checking that its bins fit the histograms, or gathers them from
  // a forest's `sample`.
  static Problem resolve(const data::TableAccess& table, TreeType algorithm, Criterion criterion,
                         platform::ThreadPool* pool, const DecisionTreeOptions& options,
                         const ForestSample* sample = nullptr);

  std::uint64_t feature_count() const { return features.size(); }
  // The pool when a step has enough work to be worth spreading, else none (same result).
  platform::ThreadPool* pool_for(std::size_t work) const;
};

// The row buffer with each row's target beside it, so a node's targets are one contiguous
// slice in buffer order.
class RowBuffer : public PartitionedRows<double> {
 public:
  explicit RowBuffer(std::vector<double> targets_by_row)
      : PartitionedRows<double>(std::move(targets_by_row)) {}

  std::span<const double> targets(std::size_t begin, std::size_t end) const {
    return payload(begin, end);
  }
};

// Cart and Randomized: node by node, depth first.
StandardRegressionTree grow_standard_tree(const Problem& problem, RowBuffer& buffer);

// `grow_standard_tree` with an explicit histogram stack depth. Below the last level the larger
// child's histograms come from subtraction; from there on every node counts its own.
StandardRegressionTree grow_standard_tree(const Problem& problem, RowBuffer& buffer,
                                          std::size_t histogram_levels);

// Oblivious: one shared split per level.
ObliviousRegressionTree grow_oblivious_tree(const Problem& problem, RowBuffer& buffer);

}  // namespace arborvane::core::regression_growth
