// Level-wise growth of oblivious regression trees: one split shared by every leaf of a level.

#include <algorithm>
#include <optional>
#include <vector>

#include "core/tree/regression_growth.hpp"
#include "core/tree/histogram.hpp"
#include "core/tree/oblivious_growth.hpp"
#include "core/tree/parallel_work.hpp"
#include "core/tree/regression_split.hpp"

namespace arborvane::core::regression_growth {

namespace {

// A tree of k levels stores 2^k leaves whether or not they hold rows; this many levels keep
// that list (and the per-level scoring over it) at a million leaves.
constexpr std::size_t kMaxLevels = 20;

// A current leaf: a range of the shared row buffer and what is known of its targets.
struct LeafState {
  std::size_t begin = 0;
  std::size_t end = 0;
  double value = 0.0;
  std::optional<double> variance;
  TargetSums sums;
  double loss = 0.0;  // the criterion's loss of the leaf's targets; 0 when empty

  std::size_t size() const { return end - begin; }
};

class ObliviousLevels {
 public:
  using Leaf = LeafState;
  using Tree = ObliviousRegressionTree;

  ObliviousLevels(const Problem& problem, RowBuffer& buffer)
      : problem_(problem), buffer_(buffer), layout_(problem.features), histograms_(layout_) {}
  ObliviousLevels(const ObliviousLevels&) = delete;  // the scratch points at the layout

  LeafState root() const { return make_leaf(0, buffer_.size(), 0.0); }

  std::optional<SplitChoice> choose(std::span<const std::uint64_t> candidates,
                                    std::span<const LeafState> leaves) {
    leaves_ = leaves;
    const std::size_t work = candidates.size() * buffer_.size();
    if (problem_.criterion != Criterion::Mean) {
      // A binary feature's one threshold that counts is bin 0 (min_samples_leaf is at least 1).
      return best_candidate(problem_.pool_for(work), candidates,
                            [&](std::uint64_t f) { return score_by_shared_threshold(f); });
    }
    total_mean_gains(candidates);
    return best_candidate(problem_.pool_for(work), candidates, [&](std::uint64_t f) {
      const bool binary = problem_.features[f].binary;
      if (auto best = totals_[f].best(f, binary, 0.0); best || binary) return best;
      // No threshold gains anywhere: one threshold shared by all leaves.
      return score_by_shared_threshold(f);
    });
  }

  platform::ThreadPool* split_pool() const { return problem_.pool; }
  // An empty part keeps its parent's value. Called on the pool for several leaves at once, or
  // alone on the calling thread.
  std::pair<LeafState, LeafState> split(const LeafState& parent, const SplitChoice& choice) const {
    platform::ThreadPool* sides =
        parallel_work::pool_for(problem_.pool, parent.size() * problem_.feature_count());
    const std::size_t middle =
        parent.begin + buffer_.partition(parent.begin, parent.end, problem_.bins,
                                         choice.feature_index, choice.threshold_bin, sides);
    return {make_leaf(parent.begin, middle, parent.value),
            make_leaf(middle, parent.end, parent.value)};
  }
  double impurity(std::span<const LeafState> leaves) const {
    double impurity = -0.0;
    for (const LeafState& leaf : leaves) impurity += leaf.loss;
    return impurity;
  }
  void record(Tree& tree, LeafState&& leaf) const {
    tree.leaf_values.push_back(leaf.value);
    tree.leaf_sample_counts.push_back(leaf.size());
    tree.leaf_variances.push_back(leaf.variance);
  }

 private:
  // The leaf state of rows [begin, end); an empty one keeps its parent's value.
  LeafState make_leaf(std::size_t begin, std::size_t end, double parent_value) const {
    LeafState leaf;
    leaf.begin = begin;
    leaf.end = end;
    leaf.value = parent_value;
    if (begin == end) return leaf;
    const std::span<const double> targets = buffer_.targets(begin, end);
    leaf.sums = TargetSums::of(targets);
    leaf.variance = leaf.sums.variance();
    if (problem_.criterion == Criterion::Mean) {
      leaf.value = leaf.sums.mean();
      leaf.loss = leaf.sums.sse();
    } else {
      std::vector<double> scratch;  // leaves may be made on several threads at once
      leaf.value = median_of(targets, scratch);
      leaf.loss = loss_of(targets, Criterion::Median, scratch);
    }
    return leaf;
  }

  void total_mean_gains(std::span<const std::uint64_t> candidates) {
    totals_.resize(problem_.feature_count());
    for (const std::uint64_t f : candidates) {
      totals_[f].reset(problem_.features[f].slots, -0.0, true);
    }
    const BinSums nothing[2] = {};
    // Adding a leaf's gains costs a few histogram updates' worth per bin (two divisions).
    constexpr std::size_t kBinCost = 4;
    total_level_gains(
        leaves_, candidates, problem_.pool, candidates.size() * problem_.bin_cap * kBinCost,
        histograms_, totals_,
        [&](const LeafState& leaf, Histograms& out, platform::ThreadPool* pool) {
          if (leaf.size() == 0) return;
          count_histograms(problem_.bins, candidates, buffer_.rows(leaf.begin, leaf.end),
                           buffer_.targets(leaf.begin, leaf.end), out, pool);
        },
        [&](const LeafState& leaf, const Histograms& histograms, std::uint64_t f,
            LevelTotals& totals) {
          add_leaf(leaf, problem_.features[f].binary,
                   leaf.size() != 0 ? histograms.feature(f) : std::span<const BinSums>(nothing),
                   totals);
        });
  }

  // A binary feature adds the leaf's false | true gain; a numeric one adds, at each of the
  // leaf's observed bins, the gain of splitting the leaf there.
  void add_leaf(const LeafState& leaf, bool binary, std::span<const BinSums> histogram,
                LevelTotals& totals) const {
    if (binary) {
      if (!counts(histogram[0].count, histogram[1].count)) return;
      totals.add_binary(leaf_gain(leaf, TargetSums::of(histogram[0]).sse(),
                                  TargetSums::of(histogram[1]).sse()));
      return;
    }
    if (leaf.size() < 2) return;
    const auto observed = std::count_if(histogram.begin(), histogram.end(),
                                        [](const BinSums& b) { return b.count != 0; });
    if (observed < 2) return;
    TargetSums left;
    for (std::size_t b = 0; b < histogram.size(); ++b) {
      if (histogram[b].count == 0) continue;
      left.add(histogram[b]);
      const TargetSums right = leaf.sums.minus(left);
      if (!counts(left.count, right.count)) continue;
      totals.bins[b] += leaf_gain(leaf, left.sse(), right.sse());
    }
  }

  double leaf_gain(const LeafState& leaf, double left_loss, double right_loss) const {
    return leaf.loss - (left_loss + right_loss);
  }

  bool counts(std::uint64_t left, std::uint64_t right) const {
    const std::uint64_t m = problem_.options.min_samples_leaf;
    return left >= m && right >= m;
  }

  // One threshold for all leaves, each leaf split from its rows; the best positive sum wins,
  // the higher threshold on ties.
  std::optional<SplitChoice> score_by_shared_threshold(std::uint64_t f) const {
    const std::size_t slots = problem_.features[f].slots;
    const SideLoss loss =
        problem_.criterion == Criterion::Mean ? SideLoss::SumsSse : SideLoss::Median;
    std::vector<std::uint16_t> bins;
    problem_.bins.feature_bins(f, buffer_.rows(0, buffer_.size()), bins);
    std::vector<std::uint8_t> observed(slots, 0);
    for (const std::uint16_t bin : bins) observed[bin] = 1;
    SplitScratch scratch;
    std::optional<SplitChoice> best;
    for (std::size_t t = 0; t < slots; ++t) {
      if (observed[t] == 0) continue;
      const auto threshold = static_cast<std::uint16_t>(t);
      double total = -0.0;
      for (const LeafState& leaf : leaves_) {
        const std::span<const std::uint16_t> leaf_bins =
            std::span<const std::uint16_t>(bins).subspan(leaf.begin, leaf.size());
        const auto left = static_cast<std::uint64_t>(std::count_if(
            leaf_bins.begin(), leaf_bins.end(), [&](std::uint16_t b) { return b <= threshold; }));
        if (!counts(left, leaf.size() - left)) continue;
        const SideLosses split = split_side_losses(buffer_.targets(leaf.begin, leaf.end),
                                                   leaf_bins, threshold, loss, scratch);
        total += leaf_gain(leaf, split.left, split.right);
      }
      if (!(total > 0.0)) continue;
      if (!best || !total_order_greater(best->gain, total)) {
        best = SplitChoice{f, total, threshold};
      }
    }
    return best;
  }

  const Problem& problem_;
  RowBuffer& buffer_;
  HistogramLayout layout_;
  LevelHistograms<> histograms_;        // a batch of leaves', candidates only
  std::vector<LevelTotals> totals_;    // by feature, reused from level to level
  std::span<const LeafState> leaves_;  // the level being scored
};

}  // namespace

ObliviousRegressionTree grow_oblivious_tree(const Problem& problem, RowBuffer& buffer) {
  ObliviousLevels levels(problem, buffer);
  LevelLimits limits = LevelLimits::of(problem.features, buffer.size(), problem.options);
  limits.max_levels = std::min<std::uint64_t>(limits.max_levels, kMaxLevels);
  return grow_levels(levels, limits).tree;
}

}  // namespace arborvane::core::regression_growth
