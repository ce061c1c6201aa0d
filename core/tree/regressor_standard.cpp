// Node-by-node growth of Cart and Randomized regression trees.

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/tree/learner.hpp"
#include "core/tree/node_growth.hpp"
#include "core/tree/parallel_work.hpp"
#include "core/tree/regression_growth.hpp"
#include "core/tree/regression_split.hpp"
#include "platform/check.hpp"

namespace arborvane::core::regression_growth {

namespace {

// Mean and median regression: targets travel with the rows; a node's sums are its targets'.
class RegressionNodes {
 public:
  using Tree = StandardRegressionTree;
  using Split = regression_node::BinarySplit;
  using Histograms = core::Histograms;
  // State is rebuilt for each node from its own targets. constant marks a node whose targets all
  // compare equal, so may_split turns it into a leaf.
  struct State {
    TargetSums sums;
    bool constant = false;
  };

  RegressionNodes(const Problem& problem, RowBuffer& buffer, const HistogramLayout& layout)
      : problem_(problem), buffer_(buffer), layout_(layout) {}

  std::size_t row_count() const { return buffer_.size(); }
  std::uint64_t max_depth() const { return problem_.options.max_depth; }
  std::uint64_t min_samples_split() const { return problem_.options.min_samples_split; }
  // Only Mean scores from histograms. Median scores from each node's rows, so count and subtract
  // serve Mean alone.
  bool uses_histograms() const { return problem_.criterion == Criterion::Mean; }
  platform::ThreadPool* subtree_pool() const { return problem_.pool; }

  // The root spans the whole buffer at depth 0.
  State root() const { return state_of({0, buffer_.size(), 0}); }

  // A node becomes a leaf when it is empty, at max_depth, smaller than min_samples_split, or has a
  // single repeated target.
  bool may_split(const NodeRange& node, const State& state) const {
    return node.size() != 0 && node.depth < max_depth() && node.size() >= min_samples_split() &&
           !state.constant;
  }

  std::unique_ptr<Histograms> new_histograms() const {
    return std::make_unique<Histograms>(layout_);
  }
  // Every feature is counted, not just the node's candidates, over the node's rows and targets.
  void count(const NodeRange& node, Histograms& out) const {
    count_histograms(problem_.bins, problem_.all_features, buffer_.rows(node.begin, node.end),
                     buffer_.targets(node.begin, node.end), out, problem_.pool);
  }
  // Leaves parent holding parent minus child, bin by bin.
  void subtract(Histograms& parent, const Histograms& child) const {
    subtract_histograms(parent, child, problem_.pool);
  }

  std::optional<Split> choose(const NodeRange& range, const State& state,
                              const Histograms* histograms) {
    const std::span<const RowIndex> rows = buffer_.rows(range.begin, range.end);
    const std::span<const double> targets = buffer_.targets(range.begin, range.end);
    const DecisionTreeOptions& options = problem_.options;
    const bool mean = uses_histograms();
    RegressionNodeScore node{.rows = rows,
                             .targets = targets,
                             .sums = state.sums,
                             .loss = 0.0,
                             .min_samples_leaf = options.min_samples_leaf};
    // Median scoring compares side losses against the node's own absolute-deviation loss; Mean
    // keeps 0.0, since its scoring works from the sums.
    if (!mean) node.loss = loss_of(targets, Criterion::Median, sort_scratch_);

    // The sample seed folds every row, so it is only worth computing when it is used.
    const std::uint64_t sample_seed =
        options.max_features
            ? node_seed(range.depth, options.seed, seed_salt::kRegressionNode, rows)
            : 0;
    // With max_features unset, the seed is 0 and goes unused.
    const std::vector<std::uint64_t> candidates =
        candidate_features(problem_.feature_count(), options.max_features, sample_seed);
    const std::optional<SplitChoice> best =
        mean ? best_mean_split(candidates, *histograms, node) : best_median_split(candidates, node);
    // No split is made when nothing scored, when the winner is a canary feature, or when the gain
    // is not strictly positive; a NaN gain also fails this test.
    if (!best || problem_.features[best->feature_index].canary || !(best->gain > 0.0)) {
      return std::nullopt;
    }
    // For Mean, the recorded impurity is the two-pass loss, computed only after a split is
    // accepted, rather than the sums-based sse used while scoring.
    const double impurity = mean ? loss_of(targets, Criterion::Mean, sort_scratch_) : node.loss;
    return Split{.feature_index = best->feature_index,
                 .threshold_bin = best->threshold_bin,
                 .sample_count = rows.size(),
                 .impurity = impurity,
                 .gain = best->gain,
                 .variance = *state.sums.variance()};
  }

  // Returns the partition result; pool_for receives rows × features as its work estimate.
  std::size_t partition(const NodeRange& node, const Split& split) {
    return buffer_.partition(
        node.begin, node.end, problem_.bins, split.feature_index, split.threshold_bin,
        parallel_work::pool_for(problem_.pool, node.size() * problem_.feature_count()));
  }

  // Each child's state is recomputed from its own range; the parent state, the split and the
  // histograms are not consulted.
  std::pair<State, State> children(const NodeRange& left, const NodeRange& right, const State&,
                                   const Split&, const Histograms*) const {
    return {state_of(left), state_of(right)};
  }

  RegressionNode leaf(const NodeRange& node, State&& state) {
    const std::span<const double> targets = buffer_.targets(node.begin, node.end);
    double value = 0.0;
    // An empty leaf keeps value 0.0, and its variance stays absent because the sums hold no rows.
    if (!targets.empty()) {
      value = uses_histograms() ? state.sums.mean() : median_of(targets, sort_scratch_);
    }
    return regression_node::Leaf{
        .value = value, .sample_count = targets.size(), .variance = state.sums.variance()};
  }

 private:
  State state_of(const NodeRange& node) const {
    const std::span<const double> targets = buffer_.targets(node.begin, node.end);
    // An empty range counts as constant, since all_of over nothing is true; targets[0] is read
    // only when an element exists.
    const bool constant = std::all_of(targets.begin(), targets.end(),
                                      [&](double y) { return y == targets[0]; });
    return State{TargetSums::of(targets), constant};
  }

  std::optional<SplitChoice> best_mean_split(std::span<const std::uint64_t> candidates,
                                                       const Histograms& histograms,
                                                       const RegressionNodeScore& node) const {
    // Scoring a bin costs a few histogram updates' worth (two divisions); a drawn threshold
    // first folds every row of the node.
    constexpr std::size_t kBinCost = 4;
    const bool drawn = problem_.algorithm == TreeType::Randomized;
    // A drawn threshold adds a pass over the node's rows per candidate. For example, 3 candidates,
    // bin_cap 256 and 1000 rows give 3 × (1024 + 1000) = 6072.
    const std::size_t work =
        candidates.size() * (problem_.bin_cap * kBinCost + (drawn ? node.rows.size() : 0));
    return best_candidate(problem_.pool_for(work), candidates, [&](std::uint64_t f) {
      return score_mean_split(histograms.feature(f), problem_.features[f].binary, f,
                              problem_.algorithm, node);
    });
  }

  std::optional<SplitChoice> best_median_split(std::span<const std::uint64_t> candidates,
                                                         const RegressionNodeScore& node) const {
    const std::size_t work = candidates.size() * node.rows.size();
    return best_candidate(problem_.pool_for(work), candidates, [&](std::uint64_t f) {
      // bins and scratch are local to each call because candidates may be scored on several
      // threads; bins[i] is the bin of node.rows[i].
      std::vector<std::uint16_t> bins;
      problem_.bins.feature_bins(f, node.rows, bins);
      SplitScratch scratch;
      return score_median_split(bins, problem_.features[f].slots, problem_.features[f].binary, f,
                                problem_.algorithm, node, scratch);
    });
  }

  const Problem& problem_;
  RowBuffer& buffer_;
  const HistogramLayout& layout_;
  // Reused by choose and leaf for median work; the per-feature lambdas use their own storage
  // instead.
  std::vector<double> sort_scratch_;
};

}  // namespace

StandardRegressionTree grow_standard_tree(const Problem& problem, RowBuffer& buffer,
                                          std::size_t histogram_levels) {
  const HistogramLayout layout(problem.features);
  // The policy keeps a reference to layout, which lives until grow() returns.
  RegressionNodes policy(problem, buffer, layout);
  return NodeGrower<RegressionNodes>(policy, histogram_levels).grow();
}

StandardRegressionTree grow_standard_tree(const Problem& problem, RowBuffer& buffer) {
  const HistogramLayout layout(problem.features);
  // The number of histogram levels is derived from the byte size of one full histogram set,
  // total_bins × sizeof(BinSums).
  return grow_standard_tree(problem, buffer,
                            histogram_levels_for(layout.total_bins() * sizeof(BinSums)));
}

}  // namespace arborvane::core::regression_growth
