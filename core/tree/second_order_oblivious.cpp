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
  ObliviousLevels(const ObliviousLevels&) = delete;  // the scratch points at the layout

  Leaf root() const { return Partition{0, rows_.size(), rows_.sums(0, rows_.size())}; }

  // Every candidate scored across all partitions; the largest total gain in total order wins,
  // the later candidate among equals.
  std::optional<SplitChoice> choose(std::span<const std::uint64_t> candidates,
                                    std::span<const Partition> partitions) {
    totals_.resize(problem_.feature_count());
    for (const std::uint64_t f : candidates) {
      totals_[f].reset(problem_.features[f].slots, 0.0, false);
    }
    // Adding a leaf's gains costs some tens of instructions per bin.
    constexpr std::size_t kBinCost = 16;
    total_level_gains(
        partitions, candidates, problem_.pool,
        candidates.size() * layout_.total_bins() /
            std::max<std::size_t>(1, layout_.feature_count()) * kBinCost,
        histograms_, totals_,
        [&](const Partition& partition, Histograms& out, platform::ThreadPool* pool) {
          rows_.count(problem_.bins, candidates, partition.begin, partition.end, out,
                      pool != nullptr ? problem_.pool_for(partition.size() * candidates.size())
                                      : nullptr);
        },
        [&](const Partition& partition, const Histograms& histograms, std::uint64_t f,
            LevelTotals& totals) { add_partition(histograms, f, partition.size(), totals); });
    return best_candidate(nullptr, candidates, [&](std::uint64_t f) {
      return totals_[f].best(f, problem_.features[f].binary, problem_.options.min_gain_to_split);
    });
  }

  platform::ThreadPool* split_pool() const { return problem_.pool; }
  // Called on the pool for several partitions at once, or alone on the calling thread.
  std::pair<Partition, Partition> split(const Partition& parent, const SplitChoice& choice) {
    const std::size_t middle =
        parent.begin + rows_.partition(parent.begin, parent.end, problem_.bins,
                                       choice.feature_index, choice.threshold_bin,
                                       problem_.pool_for(parent.size() * problem_.feature_count()));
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
  void add_partition(const Histograms& histograms, std::uint64_t feature, std::uint64_t rows,
                     LevelTotals& totals) const {
    const std::span<const BinSums> bins = histograms.feature(feature);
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
  LevelHistograms<> histograms_;  // a batch of partitions', candidates only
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
