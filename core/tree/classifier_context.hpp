#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/tree/classifier.hpp"
#include "core/tree/features.hpp"
#include "core/tree/histogram.hpp"
#include "core/tree/parallel_work.hpp"
#include "core/tree/options.hpp"
#include "core/tree/row_buffer.hpp"
#include "core/tree/sampling.hpp"
#include "core/tree/second_order_bins.hpp"
#include "core/tree/split_choice.hpp"
#include "data/table_access.hpp"
#include "platform/check.hpp"
#include "platform/parallel.hpp"
#include "platform/total_order.hpp"

// What the three classification tree builders (binary, multiway, oblivious) share.
namespace arborvane::core::classification {

using platform::total_order_greater;

// Impurity of the counts count_at(0 .. class_count - 1) summing to `total`, for a criterion
// fixed at compile time (hot loops pick it once). An empty set has impurity 0.0 (reachable only
// with min_samples_leaf 0, where its weight is 0 anyway).
template <Criterion C, class CountAt>
double impurity_for(std::size_t class_count, std::uint64_t total, CountAt&& count_at) {
  static_assert(C == Criterion::Gini || C == Criterion::Entropy);
  if (total == 0) return 0.0;
  const double n = static_cast<double>(total);
  double sum = 0.0;
  if constexpr (C == Criterion::Gini) {
    for (std::size_t k = 0; k < class_count; ++k) {
      const double p = static_cast<double>(count_at(k)) / n;
      sum += p * p;
    }
    return 1.0 - sum;
  } else {
    for (std::size_t k = 0; k < class_count; ++k) {
      const std::uint64_t count = count_at(k);
      if (count == 0) continue;
      const double p = static_cast<double>(count) / n;
      sum += p * std::log2(p);
    }
    return -sum;
  }
}

// The same with the criterion chosen at run time.
template <class CountAt>
double impurity_of(std::size_t class_count, std::uint64_t total, Criterion criterion,
                   CountAt&& count_at) {
  switch (criterion) {
    case Criterion::Gini:
      return impurity_for<Criterion::Gini>(class_count, total, count_at);
    case Criterion::Entropy:
      return impurity_for<Criterion::Entropy>(class_count, total, count_at);
    case Criterion::Auto:
    case Criterion::Mean:
    case Criterion::Median:
    case Criterion::SecondOrder:
      break;
  }
  internal_failure("classification impurity only supports gini or entropy");
}

// impurity(P) - (n_L / n * impurity(L) + n_R / n * impurity(R)) with n = n_L + n_R.
inline double split_gain(double parent_impurity, double left_impurity, std::uint64_t n_left,
                         double right_impurity, std::uint64_t n_right) {
  const double n = static_cast<double>(n_left + n_right);
  return parent_impurity - (static_cast<double>(n_left) / n * left_impurity +
                            static_cast<double>(n_right) / n * right_impurity);
}

// The class vocabulary of a target column and every row's position in it.
struct ClassVocabulary {
  std::vector<double> labels;       // distinct targets, ascending in IEEE-754 total order
  std::vector<ClassIndex> classes;  // per row
};
ClassVocabulary build_class_vocabulary(std::span<const double> targets);

// Class counts of a slice of the row buffer's classes.
std::vector<std::uint64_t> class_counts(std::span<const ClassIndex> classes,
                                        std::size_t class_count);

// The row buffer: every row with its class beside it.
using ClassRows = PartitionedRows<ClassIndex>;

// The largest count, the lowest class index among equal counts.
std::uint64_t majority_class(std::span<const std::uint64_t> counts);

// Everything a builder reads, resolved once per tree: the packed bins, the per-feature flags and
// histogram layout, the class of every row, the settings and the pool. Histograms point at
// `layout`, so a context stays where it is while a tree grows.
struct TreeContext {
  std::vector<FeatureInfo> features;  // every binned feature
  PackedBins bins;
  HistogramLayout layout{std::span<const FeatureInfo>{}};
  std::vector<ClassIndex> class_of_row;
  std::size_t class_count = 0;
  std::size_t bin_cap = 0;  // the most bins a feature has
  TreeType tree_type = TreeType::Cart;
  Criterion criterion = Criterion::Gini;
  DecisionTreeOptions options;
  platform::ThreadPool* pool = nullptr;
  // Jobs estimated below this much work run inline; tests lower it to send every job to the
  // pool.
  std::size_t min_parallel_work = parallel_work::kMinimum;

  static TreeContext create(const data::TableAccess& table, std::vector<ClassIndex> class_of_row,
                            std::size_t class_count, TreeType tree_type, Criterion criterion,
                            const DecisionTreeOptions& options, platform::ThreadPool* pool,
                            const ForestSample* sample = nullptr);

  std::size_t feature_count() const { return features.size(); }

  // Empty class-count histograms of every feature.
  ClassHistograms new_histograms() const { return ClassHistograms(layout, class_count); }

  // The leaf rules a node checks before looking at any feature: no rows, the depth limit,
  // too few rows to split, or a single class.
  bool stops_before_scoring(std::uint64_t n, std::uint64_t depth,
                            std::span<const std::uint64_t> counts) const;

  // The node's candidate features: all, or the seeded sample of the node's rows and depth.
  std::vector<std::uint64_t> node_candidates(std::uint64_t depth,
                                             std::span<const RowIndex> rows) const;

  // The bins of `feature` holding some of `rows`, ascending, from their histogram. A node far
  // smaller than the feature's bins (most deep nodes) finds them from its rows instead of
  // scanning every bin.
  std::vector<std::uint16_t> observed_bins(const ClassHistograms& histograms,
                                           std::uint64_t feature,
                                           std::span<const RowIndex> rows) const;

  // The pool for a job of about `work` nanoseconds, or none for a small one.
  platform::ThreadPool* pool_for(std::size_t work) const;

  // Rough costs, in nanoseconds, of the per-feature steps the builders hand to the pool.
  static constexpr std::size_t kCountCost = 1;  // counting one row into one feature
  static constexpr std::size_t kScoreCost = 3;  // one bin and class of a threshold walk
};

}  // namespace arborvane::core::classification
