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

  bool root_canary = false;

  std::size_t row_count() const { return problem_.n_rows; }
  std::uint64_t max_levels() const { return problem_.options.max_depth; }
  std::uint64_t min_samples_split() const { return problem_.options.min_samples_split; }
  bool samples_features() const { return problem_.samples_features(); }
  std::uint64_t seed() const { return problem_.options.seed; }
  std::vector<std::uint64_t> candidates(std::uint64_t seed) const {
    return problem_.candidates(seed);
  }
  Leaf root() const { return Partition{0, rows_.size(), rows_.sums(0, rows_.size())}; }
  bool accepts(double gain) const { return !(gain <= problem_.options.min_gain_to_split); }
  bool stops_on(std::uint64_t feature, std::uint64_t level) {
    if (!problem_.features[feature].canary) return false;
    if (level == 0) root_canary = true;
    return true;
  }

  // Every candidate scored across all partitions; the largest total gain in total order wins,
  // the later candidate among equals.
  std::optional<SplitChoice> choose(std::span<const std::uint64_t> candidates,
                                    std::span<const Partition> partitions) {
    totals_.resize(problem_.feature_count());
    for (const std::uint64_t f : candidates) totals_[f].reset(problem_.features[f].slots, 0.0);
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

  std::size_t partition(const Partition& partition, const SplitChoice& choice) {
    return rows_.partition(partition.begin, partition.end, problem_.bins, choice.feature_index,
                           choice.threshold_bin);
  }
  std::pair<Partition, Partition> children(const Partition& parent, std::size_t middle) const {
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
    for_each_threshold(bins, rows, problem_.rules,
                       [&](std::uint16_t bin, double gain) { totals.add(bin, gain); });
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
  ObliviousRegressionTree tree = grow_levels(levels);
  return ObliviousGrowth{std::move(tree), levels.root_canary};
}

}  // namespace arborvane::core::second_order
