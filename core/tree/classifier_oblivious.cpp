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

// Per-feature working space for scoring a level. Feature f only touches its own slots, so the
// candidates of a level can be scored in parallel.
class ObliviousScratch {
 public:
  explicit ObliviousScratch(const TreeContext& context)
      : bins_(context.bins_per_feature),
        histograms_(context.feature_count(), context.bins_per_feature, context.class_count),
        primary_(context.feature_count() * context.bins_per_feature, 0.0),
        fallback_(context.feature_count() * context.bins_per_feature, 0.0),
        observed_(context.feature_count() * context.bins_per_feature, 0),
        left_(context.feature_count() * context.class_count, 0),
        class_count_(context.class_count) {}

  NodeHistograms& histograms() { return histograms_; }
  std::span<double> primary_totals(std::uint64_t f) { return slot(primary_, f); }
  std::span<double> fallback_totals(std::uint64_t f) { return slot(fallback_, f); }
  std::span<std::uint8_t> observed_anywhere(std::uint64_t f) { return slot(observed_, f); }
  std::span<std::uint64_t> left_counts(std::uint64_t f) {
    return std::span<std::uint64_t>(left_).subspan(f * class_count_, class_count_);
  }

 private:
  template <class T>
  std::span<T> slot(std::vector<T>& all, std::uint64_t f) {
    return std::span<T>(all).subspan(f * bins_, bins_);
  }

  std::size_t bins_;
  NodeHistograms histograms_;  // one leaf's counts at a time
  std::vector<double> primary_;
  std::vector<double> fallback_;
  std::vector<std::uint8_t> observed_;
  std::vector<std::uint64_t> left_;
  std::size_t class_count_;
};

// What scoring a candidate across the current leaves reads.
struct LevelScoring {
  const TreeContext* context = nullptr;
  // Every leaf's rows at its range of positions (in any order) and their classes.
  std::span<const RowIndex> rows;
  std::span<const ClassIndex> classes;
  std::span<const ObliviousLeaf> leaves;
  std::span<const double> leaf_impurities;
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

std::optional<SplitChoice> score_binary_feature(const LevelScoring& level, std::uint64_t feature,
                                                ObliviousScratch& scratch) {
  const TreeContext& context = *level.context;
  const std::uint64_t min_leaf = context.options.min_samples_leaf;
  NodeHistograms& histograms = scratch.histograms();
  double total = 0.0;
  bool any_counts = false;
  for (std::size_t j = 0; j < level.leaves.size(); ++j) {
    const ObliviousLeaf& leaf = level.leaves[j];
    const std::size_t n = leaf.end - leaf.begin;
    // An empty leaf could only add a gain of exactly 0, which changes no decision.
    if (n == 0) continue;
    histograms.count_feature(feature, context.columns[feature], level.rows.subspan(leaf.begin, n),
                             level.classes.subspan(leaf.begin, n));
    const std::uint64_t n_false = histograms.bin_total(feature, 0);
    const std::uint64_t n_true = histograms.bin_total(feature, 1);
    if (n_false < min_leaf || n_true < min_leaf) continue;
    any_counts = true;
    const BinCount* falses = histograms.bin_counts(feature, 0);
    const BinCount* trues = histograms.bin_counts(feature, 1);
    total += leaf_gain(
        context, level.leaf_impurities[j] * static_cast<double>(n), n_false,
        [falses](std::size_t k) -> std::uint64_t { return falses[k]; }, n_true,
        [trues](std::size_t k) -> std::uint64_t { return trues[k]; });
  }
  if (!any_counts || !(total > 0.0)) return std::nullopt;
  return SplitChoice{feature, total, 0};
}

// Both threshold rules in one pass over each leaf's bins. The primary rule adds a leaf's gain
// at the bins it holds (leaves with two or more observed bins only); the fallback rule adds it
// at every threshold, where a leaf's split stays the one at its highest observed bin below.
std::optional<SplitChoice> score_numeric_feature(const LevelScoring& level, std::uint64_t feature,
                                                 ObliviousScratch& scratch) {
  const TreeContext& context = *level.context;
  const std::uint64_t min_leaf = context.options.min_samples_leaf;
  NodeHistograms& histograms = scratch.histograms();
  const std::span<double> primary = scratch.primary_totals(feature);
  const std::span<double> fallback = scratch.fallback_totals(feature);
  const std::span<std::uint8_t> observed_anywhere = scratch.observed_anywhere(feature);
  const std::span<std::uint64_t> left = scratch.left_counts(feature);
  std::fill(primary.begin(), primary.end(), 0.0);
  std::fill(fallback.begin(), fallback.end(), 0.0);
  std::fill(observed_anywhere.begin(), observed_anywhere.end(), std::uint8_t{0});
  for (std::size_t j = 0; j < level.leaves.size(); ++j) {
    const ObliviousLeaf& leaf = level.leaves[j];
    const std::uint64_t n = leaf.end - leaf.begin;
    if (n == 0) continue;  // adds exactly 0 wherever it counts
    histograms.count_feature(feature, context.columns[feature], level.rows.subspan(leaf.begin, n),
                             level.classes.subspan(leaf.begin, n));
    const std::span<const std::uint16_t> observed = histograms.observed_bins(feature);
    const double leaf_term = level.leaf_impurities[j] * static_cast<double>(n);
    std::fill(left.begin(), left.end(), std::uint64_t{0});
    std::uint64_t n_left = 0;
    bool counts = false;
    double gain = 0.0;
    const auto evaluate = [&] {
      const std::uint64_t n_right = n - n_left;
      counts = n_left >= min_leaf && n_right >= min_leaf;
      if (!counts) return;
      gain = leaf_gain(
          context, leaf_term, n_left, [&](std::size_t k) { return left[k]; }, n_right,
          [&](std::size_t k) { return leaf.counts[k] - left[k]; });
    };
    evaluate();  // thresholds below the leaf's first bin
    std::size_t next = 0;
    for (std::size_t bin = 0; bin < primary.size(); ++bin) {
      if (next < observed.size() && observed[next] == bin) {
        ++next;
        observed_anywhere[bin] = 1;
        const BinCount* bin_counts = histograms.bin_counts(feature, bin);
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
  if (const auto bin = best_level_bin(primary, 0.0, [](std::size_t) { return true; })) {
    return SplitChoice{feature, primary[*bin], *bin};
  }
  if (const auto bin = best_level_bin(fallback, 0.0,
                                      [&](std::size_t b) { return observed_anywhere[b] != 0; })) {
    return SplitChoice{feature, fallback[*bin], *bin};
  }
  return std::nullopt;
}

std::optional<SplitChoice> score_oblivious_split(const LevelScoring& level, std::uint64_t feature,
                                                 ObliviousScratch& scratch) {
  if (level.context->features[feature].binary) return score_binary_feature(level, feature, scratch);
  return score_numeric_feature(level, feature, scratch);
}

class ObliviousLevels {
 public:
  using Leaf = ObliviousLeaf;
  using Tree = ObliviousClassificationTree;

  ObliviousLevels(const TreeContext& context, std::span<RowIndex> rows)
      : context_(context), rows_(rows), scratch_(context), ascending_(rows, context.class_of_row) {}

  std::size_t row_count() const { return rows_.size(); }
  std::uint64_t max_levels() const { return context_.options.max_depth; }
  std::uint64_t min_samples_split() const { return context_.options.min_samples_split; }
  bool samples_features() const { return context_.options.max_features.has_value(); }
  std::uint64_t seed() const { return context_.options.seed; }
  std::vector<std::uint64_t> candidates(std::uint64_t seed) const {
    return candidate_features(context_.feature_count(), context_.options.max_features, seed);
  }
  ObliviousLeaf root() {
    ObliviousLeaf root = make_leaf(
        0, rows_.size(), class_counts(rows_, context_.class_of_row, context_.class_count), 0);
    root_impurity_ = impurity(root);
    return root;
  }
  bool accepts(double gain) const { return gain > 0.0; }
  bool stops_on(std::uint64_t feature, std::uint64_t) const {
    return context_.features[feature].canary;
  }

  std::optional<SplitChoice> choose(std::span<const std::uint64_t> candidates,
                                    std::span<const ObliviousLeaf> leaves) {
    leaf_impurities_.clear();
    for (const ObliviousLeaf& leaf : leaves) leaf_impurities_.push_back(impurity(leaf));
    const std::size_t n_rows = rows_.size();
    const LevelScoring scoring{&context_, ascending_.rows(0, n_rows),
                               ascending_.classes(0, n_rows), leaves, leaf_impurities_};
    return best_candidate(
        context_.pool_for(candidates.size() *
                          (n_rows * TreeContext::kCountCost +
                           leaves.size() * context_.bins_per_feature * context_.class_count *
                               TreeContext::kScoreCost)),
        candidates,
        [&](std::uint64_t f) { return score_oblivious_split(scoring, f, scratch_); });
  }

  std::size_t partition(const ObliviousLeaf& leaf, const SplitChoice& choice) {
    const std::span<RowIndex> slice = rows_.subspan(leaf.begin, leaf.end - leaf.begin);
    const data::BinnedColumnView& column = context_.columns[choice.feature_index];
    const std::size_t n_left =
        slice.empty() ? 0 : partition_rows(slice, column, choice.threshold_bin);
    ascending_.follow_partition(column, choice.threshold_bin, leaf.begin, slice.size(), n_left);
    return n_left;
  }
  // The left part's classes are counted, the right part's are the parent's minus those.
  std::pair<ObliviousLeaf, ObliviousLeaf> children(ObliviousLeaf& parent, std::size_t middle) {
    std::vector<std::uint64_t> left_counts =
        class_counts(rows_.subspan(parent.begin, middle - parent.begin), context_.class_of_row,
                     context_.class_count);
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

  const TreeContext& context_;
  std::span<RowIndex> rows_;
  ObliviousScratch scratch_;
  AscendingRows ascending_;
  std::vector<double> leaf_impurities_;
  double root_impurity_ = 0.0;
};

}  // namespace

ObliviousClassificationTree build_oblivious_tree(const TreeContext& context,
                                                 std::span<RowIndex> rows) {
  ObliviousLevels levels(context, rows);
  return grow_levels(levels);
}

}  // namespace arborvane::core::classification
