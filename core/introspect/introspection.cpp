/*
 * Each lookup exports the requested tree through tree_definition, which checks the tree index
 * against ir::tree_count before calling ir::tree_to_ir. The resulting record then goes either to a
 * summary function or to node_at, level_at or leaf_at. The record-level lookups take the
 * TreeDefinition by value and move the chosen element out of that local record instead of copying
 * it. Errors pass up unchanged. A bad tree index is reported before any representation check, so a
 * wrong-representation error only arises for a tree that exists.
 */
#include "core/introspect/introspection.hpp"

#include <utility>
#include <variant>

#include "core/ir/export.hpp"
#include "core/ir/trained_model.hpp"
#include "platform/overloaded.hpp"

namespace arborvane::core::introspect {

using platform::Overloaded;

std::expected<ir::TreeDefinition, IntrospectionError> tree_definition(const ir::TrainedModel& model,
                                                                      std::uint64_t tree_index) {
  // The count is read fresh on each call, so the bound always matches the model as passed; e.g.
  // with 3 trees, index 3 fails as TreeIndexOutOfBounds{3, 3}.
  const std::uint64_t count = ir::tree_count(model);
  if (tree_index >= count) {
    return std::unexpected(
        IntrospectionError{IntrospectionError::TreeIndexOutOfBounds{tree_index, count}});
  }
  // Only an index already checked against the count reaches the export, so tree_to_ir is never
  // called with a position past the end.
  return ir::tree_to_ir(model, tree_index);
}

std::expected<TreeStructureSummary, IntrospectionError> tree_structure(const ir::TrainedModel& model,
                                                                      std::uint64_t tree_index) {
  auto tree = tree_definition(model, tree_index);
  // The export error is copied into a new unexpected because the success types differ; the variant
  // inside stays exactly as tree_definition built it.
  if (!tree) return std::unexpected(tree.error());
  return structure_of(*tree);
}

std::expected<PredictionValueStats, IntrospectionError> tree_prediction_stats(
    const ir::TrainedModel& model, std::uint64_t tree_index) {
  auto tree = tree_definition(model, tree_index);
  if (!tree) return std::unexpected(tree.error());
  return prediction_stats_of(*tree);
}

std::expected<ir::NodeTreeNode, IntrospectionError> tree_node(const ir::TrainedModel& model,
                                                              std::uint64_t tree_index,
                                                              std::uint64_t node_index) {
  auto tree = tree_definition(model, tree_index);
  if (!tree) return std::unexpected(tree.error());
  // Moving the whole record into node_at lets it move the chosen node out rather than copy it;
  // `tree` is not read again after this.
  return node_at(std::move(*tree), node_index);
}

std::expected<ir::ObliviousLevel, IntrospectionError> tree_level(const ir::TrainedModel& model,
                                                                 std::uint64_t tree_index,
                                                                 std::uint64_t level_index) {
  auto tree = tree_definition(model, tree_index);
  if (!tree) return std::unexpected(tree.error());
  return level_at(std::move(*tree), level_index);
}

std::expected<ir::IndexedLeaf, IntrospectionError> tree_leaf(const ir::TrainedModel& model,
                                                             std::uint64_t tree_index,
                                                             std::uint64_t leaf_index) {
  auto tree = tree_definition(model, tree_index);
  if (!tree) return std::unexpected(tree.error());
  return leaf_at(std::move(*tree), leaf_index);
}

std::expected<ir::NodeTreeNode, IntrospectionError> node_at(ir::TreeDefinition tree,
                                                            std::uint64_t node_index) {
  // get_if yields null for the oblivious alternative. That case returns NodeTreeRequired before
  // the index is examined, so any index on an oblivious tree reports the representation, not a
  // bound.
  auto* nodes = std::get_if<ir::TreeDefinition::NodeTree>(&tree.tree);
  if (nodes == nullptr) return std::unexpected(IntrospectionError{IntrospectionError::NodeTreeRequired{}});
  if (node_index >= nodes->nodes.size()) {
    return std::unexpected(IntrospectionError{
        IntrospectionError::NodeIndexOutOfBounds{node_index, nodes->nodes.size()}});
  }
  // `tree` is this function's own by-value copy, so moving the node out empties only that local
  // slot.
  return std::move(nodes->nodes[node_index]);
}

std::expected<ir::ObliviousLevel, IntrospectionError> level_at(ir::TreeDefinition tree,
                                                               std::uint64_t level_index) {
  // The mirror of node_at: a node tree yields ObliviousTreeRequired whatever the index.
  auto* levels = std::get_if<ir::TreeDefinition::ObliviousLevels>(&tree.tree);
  if (levels == nullptr) {
    return std::unexpected(IntrospectionError{IntrospectionError::ObliviousTreeRequired{}});
  }
  if (level_index >= levels->levels.size()) {
    return std::unexpected(IntrospectionError{
        IntrospectionError::LevelIndexOutOfBounds{level_index, levels->levels.size()}});
  }
  return std::move(levels->levels[level_index]);
}

std::expected<ir::IndexedLeaf, IntrospectionError> leaf_at(ir::TreeDefinition tree,
                                                           std::uint64_t leaf_index) {
  using Result = std::expected<ir::IndexedLeaf, IntrospectionError>;
  // Shared by both representations; each passes the leaf count it found, so the error reports the
  // real number of addressable leaves.
  const auto out_of_bounds = [&](std::uint64_t count) -> Result {
    return std::unexpected(
        IntrospectionError{IntrospectionError::LeafIndexOutOfBounds{leaf_index, count}});
  };
  return std::visit(
      Overloaded{
          [&](ir::TreeDefinition::ObliviousLevels& levels) -> Result {
            // Oblivious leaves are addressed by their position in the leaf list.
            if (leaf_index >= levels.leaves.size()) return out_of_bounds(levels.leaves.size());
            return std::move(levels.leaves[leaf_index]);
          },
          [&](ir::TreeDefinition::NodeTree& nodes) -> Result {
            // Counts leaf nodes in list order, skipping splits. For nodes [split, leaf, split,
            // leaf, leaf] and leaf_index 2, `seen` is 0 at the second node and 1 at the fourth,
            // and it matches 2 at the fifth node.
            std::uint64_t seen = 0;
            for (ir::NodeTreeNode& node : nodes.nodes) {
              auto* leaf = std::get_if<ir::NodeTreeNode::Leaf>(&node.node);
              if (leaf == nullptr) continue;
              // Post-increment compares the count of leaves before this one, so the first leaf
              // matches index 0.
              if (seen++ == leaf_index) {
                // The node id, not the running leaf count, fills the first member of the
                // IndexedLeaf.
                return ir::IndexedLeaf{leaf->node_id, std::move(leaf->leaf), std::move(leaf->stats)};
              }
            }
            // Reaching here means every node was scanned, so `seen` is the tree's total leaf
            // count; e.g. index 5 on a tree with 3 leaf nodes reports LeafIndexOutOfBounds{5, 3}.
            return out_of_bounds(seen);
          },
      },
      tree.tree);
}

}  // namespace arborvane::core::introspect
