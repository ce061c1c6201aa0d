#pragma once

#include <cstdint>
#include <expected>

#include "core/introspect/introspection_error.hpp"
#include "core/introspect/tree_summary.hpp"
#include "core/ir/document.hpp"
#include "core/ir/trained_model.hpp"

// Looking inside one tree of a model. Every answer is read from the tree's document record,
// so it uses the vocabulary, numbering and statistics of the exported document, for trained and
// imported models alike. Only the tree asked for is exported: a call costs as much as that
// tree, whatever the size of the ensemble around it.
namespace arborvane::core::introspect {

// The record of the tree at `tree_index` (its position in the document's tree list).
std::expected<ir::TreeDefinition, IntrospectionError> tree_definition(const ir::TrainedModel& model,
                                                                      std::uint64_t tree_index);

std::expected<TreeStructureSummary, IntrospectionError> tree_structure(const ir::TrainedModel& model,
                                                                      std::uint64_t tree_index);

std::expected<PredictionValueStats, IntrospectionError> tree_prediction_stats(
    const ir::TrainedModel& model, std::uint64_t tree_index);

// The node at list position `node_index` of a node tree.
std::expected<ir::NodeTreeNode, IntrospectionError> tree_node(const ir::TrainedModel& model,
                                                              std::uint64_t tree_index,
                                                              std::uint64_t node_index);

// The level at list position `level_index` of an oblivious tree.
std::expected<ir::ObliviousLevel, IntrospectionError> tree_level(const ir::TrainedModel& model,
                                                                 std::uint64_t tree_index,
                                                                 std::uint64_t level_index);

// The leaf at position `leaf_index`: an oblivious tree's leaf record, or the leaf_index-th
// "leaf" node of a node tree presented with its node id as `leaf_index` (multiway unmatched
// leaves are not among them).
std::expected<ir::IndexedLeaf, IntrospectionError> tree_leaf(const ir::TrainedModel& model,
                                                             std::uint64_t tree_index,
                                                             std::uint64_t leaf_index);

// The same lookups on a record at hand.
std::expected<ir::NodeTreeNode, IntrospectionError> node_at(ir::TreeDefinition tree,
                                                            std::uint64_t node_index);
std::expected<ir::ObliviousLevel, IntrospectionError> level_at(ir::TreeDefinition tree,
                                                               std::uint64_t level_index);
std::expected<ir::IndexedLeaf, IntrospectionError> leaf_at(ir::TreeDefinition tree,
                                                           std::uint64_t leaf_index);

}  // namespace arborvane::core::introspect
