// Level-wise growth of oblivious regression trees: one split shared by every leaf of a level.

#include <algorithm>
#include <optional>
#include <vector>

#include "core/tree/learner.hpp"
#include "core/tree/regression_growth.hpp"
#include "core/tree/histogram.hpp"
#include "core/tree/regression_split.hpp"
#include "platform/cancellation.hpp"
#include "platform/check.hpp"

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

// One mean-criterion candidate's gains summed over the leaves of a level, in leaf order.
struct MeanTotals {
  std::vector<double> bins;  // a numeric feature's, by threshold bin
  double binary = -0.0;      // a binary feature's
  bool binary_counted = false;
};

class ObliviousGrower {
 public:
  ObliviousGrower(const Problem& problem, RowBuffer& buffer)
      : problem_(problem), buffer_(buffer), layout_(problem.features), histograms_(layout_) {}

  ObliviousRegressionTree grow() {
    const DecisionTreeOptions& options = problem_.options;
    leaves_.push_back(make_leaf(0, buffer_.size(), 0.0));
    ObliviousRegressionTree tree;
    for (std::uint64_t level = 0; level < options.max_depth && level < kMaxLevels; ++level) {
      platform::check_cancelled();
      const bool splittable = std::any_of(leaves_.begin(), leaves_.end(), [&](const LeafState& l) {
        return l.size() >= options.min_samples_split;
      });
      if (!splittable) break;
      const std::uint64_t sample_seed = options.max_features ? level_seed(level, options.seed) : 0;
      const std::vector<std::uint64_t> candidates =
          candidate_features(problem_.feature_count(), options.max_features, sample_seed);
      const std::optional<SplitChoice> best = best_split(candidates);
      if (!best || !(best->gain > 0.0)) break;
      if (problem_.features[best->feature_index].canary) break;
      tree.levels.push_back(split_leaves(*best));
    }
    for (const LeafState& leaf : leaves_) {
      tree.leaf_values.push_back(leaf.value);
      tree.leaf_sample_counts.push_back(leaf.size());
      tree.leaf_variances.push_back(leaf.variance);
    }
    return tree;
  }

 private:
  // The leaf state of rows [begin, end); an empty one keeps its parent's value.
  LeafState make_leaf(std::size_t begin, std::size_t end, double parent_value) {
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
      leaf.value = median_of(targets, sort_scratch_);
      leaf.loss = loss_of(targets, Criterion::Median, sort_scratch_);
    }
    return leaf;
  }

  // Splits every leaf in place, left part then right part, and describes the level.
  ObliviousLevel split_leaves(const SplitChoice& choice) {
    std::vector<LeafState> next;
    next.reserve(leaves_.size() * 2);
    double impurity = -0.0;
    for (const LeafState& leaf : leaves_) {
      const std::size_t middle =
          leaf.begin + buffer_.partition(leaf.begin, leaf.end, problem_.bins,
                                         choice.feature_index, choice.threshold_bin);
      next.push_back(make_leaf(leaf.begin, middle, leaf.value));
      next.push_back(make_leaf(middle, leaf.end, leaf.value));
      impurity += next[next.size() - 2].loss;
      impurity += next.back().loss;
    }
    leaves_ = std::move(next);
    return ObliviousLevel{.feature_index = choice.feature_index,
                          .sample_count = buffer_.size(),
                          .impurity = impurity,
                          .gain = choice.gain,
                          .threshold_bin = choice.threshold_bin};
  }

  std::optional<SplitChoice> best_split(std::span<const std::uint64_t> candidates) {
    const std::size_t work = candidates.size() * buffer_.size();
    if (problem_.criterion != Criterion::Mean) {
      return best_candidate(problem_.pool_for(work), candidates, [&](std::uint64_t f) {
        return problem_.features[f].binary ? score_median_binary(f)
                                           : score_by_shared_threshold(f);
      });
    }
    total_mean_gains(candidates);
    return best_candidate(problem_.pool_for(work), candidates,
                          [&](std::uint64_t f) { return score_mean(f, totals_[f]); });
  }

  // Every leaf's histograms of the candidates in one pass over its rows, each candidate's gains
  // added leaf by leaf.
  void total_mean_gains(std::span<const std::uint64_t> candidates) {
    totals_.resize(problem_.feature_count());
    for (const std::uint64_t f : candidates) {
      totals_[f].bins.assign(problem_.features[f].slots, 0.0);
      totals_[f].binary = -0.0;
      totals_[f].binary_counted = false;
    }
    const BinSums nothing[2] = {};
    for (const LeafState& leaf : leaves_) {
      if (leaf.size() != 0) {
        count_histograms(problem_.bins, candidates, buffer_.rows(leaf.begin, leaf.end),
                         buffer_.targets(leaf.begin, leaf.end), histograms_, problem_.pool);
      }
      platform::parallel_for(
          problem_.pool_for(candidates.size() * problem_.bin_cap), candidates.size(),
          [&](std::size_t j) {
            const std::uint64_t f = candidates[j];
            add_leaf(leaf, problem_.features[f].binary,
                     leaf.size() != 0 ? histograms_.feature(f) : std::span<const BinSums>(nothing),
                     totals_[f]);
          });
    }
  }

  // A binary feature adds the leaf's false | true gain; a numeric one adds, at each of the
  // leaf's observed bins, the gain of splitting the leaf there.
  void add_leaf(const LeafState& leaf, bool binary, std::span<const BinSums> histogram,
                MeanTotals& totals) const {
    if (binary) {
      if (!counts(histogram[0].count, histogram[1].count)) return;
      totals.binary += leaf_gain(leaf, TargetSums::of(histogram[0]).sse(),
                                 TargetSums::of(histogram[1]).sse());
      totals.binary_counted = true;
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

  // The best positive bin total, the higher bin on ties; a numeric feature without one falls
  // back to a threshold shared by all leaves.
  std::optional<SplitChoice> score_mean(std::uint64_t f, const MeanTotals& totals) const {
    if (problem_.features[f].binary) {
      if (!totals.binary_counted || !(totals.binary > 0.0)) return std::nullopt;
      return SplitChoice{f, totals.binary, 0};
    }
    std::optional<SplitChoice> best;
    for (std::size_t b = 0; b < totals.bins.size(); ++b) {
      if (!(totals.bins[b] > 0.0)) continue;
      if (!best || !total_order_greater(best->gain, totals.bins[b])) {
        best = SplitChoice{f, totals.bins[b], static_cast<std::uint16_t>(b)};
      }
    }
    if (best) return best;
    return score_by_shared_threshold(f);
  }

  double leaf_gain(const LeafState& leaf, double left_loss, double right_loss) const {
    return leaf.loss - (left_loss + right_loss);
  }

  bool counts(std::uint64_t left, std::uint64_t right) const {
    const std::uint64_t m = problem_.options.min_samples_leaf;
    return left >= m && right >= m;
  }

  std::optional<SplitChoice> score_median_binary(std::uint64_t f) const {
    std::vector<std::uint16_t> bins;
    SplitScratch scratch;
    double total = -0.0;
    bool any = false;
    for (const LeafState& leaf : leaves_) {
      const auto rows = buffer_.rows(leaf.begin, leaf.end);
      const auto targets = buffer_.targets(leaf.begin, leaf.end);
      problem_.bins.feature_bins(f, rows, bins);
      const SideLosses split = split_side_losses(targets, bins, 0, SideLoss::Median, scratch);
      if (!counts(split.left_count, split.right_count)) continue;
      total += leaf_gain(leaf, split.left, split.right);
      any = true;
    }
    if (!any || !(total > 0.0)) return std::nullopt;
    return SplitChoice{f, total, 0};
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
  Histograms histograms_;            // the current leaf's, candidates only
  std::vector<MeanTotals> totals_;  // by feature, reused from level to level
  std::vector<LeafState> leaves_;
  std::vector<double> sort_scratch_;
};

}  // namespace

ObliviousRegressionTree grow_oblivious_tree(const Problem& problem, RowBuffer& buffer) {
  return ObliviousGrower(problem, buffer).grow();
}

}  // namespace arborvane::core::regression_growth
