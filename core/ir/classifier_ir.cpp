/*
 * Converts a classification tree model into the IR tree record. For a standard tree, each node is
 * emitted at its model position with that position as node_id. Each node gets a depth from
 * populate_depths and statistics copied from the model, and class indices become payloads carrying
 * the matching label value. For an oblivious tree, the per-leaf arrays become indexed leaves and
 * are handed with the levels to oblivious_tree_ir.
 */
#include <utility>
#include <variant>

#include "core/ir/export.hpp"
#include "core/ir/tree_ir.hpp"
#include "platform/overloaded.hpp"

namespace arborvane::core::ir {

using platform::Overloaded;

namespace {

ir::LeafPayload class_payload(std::uint64_t class_index, const std::vector<double>& labels) {
  // An index past the end of the labels keeps the index itself but gets value 0.0.
  const double value = class_index < labels.size() ? labels[class_index] : 0.0;
  return {ir::LeafPayload::ClassIndex{class_index, value}};
}

ir::NodeStats branch_stats(std::uint64_t sample_count, double impurity, double gain,
                           const std::vector<std::uint64_t>& class_counts) {
  ir::NodeStats stats;
  stats.sample_count = sample_count;
  stats.impurity = impurity;
  stats.gain = gain;
  stats.class_counts = class_counts;
  return stats;
}

// Impurity and gain are left at their NodeStats defaults for leaves.
ir::NodeStats leaf_stats(std::uint64_t sample_count,
                         const std::vector<std::uint64_t>& class_counts) {
  ir::NodeStats stats;
  stats.sample_count = sample_count;
  stats.class_counts = class_counts;
  return stats;
}

ir::TreeDefinition node_tree_ir(const StandardClassificationTree& tree,
                                const std::vector<double>& labels,
                                std::span<const data::FeaturePreprocessing> preprocessing) {
  // populate_depths receives the node count, the root and a callback that calls visit on each
  // child id of node i. The loop below reads its result at every position.
  const std::vector<std::uint64_t> depths =
      populate_depths(tree.nodes.size(), tree.root, [&](std::uint64_t i, auto&& visit) {
        std::visit(Overloaded{
                       [](const classifier_node::Leaf&) {},
                       [&](const classifier_node::BinarySplit& s) {
                         visit(s.left_child);
                         visit(s.right_child);
                       },
                       [&](const classifier_node::MultiwaySplit& s) {
                         for (const classifier_node::MultiwayBranch& b : s.branches) {
                           visit(b.child);
                         }
                       },
                   },
                   tree.nodes[i]);
      });
  ir::TreeDefinition::NodeTree out;
  out.root_node_id = tree.root;
  out.nodes.reserve(tree.nodes.size());
  // Each record keeps its model position as node_id, so output ids equal positions and child ids
  // are copied unchanged.
  for (std::uint64_t id = 0; id < tree.nodes.size(); ++id) {
    const std::uint64_t depth = depths[id];
    out.nodes.push_back(std::visit(
        Overloaded{
            [&](const classifier_node::Leaf& leaf) -> ir::NodeTreeNode {
              return {ir::NodeTreeNode::Leaf{id, depth, class_payload(leaf.class_index, labels),
                                             leaf_stats(leaf.sample_count, leaf.class_counts)}};
            },
            [&](const classifier_node::BinarySplit& s) -> ir::NodeTreeNode {
              // binary_split_ir builds the split description from the feature and threshold bin,
              // using the feature preprocessing.
              return {ir::NodeTreeNode::BinaryBranch{
                  id, depth, binary_split_ir(s.feature_index, s.threshold_bin, preprocessing),
                  ir::BinaryChildren{s.left_child, s.right_child},
                  branch_stats(s.sample_count, s.impurity, s.gain, s.class_counts)}};
            },
            [&](const classifier_node::MultiwaySplit& s) -> ir::NodeTreeNode {
              ir::NodeTreeNode::MultiwayBranch node;
              node.node_id = id;
              node.depth = depth;
              // Described as a split on the binned value of the feature, by index and name, with
              // values typed uint16.
              node.split = {"binned_value_multiway", s.feature_index,
                            feature_name_ir(s.feature_index), "uint16"};
              node.branches.reserve(s.branches.size());
              for (const classifier_node::MultiwayBranch& b : s.branches) {
                node.branches.push_back({b.bin, b.child});
              }
              // The split's own class index becomes the payload for values that match no branch.
              node.unmatched_leaf = class_payload(s.class_index, labels);
              node.stats = branch_stats(s.sample_count, s.impurity, s.gain, s.class_counts);
              return {std::move(node)};
            },
        },
        tree.nodes[id]));
  }
  return {std::move(out)};
}

}  // namespace

TreeDefinition tree_to_ir(const DecisionTreeClassifier& model) {
  return std::visit(
      Overloaded{
          [&](const StandardClassificationTree& tree) {
            return node_tree_ir(tree, model.class_labels, model.feature_preprocessing);
          },
          [&](const ObliviousClassificationTree& tree) {
            std::vector<ir::IndexedLeaf> leaves;
            leaves.reserve(tree.leaf_class_indices.size());
            // The sample-count and class-count arrays are read at the same i, so they must be at
            // least as long as leaf_class_indices. Leaf i gets index i.
            for (std::uint64_t i = 0; i < tree.leaf_class_indices.size(); ++i) {
              leaves.push_back({i, class_payload(tree.leaf_class_indices[i], model.class_labels),
                                leaf_stats(tree.leaf_sample_counts[i], tree.leaf_class_counts[i])});
            }
            return oblivious_tree_ir(tree.levels, model.feature_preprocessing, std::move(leaves));
          },
      },
      model.structure);
}

}  // namespace arborvane::core::ir
