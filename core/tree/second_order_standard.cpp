// Node-by-node growth of Cart and Randomized second-order trees.

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/tree/node_growth.hpp"
#include "core/tree/parallel_work.hpp"
#include "core/tree/second_order_growth.hpp"
#include "platform/check.hpp"

namespace arborvane::core::second_order {

namespace {

// Newton steps from the rows' gradient pairs; the root's canary win is reported to the caller.
class SecondOrderNodes {
 public:
  using Tree = StandardRegressionTree;
  using Split = regression_node::BinarySplit;
  using Histograms = core::Histograms;
  using State = GradientPair;  // the node's sums

  SecondOrderNodes(const Problem& problem, TreeType kind, GradientRows& rows,
                   const HistogramLayout& layout)
      : problem_(problem), kind_(kind), rows_(rows), layout_(layout) {}

  std::size_t row_count() const { return rows_.size(); }
  std::uint64_t max_depth() const { return problem_.options.max_depth; }
  std::uint64_t min_samples_split() const { return problem_.options.min_samples_split; }
  bool uses_histograms() const { return true; }
  bool root_canary() const { return root_canary_; }
  // Only the root reports a canary, and no task grows the root.
  platform::ThreadPool* subtree_pool() const { return problem_.pool; }

  State root() const { return rows_.sums(0, rows_.size()); }

  bool may_split(const NodeRange& node, const State& sums) const {
    return !(sums.hessian <= 0.0) && node.size() != 0 && node.depth < max_depth() &&
           node.size() >= min_samples_split();
  }

  std::unique_ptr<Histograms> new_histograms() const {
    return std::make_unique<Histograms>(layout_);
  }
  void count(const NodeRange& node, Histograms& out) const {
    rows_.count(problem_.bins, problem_.all_features, node.begin, node.end, out,
                problem_.pool_for(node.size() * problem_.feature_count()));
  }
  void subtract(Histograms& parent, const Histograms& child) const {
    subtract_histograms(parent, child, problem_.pool);
  }

  std::optional<Split> choose(const NodeRange& node, const State& sums,
                              const Histograms* histograms) {
    const SecondOrderTreeOptions& options = problem_.options;
    const std::span<const RowIndex> rows = rows_.rows(node.begin, node.end);
    // The sample seed folds every row, so it is only computed when it is used.
    const std::uint64_t sample_seed =
        problem_.samples_features()
            ? node_seed(node.depth, options.seed, seed_salt::kRegressionNode, rows)
            : 0;
    const std::optional<SplitChoice> best =
        best_split(problem_.candidates(sample_seed), *histograms, rows);
    if (!best || best->gain <= options.min_gain_to_split) return std::nullopt;
    if (problem_.features[best->feature_index].canary) {
      if (node.depth == 0) root_canary_ = true;
      return std::nullopt;
    }
    return Split{.feature_index = best->feature_index,
                 .threshold_bin = best->threshold_bin,
                 .sample_count = rows.size(),
                 .impurity = newton_score(sums.gradient, sums.hessian, options.l2_regularization),
                 .gain = best->gain,
                 .variance = 0.0};
  }

  std::size_t partition(const NodeRange& node, const Split& split) {
    return rows_.partition(node.begin, node.end, problem_.bins, split.feature_index,
                           split.threshold_bin,
                           problem_.pool_for(node.size() * problem_.feature_count()));
  }

  // Each child sums its own rows in order; the two sums are independent, so a large node's
  // run side by side.
  std::pair<State, State> children(const NodeRange& left, const NodeRange& right, const State&,
                                   const Split&, const Histograms*) const {
    State sums[2];
    const NodeRange sides[2] = {left, right};
    platform::parallel_for(
        parallel_work::pool_for(problem_.pool, left.size() + right.size(),
                                parallel_work::kMinimumColumnCells),
        2, [&](std::size_t side) { sums[side] = rows_.sums(sides[side].begin, sides[side].end); });
    return {sums[0], sums[1]};
  }

  RegressionNode leaf(const NodeRange& node, State&& sums) const {
    const double value =
        newton_value(sums.gradient, sums.hessian, problem_.options.l2_regularization);
    return regression_node::Leaf{
        .value = value, .sample_count = node.size(), .variance = std::nullopt};
  }

 private:
  std::optional<SplitChoice> best_split(const std::vector<std::uint64_t>& candidates,
                                    const Histograms& histograms,
                                    std::span<const RowIndex> rows) const {
    const std::uint64_t n = rows.size();
    const bool randomized = kind_ == TreeType::Randomized;
    const RowFold fold = randomized ? RowFold::of(rows) : RowFold{};
    // Scoring a bin costs some tens of instructions (a gain per direction), and a feature is one
    // pass over its histogram, so the features of a node at the top of a tree go to the pool.
    constexpr std::size_t kBinCost = 16;
    const std::size_t work = candidates.size() * layout_.total_bins() /
                             std::max<std::size_t>(1, layout_.feature_count()) * kBinCost;
    return best_candidate(
        parallel_work::pool_for(problem_.pool, work, parallel_work::kMinimumColumnCells),
        candidates, [&](std::uint64_t f) -> std::optional<SplitChoice> {
          const std::span<const BinSums> bins = histograms.feature(f);
          if (problem_.features[f].binary) {
            const std::optional<double> gain = binary_split_gain(bins, problem_.rules);
            if (!gain) return std::nullopt;
            return SplitChoice{f, *gain, 0};
          }
          if (!randomized) return best_threshold(bins, f, n, problem_.rules);
          const std::optional<std::uint16_t> threshold = random_threshold(bins, f, n, fold);
          if (!threshold) return std::nullopt;
          return threshold_split(bins, f, n, *threshold, problem_.rules);
        });
  }

  const Problem& problem_;
  TreeType kind_;
  GradientRows& rows_;
  const HistogramLayout& layout_;
  bool root_canary_ = false;
};

}  // namespace

StandardGrowth grow_standard(const Problem& problem, TreeType kind, GradientRows& rows) {
  const HistogramLayout layout(problem.features);
  SecondOrderNodes policy(problem, kind, rows, layout);
  // Every level keeps its set: a child counted directly instead of by subtraction would sum
  // to different bits than trained models have.
  StandardRegressionTree tree = NodeGrower<SecondOrderNodes>(policy, kEveryHistogramLevel).grow();
  return StandardGrowth{std::move(tree), policy.root_canary()};
}

}  // namespace arborvane::core::second_order
