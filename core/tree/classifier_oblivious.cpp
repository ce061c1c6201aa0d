#include "core/tree/classifier_oblivious.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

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

// Each leaf counts the level's candidates in one pass over its rows; then each candidate adds
// the leaf's gains to its own totals (candidates in parallel, leaves in order).
class ObliviousLevels {
 public:
  using Leaf = ObliviousLeaf;
  using Tree = ObliviousClassificationTree;

  explicit ObliviousLevels(const TreeContext& context)
      : context_(context),
        buffer_(context.class_of_row),
        histograms_(context.layout, context.class_count),
        primary_(context.feature_count()),
        fallback_(context.feature_count()),
        left_(context.feature_count() * context.class_count, 0) {}

  ObliviousLeaf root() {
    ObliviousLeaf root = make_leaf(
        0, buffer_.size(), class_counts(buffer_.payload(0, buffer_.size()), context_.class_count),
        0);
    root_impurity_ = impurity(root);
    return root;
  }

  std::optional<SplitChoice> choose(std::span<const std::uint64_t> candidates,
                                    std::span<const ObliviousLeaf> leaves) {
    leaves_ = leaves;
    leaf_impurities_.clear();
    for (const ObliviousLeaf& leaf : leaves) leaf_impurities_.push_back(impurity(leaf));
    for (const std::uint64_t f : candidates) {
      const std::size_t slots = context_.features[f].slots;
      primary_[f].reset(context_.features[f].binary ? 0 : slots, 0.0, true);
      fallback_[f].reset(context_.features[f].binary ? 0 : slots, 0.0, false);
    }
    total_level_gains(
        leaves, candidates, context_.pool,
        candidates.size() * context_.bin_cap * context_.class_count * TreeContext::kScoreCost,
        histograms_, primary_,
        [&](const ObliviousLeaf& leaf, ClassHistograms& out, platform::ThreadPool* pool) {
          if (leaf.end == leaf.begin) return;
          count_histograms(context_.bins, candidates, buffer_.rows(leaf.begin, leaf.end),
                           buffer_.payload(leaf.begin, leaf.end), out,
                           pool != nullptr
                               ? context_.pool_for((leaf.end - leaf.begin) * candidates.size() *
                                                   TreeContext::kCountCost)
                               : nullptr);
        },
        [&](const ObliviousLeaf& leaf, const ClassHistograms& counted, std::uint64_t f,
            LevelTotals&) {
          // An empty leaf could only add a gain of exactly 0 wherever it counts.
          if (leaf.end == leaf.begin) return;
          const std::size_t j = static_cast<std::size_t>(&leaf - leaves_.data());
          if (context_.features[f].binary) {
            add_binary(j, f, counted);
          } else {
            add_numeric(j, f, counted);
          }
        });
    return best_candidate(nullptr, candidates, [&](std::uint64_t f) -> std::optional<SplitChoice> {
      if (context_.features[f].binary) return primary_[f].best(f, true, 0.0);
      if (auto best = primary_[f].best(f, false, 0.0)) return best;
      return fallback_[f].best(f, false, 0.0);
    });
  }

  // The left part's classes are counted, the right part's are the parent's minus those.
  std::pair<ObliviousLeaf, ObliviousLeaf> split(ObliviousLeaf& parent, const SplitChoice& choice) {
    const std::size_t middle =
        parent.begin + buffer_.partition(parent.begin, parent.end, context_.bins,
                                         choice.feature_index, choice.threshold_bin);
    std::vector<std::uint64_t> left_counts =
        class_counts(buffer_.payload(parent.begin, middle), context_.class_count);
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

  // Leaf j's false | true gain, when both sides hold min_samples_leaf rows.
  void add_binary(std::size_t j, std::uint64_t feature, const ClassHistograms& counted) {
    const std::size_t width = context_.class_count;
    const ClassCount* falses = counted.feature(feature).data();
    const ClassCount* trues = falses + width;
    const std::uint64_t n_false = bin_total(falses, width);
    const std::uint64_t n_true = bin_total(trues, width);
    const std::uint64_t min_leaf = context_.options.min_samples_leaf;
    if (n_false < min_leaf || n_true < min_leaf) return;
    const auto n = static_cast<double>(leaves_[j].end - leaves_[j].begin);
    primary_[feature].add_binary(leaf_gain(
        context_, leaf_impurities_[j] * n, n_false,
        [falses](std::size_t k) -> std::uint64_t { return falses[k]; }, n_true,
        [trues](std::size_t k) -> std::uint64_t { return trues[k]; }));
  }

  // Both threshold rules in one pass over leaf j's bins. The primary rule adds the leaf's gain
  // at the bins it holds (leaves with two or more observed bins only); the fallback rule adds it
  // at every threshold, where the leaf's split stays the one at its highest observed bin below,
  // and offers only bins some leaf holds.
  void add_numeric(std::size_t j, std::uint64_t feature, const ClassHistograms& counted) {
    const std::uint64_t min_leaf = context_.options.min_samples_leaf;
    const std::span<double> primary = primary_[feature].bins;
    const std::span<double> fallback = fallback_[feature].bins;
    const std::span<std::uint8_t> observed_anywhere = fallback_[feature].eligible;
    const std::size_t width = context_.class_count;
    const std::span<std::uint64_t> left =
        std::span<std::uint64_t>(left_).subspan(feature * width, width);
    const std::span<const ClassCount> cells = counted.feature(feature);
    const ObliviousLeaf& leaf = leaves_[j];
    const std::uint64_t n = leaf.end - leaf.begin;
    const double leaf_term = leaf_impurities_[j] * static_cast<double>(n);
    std::fill(left.begin(), left.end(), std::uint64_t{0});
    std::uint64_t n_left = 0;
    bool counts = false;
    bool several_bins = false;  // known at the first observed bin: it holds fewer than n rows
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
    for (std::size_t bin = 0; bin < fallback.size(); ++bin) {
      const ClassCount* bin_counts = cells.data() + bin * width;
      const std::uint64_t n_bin = bin_total(bin_counts, width);
      if (n_bin != 0) {
        if (n_left == 0) several_bins = n_bin < n;
        observed_anywhere[bin] = 1;
        for (std::size_t k = 0; k < width; ++k) left[k] += bin_counts[k];
        n_left += n_bin;
        evaluate();
        if (counts && several_bins) primary[bin] += gain;
      }
      if (counts) fallback[bin] += gain;
    }
  }

  const TreeContext& context_;
  ClassRows buffer_;
  LevelHistograms<ClassHistograms> histograms_;  // a batch of leaves' counts of the candidates
  std::vector<LevelTotals> primary_;   // by feature
  std::vector<LevelTotals> fallback_;  // by feature
  std::vector<std::uint64_t> left_;    // class counts left of a threshold, by feature
  std::span<const ObliviousLeaf> leaves_;  // the level being scored
  std::vector<double> leaf_impurities_;
  double root_impurity_ = 0.0;
};

}  // namespace

ObliviousClassificationTree build_oblivious_tree(const TreeContext& context) {
  ObliviousLevels levels(context);
  return grow_levels(levels, LevelLimits::of(context.features, context.class_of_row.size(),
                                             context.options))
      .tree;
}

}  // namespace arborvane::core::classification
