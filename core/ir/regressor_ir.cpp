/*
 * Converts a trained decision-tree regressor into its document tree definition. A standard tree
 * goes through node_tree_ir, which first computes every node's depth from the root and then maps
 * each node, in index order, to a leaf carrying its regression value or to a branch whose split
 * comes from binary_split_ir. An oblivious tree instead gathers per-leaf values, counts and
 * variances and hands them with its levels to oblivious_tree_ir. Both paths describe splits from
 * the model's feature preprocessing.
 */
#include <utility>
#include <variant>

#include "core/ir/export.hpp"
#include "core/ir/tree_ir.hpp"
#include "platform/overloaded.hpp"

namespace arborvane::core::ir {

using platform::Overloaded;

namespace {

ir::TreeDefinition node_tree_ir(const StandardRegressionTree& tree,
                                std::span<const data::FeaturePreprocessing> preprocessing,
                                Criterion criterion) {
  // Second-order trees fit gradients, not targets: their splits hold no target variance (the
  // field is only a placeholder there), so none is written.
  const bool splits_have_variance = criterion != Criterion::SecondOrder;
  // Depths are computed before the loop so each node can be emitted by its index; nodes not
  // reachable from the root keep depth 0.
  const std::vector<std::uint64_t> depths =
      populate_depths(tree.nodes.size(), tree.root, [&](std::uint64_t i, auto&& visit) {
        if (const auto* split = std::get_if<regression_node::BinarySplit>(&tree.nodes[i])) {
          visit(split->left_child);
          visit(split->right_child);
        }
      });
  ir::TreeDefinition::NodeTree out;
  out.root_node_id = tree.root;
  out.nodes.reserve(tree.nodes.size());
  // Nodes are written in stored order, so each output node sits at the position equal to its id
  // and the child indices copied into BinaryChildren still point at the matching entries.
  for (std::uint64_t id = 0; id < tree.nodes.size(); ++id) {
    const std::uint64_t depth = depths[id];
    out.nodes.push_back(std::visit(
        Overloaded{
            [&](const regression_node::Leaf& leaf) -> ir::NodeTreeNode {
              ir::NodeStats stats;
              stats.sample_count = leaf.sample_count;
              stats.variance = leaf.variance;
              return {ir::NodeTreeNode::Leaf{
                  id, depth, {ir::LeafPayload::RegressionValue{leaf.value}}, stats}};
            },
            [&](const regression_node::BinarySplit& s) -> ir::NodeTreeNode {
              ir::NodeStats stats;
              stats.sample_count = s.sample_count;
              stats.impurity = s.impurity;
              stats.gain = s.gain;
              // Impurity and gain are always copied; only variance depends on the criterion.
              if (splits_have_variance) stats.variance = s.variance;
              return {ir::NodeTreeNode::BinaryBranch{
                  id, depth, binary_split_ir(s.feature_index, s.threshold_bin, preprocessing),
                  ir::BinaryChildren{s.left_child, s.right_child}, stats}};
            },
        },
        tree.nodes[id]));
  }
  return {std::move(out)};
}

}  // namespace

TreeDefinition tree_to_ir(const DecisionTreeRegressor& model) {
  return std::visit(
      Overloaded{
          [&](const StandardRegressionTree& tree) {
            return node_tree_ir(tree, model.feature_preprocessing, model.criterion);
          },
          [&](const ObliviousRegressionTree& tree) {
            std::vector<ir::IndexedLeaf> leaves;
            leaves.reserve(tree.leaf_values.size());
            // Leaf i takes index i, and leaf_sample_counts and leaf_variances are read at the same
            // position as leaf_values.
            for (std::uint64_t i = 0; i < tree.leaf_values.size(); ++i) {
              ir::NodeStats stats;
              stats.sample_count = tree.leaf_sample_counts[i];
              stats.variance = tree.leaf_variances[i];
              leaves.push_back({i, {ir::LeafPayload::RegressionValue{tree.leaf_values[i]}}, stats});
            }
            return oblivious_tree_ir(tree.levels, model.feature_preprocessing, std::move(leaves));
          },
      },
      model.structure);
}

}  // namespace arborvane::core::ir
