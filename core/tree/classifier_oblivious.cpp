#include "core/tree/classifier_oblivious.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/tree/classification_histogram.hpp"
#include "core/tree/learner.hpp"
#include "core/tree/oblivious_growth.hpp"

namespace arborvane::core::classification {

namespace {

// A current leaf during growth: a range of the row buffer and its classes.
struct ObliviousLeaf {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::vector<std::uint64_t> counts;
  std::uint64_t class_index = 0;
};

// impurity(leaf) * n_leaf - (impurity(L) * n_L + impurity(R) * n_R): raw row counts as weights,
// so leaves of any size add up on one scale.
template <class LeftAt, class RightAt>
double leaf_gain(const TreeContext& context, double leaf_term, std::uint64_t n_left,
                 LeftAt&& left_at, std::uint64_t n_right, RightAt&& right_at) {
  const double left = impurity_of(context.class_count, n_left, context.criterion, left_at);
  const double right = impurity_of(context.class_count, n_right, context.criterion, right_at);
  return leaf_term - (left * static_cast<double>(n_left) + right * static_cast<double>(n_right));
}

// Classes are counted per feature from the table's columns, over the rows in ascending order.
// A candidate touches only its own slots of the working space, so the candidates of a level
// are scored in parallel.
class ObliviousLevels {
 public:
  using Leaf = ObliviousLeaf;
  using Tree = ObliviousClassificationTree;

  ObliviousLevels(const TreeContext& context, std::span<RowIndex> rows)
      : context_(context),
        rows_(rows),
        ascending_(rows, context.class_of_row),
        histograms_(context.feature_count(), context.bins_per_feature, context.class_count),
        primary_(context.feature_count()),
        fallback_(context.feature_count()),
        left_(context.feature_count() * context.class_count, 0) {}

  ObliviousLeaf root() {
    ObliviousLeaf root = make_leaf(
        0, rows_.size(), class_counts(rows_, context_.class_of_row, context_.class_count), 0);
    root_impurity_ = impurity(root);
    return root;
  }

  std::optional<SplitChoice> choose(std::span<const std::uint64_t> candidates,
                                    std::span<const ObliviousLeaf> leaves) {
    leaves_ = leaves;
    leaf_impurities_.clear();
    for (const ObliviousLeaf& leaf : leaves) leaf_impurities_.push_back(impurity(leaf));
    return best_candidate(
        context_.pool_for(candidates.size() *
                          (rows_.size() * TreeContext::kCountCost +
                           leaves.size() * context_.bins_per_feature * context_.class_count *
                               TreeContext::kScoreCost)),
        candidates, [&](std::uint64_t f) {
          return context_.features[f].binary ? score_binary(f) : score_numeric(f);
        });
  }

  // The left part's classes are counted, the right part's are the parent's minus those.
  std::pair<ObliviousLeaf, ObliviousLeaf> split(ObliviousLeaf& parent, const SplitChoice& choice) {
    const std::span<RowIndex> slice = rows_.subspan(parent.begin, parent.end - parent.begin);
    const data::BinnedColumnView& column = context_.columns[choice.feature_index];
    const std::size_t n_left =
        slice.empty() ? 0 : partition_rows(slice, column, choice.threshold_bin);
    ascending_.follow_partition(column, choice.threshold_bin, parent.begin, slice.size(), n_left);
    const std::size_t middle = parent.begin + n_left;
    std::vector<std::uint64_t> left_counts =
        class_counts(slice.first(n_left), context_.class_of_row, context_.class_count);
    std::vector<std::uint64_t> right_counts = std::move(parent.counts);
    for (std::size_t k = 0; k < right_counts.size(); ++k) right_counts[k] -= left_counts[k];
    return {make_leaf(parent.begin, middle, std::move(left_counts), parent.class_index),
            make_leaf(middle, parent.end, std::move(right_counts), parent.class_index)};
  }
  double impurity(std::span<const ObliviousLeaf>) const { return root_impurity_; }
  void record(Tree& tree, ObliviousLeaf&& leaf) const {
    tree.leaf_sample_counts.push_back(leaf.end - leaf.begin);
    tree.leaf_class_indices.push_back(leaf.class_index);
    tree.leaf_class_counts.push_back(std::move(leaf.counts));
  }

 private:
  // An empty leaf keeps its parent's class.
  static ObliviousLeaf make_leaf(std::size_t begin, std::size_t end,
                                 std::vector<std::uint64_t> counts, std::uint64_t parent_class) {
    const std::uint64_t class_index = end > begin ? majority_class(counts) : parent_class;
    return ObliviousLeaf{begin, end, std::move(counts), class_index};
  }
  double impurity(const ObliviousLeaf& leaf) const {
    return impurity_of(context_.class_count, leaf.end - leaf.begin, context_.criterion,
                       [&](std::size_t k) { return leaf.counts[k]; });
  }

  // Leaf j's class counts of `feature`, by bin; false for an empty leaf, which could only add
  // a gain of exactly 0 wherever it counts.
  bool count_leaf(std::uint64_t feature, std::size_t j) {
    const ObliviousLeaf& leaf = leaves_[j];
    const std::size_t n = leaf.end - leaf.begin;
    if (n == 0) return false;
    histograms_.count_feature(feature, context_.columns[feature], ascending_.rows(leaf.begin, n),
                              ascending_.classes(leaf.begin, n));
    return true;
  }

  std::optional<SplitChoice> score_binary(std::uint64_t feature) {
    const std::uint64_t min_leaf = context_.options.min_samples_leaf;
    LevelTotals& totals = primary_[feature];
    totals.reset(0, 0.0, true);
    for (std::size_t j = 0; j < leaves_.size(); ++j) {
      if (!count_leaf(feature, j)) continue;
      const std::uint64_t n_false = histograms_.bin_total(feature, 0);
      const std::uint64_t n_true = histograms_.bin_total(feature, 1);
      if (n_false < min_leaf || n_true < min_leaf) continue;
      const BinCount* falses = histograms_.bin_counts(feature, 0);
      const BinCount* trues = histograms_.bin_counts(feature, 1);
      const auto n = static_cast<double>(leaves_[j].end - leaves_[j].begin);
      totals.add_binary(leaf_gain(
          context_, leaf_impurities_[j] * n, n_false,
          [falses](std::size_t k) -> std::uint64_t { return falses[k]; }, n_true,
          [trues](std::size_t k) -> std::uint64_t { return trues[k]; }));
    }
    return totals.best(feature, true, 0.0);
  }

  // Both threshold rules in one pass over each leaf's bins. The primary rule adds a leaf's gain
  // at the bins it holds (leaves with two or more observed bins only); the fallback rule adds it
  // at every threshold, where a leaf's split stays the one at its highest observed bin below,
  // and offers only bins some leaf holds.
  std::optional<SplitChoice> score_numeric(std::uint64_t feature) {
    const std::uint64_t min_leaf = context_.options.min_samples_leaf;
    primary_[feature].reset(context_.bins_per_feature, 0.0, true);
    fallback_[feature].reset(context_.bins_per_feature, 0.0, false);
    const std::span<double> primary = primary_[feature].bins;
    const std::span<double> fallback = fallback_[feature].bins;
    const std::span<std::uint8_t> observed_anywhere = fallback_[feature].eligible;
    const std::span<std::uint64_t> left =
        std::span<std::uint64_t>(left_).subspan(feature * context_.class_count,
                                                context_.class_count);
    for (std::size_t j = 0; j < leaves_.size(); ++j) {
      if (!count_leaf(feature, j)) continue;
      const ObliviousLeaf& leaf = leaves_[j];
      const std::uint64_t n = leaf.end - leaf.begin;
      const std::span<const std::uint16_t> observed = histograms_.observed_bins(feature);
      const double leaf_term = leaf_impurities_[j] * static_cast<double>(n);
      std::fill(left.begin(), left.end(), std::uint64_t{0});
      std::uint64_t n_left = 0;
      bool counts = false;
      double gain = 0.0;
      const auto evaluate = [&] {
        const std::uint64_t n_right = n - n_left;
        counts = n_left >= min_leaf && n_right >= min_leaf;
        if (!counts) return;
        gain = leaf_gain(
            context_, leaf_term, n_left, [&](std::size_t k) { return left[k]; }, n_right,
            [&](std::size_t k) { return leaf.counts[k] - left[k]; });
      };
      evaluate();  // thresholds below the leaf's first bin
      std::size_t next = 0;
      for (std::size_t bin = 0; bin < fallback.size(); ++bin) {
        if (next < observed.size() && observed[next] == bin) {
          ++next;
          observed_anywhere[bin] = 1;
          const BinCount* bin_counts = histograms_.bin_counts(feature, bin);
          for (std::size_t k = 0; k < left.size(); ++k) {
            left[k] += bin_counts[k];
            n_left += bin_counts[k];
          }
          evaluate();
          if (counts && observed.size() >= 2) primary[bin] += gain;
        }
        if (counts) fallback[bin] += gain;
      }
    }
    if (auto best = primary_[feature].best(feature, false, 0.0)) return best;
    return fallback_[feature].best(feature, false, 0.0);
  }

  const TreeContext& context_;
  std::span<RowIndex> rows_;
  AscendingRows ascending_;
  NodeHistograms histograms_;  // one leaf's counts at a time
  std::vector<LevelTotals> primary_;   // by feature
  std::vector<LevelTotals> fallback_;  // by feature
  std::vector<std::uint64_t> left_;    // class counts left of a threshold, by feature
  std::span<const ObliviousLeaf> leaves_;  // the level being scored
  std::vector<double> leaf_impurities_;
  double root_impurity_ = 0.0;
};

}  // namespace

ObliviousClassificationTree build_oblivious_tree(const TreeContext& context,
                                                 std::span<RowIndex> rows) {
  ObliviousLevels levels(context, rows);
  return grow_levels(levels, LevelLimits::of(context.features, rows.size(), context.options))
      .tree;
}

}  // namespace arborvane::core::classification
