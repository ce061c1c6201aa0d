#include "core/tree/classifier_binary.hpp"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "core/tree/learner.hpp"
#include "core/tree/node_growth.hpp"

namespace arborvane::core::classification {

namespace {

// The gain of splitting the node into the class counts left_at(k) (n_left rows) and
// right_at(k) (n_right rows).
template <class LeftAt, class RightAt>
double side_gain(const NodeScoring& node, std::uint64_t n_left, LeftAt&& left_at,
                 std::uint64_t n_right, RightAt&& right_at) {
  const TreeContext& context = *node.context;
  const double left = impurity_of(context.class_count, n_left, context.criterion, left_at);
  const double right = impurity_of(context.class_count, n_right, context.criterion, right_at);
  return split_gain(node.impurity, left, n_left, right, n_right);
}

// Class counts of the bins up to `threshold` into `left`; returns their row count.
std::uint64_t accumulate_left(const NodeScoring& node, std::uint64_t feature,
                              std::uint16_t threshold, std::span<std::uint64_t> left) {
  const NodeHistograms& histograms = *node.histograms;
  std::fill(left.begin(), left.end(), std::uint64_t{0});
  std::uint64_t n_left = 0;
  for (const std::uint16_t bin : histograms.observed_bins(feature)) {
    if (bin > threshold) break;
    const BinCount* counts = histograms.bin_counts(feature, bin);
    for (std::size_t k = 0; k < left.size(); ++k) {
      left[k] += counts[k];
      n_left += counts[k];
    }
  }
  return n_left;
}

// Walks the observed bins with the criterion and (when 2) the class count fixed at compile
// time: this loop is where a node spends its scoring time.
template <Criterion C, std::size_t Classes>
std::optional<SplitChoice> walk_cart_bins(const NodeScoring& node, std::uint64_t feature,
                                          std::span<std::uint64_t> left) {
  const NodeHistograms& histograms = *node.histograms;
  const std::size_t class_count = Classes != 0 ? Classes : left.size();
  const std::uint64_t min_leaf = node.context->options.min_samples_leaf;
  std::fill(left.begin(), left.end(), std::uint64_t{0});
  std::uint64_t n_left = 0;
  std::optional<SplitChoice> best;
  for (const std::uint16_t bin : histograms.observed_bins(feature)) {
    const BinCount* counts = histograms.bin_counts(feature, bin);
    for (std::size_t k = 0; k < class_count; ++k) {
      left[k] += counts[k];
      n_left += counts[k];
    }
    const std::uint64_t n_right = node.sample_count - n_left;
    if (n_right < min_leaf) break;  // only shrinks from here on
    if (n_left < min_leaf) continue;
    const double left_impurity =
        impurity_for<C>(class_count, n_left, [&](std::size_t k) { return left[k]; });
    const double right_impurity = impurity_for<C>(
        class_count, n_right, [&](std::size_t k) { return node.counts[k] - left[k]; });
    const double gain =
        split_gain(node.impurity, left_impurity, n_left, right_impurity, n_right);
    if (!best || total_order_greater(gain, best->gain)) best = SplitChoice{feature, gain, bin};
  }
  return best;
}

std::optional<SplitChoice> score_cart_numeric(const NodeScoring& node, std::uint64_t feature,
                                              std::span<std::uint64_t> left) {
  if (node.histograms->observed_bins(feature).size() < 2) return std::nullopt;
  const bool two_classes = left.size() == 2;
  switch (node.context->criterion) {
    case Criterion::Gini:
      return two_classes ? walk_cart_bins<Criterion::Gini, 2>(node, feature, left)
                         : walk_cart_bins<Criterion::Gini, 0>(node, feature, left);
    case Criterion::Entropy:
      return two_classes ? walk_cart_bins<Criterion::Entropy, 2>(node, feature, left)
                         : walk_cart_bins<Criterion::Entropy, 0>(node, feature, left);
    case Criterion::Auto:
    case Criterion::Mean:
    case Criterion::Median:
    case Criterion::SecondOrder:
      break;
  }
  internal_failure("classification impurity only supports gini or entropy");
}

std::optional<SplitChoice> score_randomized_numeric(const NodeScoring& node,
                                                    std::uint64_t feature,
                                                    std::span<std::uint64_t> left) {
  const std::optional<std::uint16_t> threshold =
      choose_random_threshold(node.histograms->observed_bins(feature), feature, node.rows,
                              seed_salt::kClassificationThreshold);
  if (!threshold) return std::nullopt;
  const std::uint64_t n_left = accumulate_left(node, feature, *threshold, left);
  const std::uint64_t n_right = node.sample_count - n_left;
  const std::uint64_t min_leaf = node.context->options.min_samples_leaf;
  if (n_left < min_leaf || n_right < min_leaf) return std::nullopt;
  const double gain = side_gain(
      node, n_left, [&](std::size_t k) { return left[k]; }, n_right,
      [&](std::size_t k) { return node.counts[k] - left[k]; });
  return SplitChoice{feature, gain, *threshold};
}

}  // namespace

std::optional<SplitChoice> score_binary_cart_split_choice_from_counts(const NodeScoring& node,
                                                                      std::uint64_t feature) {
  const NodeHistograms& histograms = *node.histograms;
  const std::uint64_t n_false = histograms.bin_total(feature, 0);
  const std::uint64_t n_true = histograms.bin_total(feature, 1);
  const std::uint64_t min_leaf = node.context->options.min_samples_leaf;
  if (n_false < min_leaf || n_true < min_leaf) return std::nullopt;
  const BinCount* falses = histograms.bin_counts(feature, 0);
  const BinCount* trues = histograms.bin_counts(feature, 1);
  const double gain = side_gain(
      node, n_false, [&](std::size_t k) -> std::uint64_t { return falses[k]; }, n_true,
      [&](std::size_t k) -> std::uint64_t { return trues[k]; });
  return SplitChoice{feature, gain, 0};
}

std::optional<SplitChoice> score_binary_split_choice_from_hist(const NodeScoring& node,
                                                               std::uint64_t feature,
                                                               std::span<std::uint64_t> left) {
  const TreeContext& context = *node.context;
  if (context.features[feature].binary) {
    return score_binary_cart_split_choice_from_counts(node, feature);
  }
  switch (context.tree_type) {
    case TreeType::Cart:
      return score_cart_numeric(node, feature, left);
    case TreeType::Randomized:
      return score_randomized_numeric(node, feature, left);
    case TreeType::Id3:
    case TreeType::C45:
    case TreeType::Oblivious:
      break;
  }
  internal_failure("binary builder only supports cart/randomized");
}

namespace {

// Class counts travel as node states; histograms count classes per bin, so counted and
// subtracted ones are the same integers and neither the histogram memory bound nor counting
// only a node's candidates ever changes a tree.
class ClassificationNodes {
 public:
  using Tree = StandardClassificationTree;
  using Split = classifier_node::BinarySplit;
  using Histograms = NodeHistograms;
  using State = std::vector<std::uint64_t>;  // the node's class counts

  ClassificationNodes(const TreeContext& context, std::span<RowIndex> rows)
      : context_(context),
        rows_(rows),
        ascending_(rows, context.class_of_row),
        left_scratch_(context.feature_count() * context.class_count),
        candidates_only_(context.options.max_features.has_value() &&
                         *context.options.max_features * 2 <= context.feature_count()) {}

  // With at most half the features sampled per node (forests), counting each node's own
  // candidates costs less than counting every feature of the smaller child and subtracting
  // it from the parent, so no histogram passes from a node to its children.
  bool counts_candidates_only() const { return candidates_only_; }

  std::size_t row_count() const { return rows_.size(); }
  std::uint64_t max_depth() const { return context_.options.max_depth; }
  std::uint64_t min_samples_split() const { return context_.options.min_samples_split; }
  bool uses_histograms() const { return true; }

  State root() const { return class_counts(rows_, context_.class_of_row, context_.class_count); }

  bool may_split(const NodeRange& node, const State& counts) const {
    return !context_.stops_before_scoring(node.size(), node.depth, counts);
  }

  std::unique_ptr<Histograms> new_histograms() const {
    return std::make_unique<NodeHistograms>(context_.feature_count(), context_.bins_per_feature,
                                            context_.class_count);
  }
  void count(const NodeRange& node, Histograms& out) {
    const std::size_t n = node.size();
    if (!candidates_only_) {
      const std::size_t work = n * context_.feature_count() * TreeContext::kCountCost;
      build_classification_node_histograms(context_.columns, ascending_.rows(node.begin, n),
                                           ascending_.classes(node.begin, n), out,
                                           context_.pool_for(work));
      return;
    }
    candidates_ = context_.node_candidates(node.depth, slice(node));
    candidates_node_ = node;
    const std::size_t work = n * candidates_.size() * TreeContext::kCountCost;
    build_classification_node_histograms(candidates_, context_.columns,
                                         ascending_.rows(node.begin, n),
                                         ascending_.classes(node.begin, n), out,
                                         context_.pool_for(work));
  }
  void subtract(Histograms& parent, const Histograms& child) const {
    subtract_classification_histograms(
        parent, child,
        context_.pool_for(context_.feature_count() * context_.bins_per_feature *
                          context_.class_count * TreeContext::kCountCost));
  }

  std::optional<Split> choose(const NodeRange& node, const State& counts,
                              const Histograms* histograms) {
    const std::uint64_t n = node.size();
    const std::span<RowIndex> rows = slice(node);
    const NodeScoring scoring{&context_,
                              histograms,
                              counts,
                              n,
                              impurity_of(context_.class_count, n, context_.criterion,
                                          [&](std::size_t k) { return counts[k]; }),
                              rows};
    if (candidates_only_) {
      AV_CHECK(candidates_node_.begin == node.begin && candidates_node_.end == node.end &&
                   candidates_node_.depth == node.depth,
               "a node scores the candidates it counted");
    }
    const std::vector<std::uint64_t> candidates =
        candidates_only_ ? candidates_ : context_.node_candidates(node.depth, rows);
    const std::size_t scoring_work = candidates.size() * context_.bins_per_feature *
                                     context_.class_count * TreeContext::kScoreCost;
    const std::optional<SplitChoice> best =
        best_candidate(context_.pool_for(scoring_work), candidates, [&](std::uint64_t f) {
          const std::span<std::uint64_t> left =
              std::span<std::uint64_t>(left_scratch_)
                  .subspan(f * context_.class_count, context_.class_count);
          return score_binary_split_choice_from_hist(scoring, f, left);
        });
    if (!best || context_.features[best->feature_index].canary || !(best->gain > 0.0)) {
      return std::nullopt;
    }
    const SplitChoice& choice = *best;
    return Split{counts, choice.feature_index, choice.threshold_bin, 0, 0, n, scoring.impurity,
                 choice.gain};
  }

  // The row buffer splits by the partition rule and the ascending copy follows it.
  std::size_t partition(const NodeRange& node, const Split& split) {
    const std::span<RowIndex> rows = slice(node);
    const data::BinnedColumnView& column = context_.columns[split.feature_index];
    const std::size_t n_left = partition_rows(rows, column, split.threshold_bin);
    ascending_.follow_partition(column, split.threshold_bin, node.begin, rows.size(), n_left);
    return n_left;
  }

  // The left child's class counts from the node's histogram of the split feature; the right
  // child's are the rest.
  std::pair<State, State> children(const NodeRange&, const NodeRange&, const State& counts,
                                   const Split& split, const Histograms* histograms) const {
    State left(context_.class_count, 0);
    for (const std::uint16_t bin : histograms->observed_bins(split.feature_index)) {
      if (bin > split.threshold_bin) break;
      const BinCount* bin_counts = histograms->bin_counts(split.feature_index, bin);
      for (std::size_t k = 0; k < left.size(); ++k) left[k] += bin_counts[k];
    }
    State right = counts;
    for (std::size_t k = 0; k < right.size(); ++k) right[k] -= left[k];
    return {std::move(left), std::move(right)};
  }

  TreeNode leaf(const NodeRange& node, State&& counts) const {
    const std::uint64_t majority = majority_class(counts);
    return classifier_node::Leaf{std::move(counts), majority, node.size()};
  }

 private:
  std::span<RowIndex> slice(const NodeRange& node) const {
    return rows_.subspan(node.begin, node.size());
  }

  const TreeContext& context_;
  std::span<RowIndex> rows_;
  AscendingRows ascending_;
  std::vector<std::uint64_t> left_scratch_;  // one class-count list per binned feature
  bool candidates_only_ = false;
  std::vector<std::uint64_t> candidates_;  // the last counted node's candidates
  NodeRange candidates_node_;
};

}  // namespace

StandardClassificationTree build_binary_tree(const TreeContext& context, std::span<RowIndex> rows,
                                             std::size_t histogram_levels) {
  ClassificationNodes policy(context, rows);
  // One set: every node counts its own candidates when it opens.
  if (policy.counts_candidates_only()) histogram_levels = 1;
  return NodeGrower<ClassificationNodes>(policy, histogram_levels).grow();
}

StandardClassificationTree build_binary_tree(const TreeContext& context,
                                             std::span<RowIndex> rows) {
  return build_binary_tree(
      context, rows,
      histogram_levels_for(context.feature_count() * context.bins_per_feature *
                           context.class_count * sizeof(BinCount)));
}

}  // namespace arborvane::core::classification
