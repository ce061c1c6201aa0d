/*
 * Scores the candidate features of one classification tree node from per-bin class-count
 * histograms, and defines the node policy that NodeGrower uses to grow a binary Cart or Randomized
 * tree. ClassificationNodes::count fills a node's histograms. choose packs the node into a
 * NodeScoring and hands each candidate to score_binary_split_choice_from_hist. That function sends
 * binary features to a false-versus-true score, Cart numeric features to a walk over every bin,
 * and Randomized ones to a single drawn threshold. When only a node's own candidates are counted,
 * count must run on a node before choose, because choose reuses the candidate list that count
 * remembered.
 */
#include "core/tree/classifier_binary.hpp"

#include <algorithm>
#include <memory>
#include <numeric>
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
  // Each side's impurity uses the criterion chosen at run time, and split_gain then weights the
  // two sides by their row counts.
  const TreeContext& context = *node.context;
  const double left = impurity_of(context.class_count, n_left, context.criterion, left_at);
  const double right = impurity_of(context.class_count, n_right, context.criterion, right_at);
  return split_gain(node.impurity, left, n_left, right, n_right);
}

// Class counts of the bins up to `threshold` into `left`; returns their row count.
std::uint64_t accumulate_left(const NodeScoring& node, std::uint64_t feature,
                              std::uint16_t threshold, std::span<std::uint64_t> left) {
  // The cells are laid out bin by bin, with `width` class counts per bin. The loop adds bins 0
  // through threshold; for example, width 3 and threshold 2 visit offsets 0, 3 and 6 and stop at
  // 9.
  const std::span<const ClassCount> counts = node.histograms->feature(feature);
  const std::size_t width = left.size();
  std::fill(left.begin(), left.end(), std::uint64_t{0});
  std::uint64_t n_left = 0;
  for (std::size_t at = 0; at < (std::size_t{threshold} + 1) * width; at += width) {
    for (std::size_t k = 0; k < width; ++k) {
      left[k] += counts[at + k];
      n_left += counts[at + k];
    }
  }
  return n_left;
}

// Walks the bins with the criterion and (when 2) the class count fixed at compile time: this
// loop is where a node spends its scoring time. Thresholds are the bins holding rows; a
// feature with fewer than two has none.
template <Criterion C, std::size_t Classes>
std::optional<SplitChoice> walk_cart_bins(const NodeScoring& node, std::uint64_t feature,
                                          std::span<std::uint64_t> left) {
  const std::span<const ClassCount> cells = node.histograms->feature(feature);
  // A Classes of 0 means the class count is only known at run time, so it is taken from the
  // scratch width.
  const std::size_t class_count = Classes != 0 ? Classes : left.size();
  const std::uint64_t min_leaf = node.context->options.min_samples_leaf;
  std::fill(left.begin(), left.end(), std::uint64_t{0});
  std::uint64_t n_left = 0;
  std::size_t observed = 0;
  std::optional<SplitChoice> best;
  // Example with two classes, node counts {4,4}, bins {3,0} {1,1} {0,3}, min_leaf 1 and gini
  // (parent 0.5). Bin 0 gives left {3,0} and right {1,4}, so the gain is 0.5 - 5/8 * 0.32 = 0.3.
  // Bin 1 gives left {4,1} and right {0,3}, also a gain of 0.3. At bin 2 the right side is empty,
  // so the walk breaks with bin 0 as the best.
  for (std::size_t bin = 0; bin * class_count < cells.size(); ++bin) {
    const ClassCount* counts = cells.data() + bin * class_count;
    std::uint64_t n_bin = 0;
    for (std::size_t k = 0; k < class_count; ++k) {
      left[k] += counts[k];
      n_bin += counts[k];
    }
    // Empty bins are never thresholds, so a split always sits at a bin that holds rows.
    if (n_bin == 0) continue;
    ++observed;
    n_left += n_bin;
    const std::uint64_t n_right = node.sample_count - n_left;
    if (n_right < min_leaf) break;  // only shrinks from here on
    // The left side only grows, so a bin that leaves it too small just waits for later bins.
    if (n_left < min_leaf) continue;
    const double left_impurity =
        impurity_for<C>(class_count, n_left, [&](std::size_t k) { return left[k]; });
    const double right_impurity = impurity_for<C>(
        class_count, n_right, [&](std::size_t k) { return node.counts[k] - left[k]; });
    const double gain =
        split_gain(node.impurity, left_impurity, n_left, right_impurity, n_right);
    // A later bin replaces the best only when total_order_greater ranks its gain above the best
    // gain, so equal gains keep the earlier bin.
    if (!best || total_order_greater(gain, best->gain)) {
      best = SplitChoice{feature, gain, static_cast<std::uint16_t>(bin)};
    }
  }
  // A walk that breaks early has passed two observed bins once it holds a best; one that ends
  // has seen them all.
  return observed >= 2 ? best : std::nullopt;
}

std::optional<SplitChoice> score_cart_numeric(const NodeScoring& node, std::uint64_t feature,
                                              std::span<std::uint64_t> left) {
  // Two classes take the instantiation with a constant inner loop bound; any other count uses the
  // run-time width.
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
      // The regression criteria fall through to the failure below.
      break;
  }
  internal_failure("classification impurity only supports gini or entropy");
}

std::optional<SplitChoice> score_randomized_numeric(const NodeScoring& node,
                                                    std::uint64_t feature,
                                                    std::span<std::uint64_t> left) {
  // The threshold is drawn from the bins the node's rows occupy, using the node's rows and a
  // classification-specific salt.
  const std::optional<std::uint16_t> threshold =
      choose_random_threshold(node.context->observed_bins(*node.histograms, feature, node.rows),
                              feature, node.rows, seed_salt::kClassificationThreshold);
  if (!threshold) return std::nullopt;
  const std::uint64_t n_left = accumulate_left(node, feature, *threshold, left);
  const std::uint64_t n_right = node.sample_count - n_left;
  const std::uint64_t min_leaf = node.context->options.min_samples_leaf;
  // Only the one drawn threshold is tried: if either side is smaller than min_samples_leaf, the
  // feature offers no split at all.
  if (n_left < min_leaf || n_right < min_leaf) return std::nullopt;
  const double gain = side_gain(
      node, n_left, [&](std::size_t k) { return left[k]; }, n_right,
      [&](std::size_t k) { return node.counts[k] - left[k]; });
  // The gain is returned even when it is zero or negative; choose rejects such gains afterwards.
  return SplitChoice{feature, gain, *threshold};
}

}  // namespace

std::optional<SplitChoice> score_binary_cart_split_choice_from_counts(const NodeScoring& node,
                                                                      std::uint64_t feature) {
  const std::size_t width = node.context->class_count;
  // A binary feature's histogram has two bins, false first and then true, each holding class_count
  // counts.
  const ClassCount* falses = node.histograms->feature(feature).data();
  const ClassCount* trues = falses + width;
  const std::uint64_t n_false = bin_total(falses, width);
  const std::uint64_t n_true = bin_total(trues, width);
  const std::uint64_t min_leaf = node.context->options.min_samples_leaf;
  if (n_false < min_leaf || n_true < min_leaf) return std::nullopt;
  const double gain = side_gain(
      node, n_false, [&](std::size_t k) -> std::uint64_t { return falses[k]; }, n_true,
      [&](std::size_t k) -> std::uint64_t { return trues[k]; });
  // Threshold 0 sends the false bin left, the same bin that children sums for the left child.
  return SplitChoice{feature, gain, 0};
}

std::optional<SplitChoice> score_binary_split_choice_from_hist(const NodeScoring& node,
                                                               std::uint64_t feature,
                                                               std::span<std::uint64_t> left) {
  const TreeContext& context = *node.context;
  // The binary check comes before the tree type, so Cart and Randomized trees score binary
  // features the same way.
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
  using Histograms = ClassHistograms;
  using State = std::vector<std::uint64_t>;  // the node's class counts

  // candidates_only_ holds when at most half the features are sampled. For example, with 10
  // features a max_features of 5 gives true and 6 gives false. left_scratch_ keeps a separate
  // slice for each feature, so features scored in parallel write to disjoint memory.
  explicit ClassificationNodes(const TreeContext& context)
      : context_(context),
        buffer_(context.class_of_row),
        all_features_(context.feature_count()),
        left_scratch_(context.feature_count() * context.class_count),
        candidates_only_(context.options.max_features.has_value() &&
                         *context.options.max_features * 2 <= context.feature_count()) {
    std::iota(all_features_.begin(), all_features_.end(), std::uint64_t{0});
  }

  // With at most half the features sampled per node (forests), counting each node's own
  // candidates costs less than counting every feature of the smaller child and subtracting
  // it from the parent, so no histogram passes from a node to its children.
  bool counts_candidates_only() const { return candidates_only_; }

  std::size_t row_count() const { return buffer_.size(); }
  std::uint64_t max_depth() const { return context_.options.max_depth; }
  std::uint64_t min_samples_split() const { return context_.options.min_samples_split; }
  bool uses_histograms() const { return true; }

  State root() const {
    return class_counts(buffer_.payload(0, buffer_.size()), context_.class_count);
  }

  bool may_split(const NodeRange& node, const State& counts) const {
    // A node may split exactly when none of the leaf rules from stops_before_scoring apply.
    return !context_.stops_before_scoring(node.size(), node.depth, counts);
  }

  std::unique_ptr<Histograms> new_histograms() const {
    return std::make_unique<Histograms>(context_.new_histograms());
  }
  void count(const NodeRange& node, Histograms& out) {
    const std::span<const std::uint64_t> features =
        candidates_only_ ? remember_candidates(node) : std::span<const std::uint64_t>(all_features_);
    count_histograms(context_.bins, features, buffer_.rows(node.begin, node.end),
                     buffer_.payload(node.begin, node.end), out,
                     context_.pool_for(node.size() * features.size() * TreeContext::kCountCost));
  }
  void subtract(Histograms& parent, const Histograms& child) const {
    // The parent minus one child gives the sibling's histogram; the work estimate covers every bin
    // and class.
    subtract_histograms(parent, child,
                        context_.pool_for(context_.layout.total_bins() * context_.class_count *
                                          TreeContext::kCountCost));
  }

  std::optional<Split> choose(const NodeRange& node, const State& counts,
                              const Histograms* histograms) {
    const std::uint64_t n = node.size();
    const std::span<const RowIndex> rows = buffer_.rows(node.begin, node.end);
    // The node's impurity is computed once here and shared by every candidate's gain.
    const NodeScoring scoring{&context_,
                              histograms,
                              counts,
                              n,
                              impurity_of(context_.class_count, n, context_.criterion,
                                          [&](std::size_t k) { return counts[k]; }),
                              rows};
    if (candidates_only_) {
      // This holds only if count ran on this same node just before choose.
      AV_CHECK(candidates_node_.begin == node.begin && candidates_node_.end == node.end &&
                   candidates_node_.depth == node.depth,
               "a node scores the candidates it counted");
    }
    const std::vector<std::uint64_t> candidates =
        candidates_only_ ? candidates_ : context_.node_candidates(node.depth, rows);
    const std::size_t scoring_work = candidates.size() * context_.bin_cap *
                                     context_.class_count * TreeContext::kScoreCost;
    const std::optional<SplitChoice> best =
        best_candidate(context_.pool_for(scoring_work), candidates, [&](std::uint64_t f) {
          // Each feature gets its own slice of left_scratch_, at offset f times class_count.
          const std::span<std::uint64_t> left =
              std::span<std::uint64_t>(left_scratch_)
                  .subspan(f * context_.class_count, context_.class_count);
          return score_binary_split_choice_from_hist(scoring, f, left);
        });
    // No candidate, a best feature flagged canary, or a gain that is not positive makes the node a
    // leaf. The !(gain > 0.0) form also rejects NaN.
    if (!best || context_.features[best->feature_index].canary || !(best->gain > 0.0)) {
      return std::nullopt;
    }
    const SplitChoice& choice = *best;
    return Split{counts, choice.feature_index, choice.threshold_bin, 0, 0, n, scoring.impurity,
                 choice.gain};
  }

  std::size_t partition(const NodeRange& node, const Split& split) {
    // The rows are reordered so that the left side comes first; the returned count is where the
    // right child begins.
    return buffer_.partition(node.begin, node.end, context_.bins, split.feature_index,
                             split.threshold_bin,
                             context_.pool_for(node.size() * context_.feature_count()));
  }

  // The left child's class counts from the node's histogram of the split feature; the right
  // child's are the rest.
  std::pair<State, State> children(const NodeRange&, const NodeRange&, const State& counts,
                                   const Split& split, const Histograms* histograms) const {
    State left(context_.class_count, 0);
    const std::span<const ClassCount> cells = histograms->feature(split.feature_index);
    // Bins 0 through threshold are summed, the same range the scorers used. For a binary feature
    // this is just the false bin.
    for (std::size_t bin = 0; bin <= split.threshold_bin; ++bin) {
      for (std::size_t k = 0; k < left.size(); ++k) left[k] += cells[bin * left.size() + k];
    }
    State right = counts;
    // The right child's counts are the node's counts minus the left ones, so the two children
    // always add up to the parent.
    for (std::size_t k = 0; k < right.size(); ++k) right[k] -= left[k];
    return {std::move(left), std::move(right)};
  }

  TreeNode leaf(const NodeRange& node, State&& counts) const {
    // Ties go to the lowest class index.
    const std::uint64_t majority = majority_class(counts);
    return classifier_node::Leaf{std::move(counts), majority, node.size()};
  }

 private:
  std::span<const std::uint64_t> remember_candidates(const NodeRange& node) {
    // Overwritten at each count, so this list belongs only to the most recently counted node.
    candidates_ = context_.node_candidates(node.depth, buffer_.rows(node.begin, node.end));
    candidates_node_ = node;
    return candidates_;
  }

  const TreeContext& context_;
  ClassRows buffer_;
  std::vector<std::uint64_t> all_features_;
  std::vector<std::uint64_t> left_scratch_;  // one class-count list per binned feature
  bool candidates_only_ = false;
  std::vector<std::uint64_t> candidates_;  // the last counted node's candidates
  NodeRange candidates_node_;
};

}  // namespace

StandardClassificationTree build_binary_tree(const TreeContext& context,
                                             std::size_t histogram_levels) {
  ClassificationNodes policy(context);
  // One set: every node counts its own candidates when it opens.
  if (policy.counts_candidates_only()) histogram_levels = 1;
  // The grower keeps histograms for histogram_levels levels of nodes; in candidates-only mode this
  // is forced to 1.
  return NodeGrower<ClassificationNodes>(policy, histogram_levels).grow();
}

StandardClassificationTree build_binary_tree(const TreeContext& context) {
  // The default depth depends on the bytes in one full histogram set. For example, 1,000 bins and
  // 3 classes make 3,000 ClassCount cells.
  return build_binary_tree(context,
                           histogram_levels_for(context.layout.total_bins() *
                                                context.class_count * sizeof(ClassCount)));
}

}  // namespace arborvane::core::classification
