#pragma once

// What the second-order learner's growth steps share; not part of the learner's interface.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/tree/regressor.hpp"
#include "core/tree/second_order.hpp"
#include "core/tree/second_order_bins.hpp"
#include "core/tree/histogram.hpp"
#include "core/tree/row_buffer.hpp"
#include "core/tree/second_order_split.hpp"
#include "data/table_access.hpp"
#include "platform/parallel.hpp"

namespace arborvane::core::second_order {

// The table resolved once per tree, with the options growth reads.
struct Problem {
  SecondOrderTreeOptions options;
  SplitRules rules;
  platform::ThreadPool* pool = nullptr;
  std::vector<FeatureInfo> features;
  std::vector<std::uint64_t> all_features;  // 0, 1, ..., feature count - 1
  PackedBins bins;
  std::uint64_t n_rows = 0;

  // With `packed`, the bins come from it (see `PrepackedRows`) instead of the table's columns.
  static Problem resolve(const data::TableAccess& table, platform::ThreadPool* pool,
                         const SecondOrderTreeOptions& options,
                         const PrepackedRows* packed = nullptr);

  std::uint64_t feature_count() const { return features.size(); }
  // The pool when a step has enough work to be worth spreading, else none (same result).
  platform::ThreadPool* pool_for(std::size_t work) const;
  // The features a node (or level) may split on, given its feature-sample seed.
  std::vector<std::uint64_t> candidates(std::uint64_t sample_seed) const;
  // Whether `candidates` reads its seed; computing a node's seed folds all its rows.
  bool samples_features() const;
};

// The row buffer with every row's gradient pair beside it.
class GradientRows : public PartitionedRows<GradientPair> {
 public:
  // Row r carries pairs[r].
  GradientRows(const Problem& problem, std::vector<GradientPair> pairs);

  std::span<const GradientPair> pairs(std::size_t begin, std::size_t end) const {
    return payload(begin, end);
  }
  GradientPair sums(std::size_t begin, std::size_t end) const;

  // The histograms of `features` over the rows [begin, end).
  void count(const PackedBins& bins, std::span<const std::uint64_t> features, std::size_t begin,
             std::size_t end, Histograms& out, platform::ThreadPool* pool) const {
    count_histograms(bins, features, rows(begin, end), pairs(begin, end), out, pool);
  }
};

struct StandardGrowth {
  StandardRegressionTree tree;
  bool root_canary = false;
};
// Cart and Randomized: node by node, depth first, children's histograms by subtraction.
StandardGrowth grow_standard(const Problem& problem, TreeType kind, GradientRows& rows);

struct ObliviousGrowth {
  ObliviousRegressionTree tree;
  bool root_canary = false;
};
// One shared split per level.
ObliviousGrowth grow_oblivious(const Problem& problem, GradientRows& rows);

}  // namespace arborvane::core::second_order
