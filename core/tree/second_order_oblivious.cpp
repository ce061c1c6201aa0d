// Level-wise growth of oblivious second-order trees: one split shared by every partition of a
// level, chosen by the gains summed over the partitions.

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "core/tree/oblivious_growth.hpp"
#include "core/tree/second_order_growth.hpp"

namespace arborvane::core::second_order {

namespace {

// A current leaf: a range of the row buffer and its sums.
struct Partition {
  std::size_t begin = 0;
  std::size_t end = 0;
  GradientPair sums;

  std::uint64_t size() const { return end - begin; }
};

class ObliviousLevels {
 public:
  using Leaf = Partition;
  using Tree = ObliviousRegressionTree;

  ObliviousLevels(const Problem& problem, GradientRows& rows)
      : problem_(problem), rows_(rows), layout_(problem.features), histograms_(layout_) {}

  Leaf root() const { return Partition{0, rows_.size(), rows_.sums(0, rows_.size())}; }

  // Every candidate scored across all partitions; the largest total gain in total order wins,
  // the later candidate among equals.
  std::optional<SplitChoice> choose(std::span<const std::uint64_t> candidates,
                                    std::span<const Partition> partitions) {
    totals_.resize(problem_.feature_count());
    for (const std::uint64_t f : candidates) {
      totals_[f].reset(problem_.features[f].slots, 0.0, false);
    }
    total_level_gains(
        partitions, candidates,
        problem_.pool_for(candidates.size() * layout_.total_bins() /
                          std::max<std::size_t>(1, layout_.feature_count())),
        totals_,
        [&](const Partition& partition) {
          rows_.count(problem_.bins, candidates, partition.begin, partition.end, histograms_,
                      problem_.pool_for(partition.size() * candidates.size()));
        },
        [&](const Partition& partition, std::uint64_t f, LevelTotals& totals) {
          add_partition(f, partition.size(), totals);
        });
    return best_candidate(nullptr, candidates, [&](std::uint64_t f) {
      return totals_[f].best(f, problem_.features[f].binary, problem_.options.min_gain_to_split);
    });
  }

  std::pair<Partition, Partition> split(const Partition& parent, const SplitChoice& choice) {
    const std::size_t middle =
        parent.begin + rows_.partition(parent.begin, parent.end, problem_.bins,
                                       choice.feature_index, choice.threshold_bin);
    return {Partition{parent.begin, middle, rows_.sums(parent.begin, middle)},
            Partition{middle, parent.end, rows_.sums(middle, parent.end)}};
  }
  double impurity(std::span<const Partition> partitions) const {
    double impurity = 0.0;
    for (const Partition& part : partitions) {
      impurity += newton_score(part.sums.gradient, part.sums.hessian,
                               problem_.options.l2_regularization);
    }
    return impurity;
  }
  void record(Tree& tree, Partition&& partition) const {
    tree.leaf_values.push_back(newton_value(partition.sums.gradient, partition.sums.hessian,
                                            problem_.options.l2_regularization));
    tree.leaf_sample_counts.push_back(partition.size());
    tree.leaf_variances.push_back(std::nullopt);
  }

 private:
  void add_partition(std::uint64_t feature, std::uint64_t rows, LevelTotals& totals) const {
    const std::span<const BinSums> bins = histograms_.feature(feature);
    if (problem_.features[feature].binary) {
      if (const std::optional<double> gain = binary_split_gain(bins, problem_.rules)) {
        totals.add_binary(*gain);
      }
      return;
    }
    for_each_threshold(bins, rows, problem_.rules, [&](std::uint16_t bin, double gain) {
      totals.bins[bin] += gain;
      totals.eligible[bin] = 1;
    });
  }

  const Problem& problem_;
  GradientRows& rows_;
  HistogramLayout layout_;
  Histograms histograms_;  // the current partition's, candidates only
  std::vector<LevelTotals> totals_;  // by feature, reused from level to level
};

}  // namespace

ObliviousGrowth grow_oblivious(const Problem& problem, GradientRows& rows) {
  ObliviousLevels levels(problem, rows);
  LevelGrowth<ObliviousRegressionTree> growth =
      grow_levels(levels, LevelLimits::of(problem.features, problem.n_rows, problem.options));
  return ObliviousGrowth{std::move(growth.tree), growth.root_canary};
}

}  // namespace arborvane::core::second_order
