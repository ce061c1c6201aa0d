/*
 * Builds small intermediate-representation records for introspection tests: node statistics, leaf
 * payloads, numeric and boolean splits, binary and multiway nodes, node trees and a complete
 * oblivious tree. Each helper takes only the values a test varies and fixes the rest, such as the
 * feature name "f" plus the index and the "uint16" comparison type. Callers build leaves and
 * branches with ids and child references of their own choosing, then wrap the node list with
 * node_tree.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/ir/document.hpp"
#include "platform/str_cat.hpp"

// Small tree records for introspection tests, built the way export writes them (node ids equal
// list positions).
namespace arborvane::core::introspect::testing {

// Only the sample count is set; every other statistic keeps the default that ir::NodeStats gives
// it.
inline ir::NodeStats stats(std::uint64_t samples) {
  ir::NodeStats s;
  s.sample_count = samples;
  return s;
}

inline ir::LeafPayload class_leaf(std::uint64_t index, double value) {
  return {ir::LeafPayload::ClassIndex{index, value}};
}

inline ir::LeafPayload value_leaf(double value) { return {ir::LeafPayload::RegressionValue{value}}; }

inline ir::NodeTreeNode leaf(std::uint64_t id, std::uint64_t depth, ir::LeafPayload payload,
                             ir::NodeStats s) {
  return {ir::NodeTreeNode::Leaf{id, depth, std::move(payload), std::move(s)}};
}

inline ir::BinarySplit numeric_split(std::uint64_t feature, std::uint16_t bin,
                                     std::optional<double> upper_bound) {
  // The name is "f" followed by the index, so feature 3 is named "f3", the same form the export
  // tests expect.
  return {ir::BinarySplit::NumericBinThreshold{feature, platform::str_cat("f", feature), "<=", bin,
                                               upper_bound, "uint16"}};
}

inline ir::BinarySplit boolean_split(std::uint64_t feature) {
  return {ir::BinarySplit::BooleanTest{feature, platform::str_cat("f", feature), "left", "right"}};
}

inline ir::NodeTreeNode binary(std::uint64_t id, std::uint64_t depth, ir::BinarySplit split,
                               std::uint64_t left, std::uint64_t right, ir::NodeStats s) {
  return {ir::NodeTreeNode::BinaryBranch{id, depth, std::move(split), {left, right}, std::move(s)}};
}

inline ir::NodeTreeNode multiway(std::uint64_t id, std::uint64_t depth, std::uint64_t feature,
                                 std::vector<ir::MultiwayBranch> branches,
                                 ir::LeafPayload unmatched, ir::NodeStats s) {
  // The multiway split record fixes the split type "binned_value_multiway"; the unmatched payload
  // is the leaf used when no branch bin matches.
  return {ir::NodeTreeNode::MultiwayBranch{
      id, depth, {"binned_value_multiway", feature, platform::str_cat("f", feature), "uint16"},
      std::move(branches), std::move(unmatched), std::move(s)}};
}

inline ir::TreeDefinition node_tree(std::uint64_t root, std::vector<ir::NodeTreeNode> nodes) {
  // Tree id 0 and weight 1.0 are fixed, so tests that inspect one tree need not set them.
  return {ir::TreeDefinition::NodeTree{0, 1.0, root, std::move(nodes)}};
}

// An oblivious regression tree of `depth` numeric levels on feature 0 with 2^depth leaves
// predicting 0, 1, 2, ...
inline ir::TreeDefinition oblivious_tree(std::uint64_t depth) {
  ir::TreeDefinition::ObliviousLevels tree;
  tree.depth = depth;
  // Level k splits feature 0 at bin k with no upper bound and records 10 samples, so depth 3 gives
  // thresholds at bins 0, 1 and 2.
  for (std::uint64_t k = 0; k < depth; ++k) {
    ir::ObliviousSplit split{ir::ObliviousSplit::NumericBinThreshold{
        0, "f0", "<=", static_cast<std::uint16_t>(k), std::nullopt, "uint16", 0, 1}};
    tree.levels.push_back({k, std::move(split), stats(10)});
  }
  tree.leaf_indexing = {"msb_first", "sum(bit[level] << (depth - 1 - level))"};
  // There are 2^depth leaves, each with 1 sample; for depth 2, leaves 0 to 3 predict 0.0 to 3.0,
  // and under the msb-first formula the bits 1,0 pick leaf 2.
  for (std::uint64_t j = 0; j < (std::uint64_t{1} << depth); ++j) {
    tree.leaves.push_back({j, value_leaf(static_cast<double>(j)), stats(1)});
  }
  return {std::move(tree)};
}

}  // namespace arborvane::core::introspect::testing
