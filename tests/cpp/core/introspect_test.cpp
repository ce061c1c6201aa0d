/*
 * Tests for the introspection functions over exported tree definitions: structure summaries, leaf
 * prediction statistics, and node, level and leaf lookups with their bounds and representation
 * errors. Hand-built node trees and oblivious trees from the support helpers pin exact numbers and
 * error texts. A parameterized suite trains real models and checks that each per-tree export and
 * structure equals the matching entry of the whole-model export from ir::model_to_ir. It also
 * checks that out-of-range tree indices are reported with the model's tree count. A last test
 * checks which boosted and single trees carry variance in their node stats.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "core/introspect/introspection.hpp"
#include "core/ir/export.hpp"
#include "core/lib/train.hpp"
#include "data/table.hpp"
#include "tests/cpp/core/introspect_test_support.hpp"

namespace arborvane::core::introspect {
namespace {

using namespace testing;
using Error = IntrospectionError;

// Works for any expected-like result whose error has to_string. It returns empty text if the call
// succeeded, after the check has already failed the test.
std::string error_text(const auto& result) {
  EXPECT_FALSE(result.has_value());
  return result.has_value() ? std::string() : result.error().to_string();
}

TEST(IntrospectionError, DisplayTexts) {
  // Each error variant is paired with its exact display text; index errors give the requested
  // index first, then the available count.
  const std::pair<Error, const char*> cases[] = {
      {{Error::TreeIndexOutOfBounds{5, 3}}, "Tree index 5 is out of bounds for model with 3 trees."},
      {{Error::NodeIndexOutOfBounds{9, 7}}, "Node index 9 is out of bounds for tree with 7 nodes."},
      {{Error::LevelIndexOutOfBounds{4, 2}},
       "Level index 4 is out of bounds for tree with 2 levels."},
      {{Error::LeafIndexOutOfBounds{8, 8}}, "Leaf index 8 is out of bounds for tree with 8 leaves."},
      {{Error::NodeTreeRequired{}},
       "This tree uses oblivious-level representation; inspect levels or leaves instead."},
      {{Error::ObliviousTreeRequired{}},
       "This tree uses node-tree representation; inspect nodes instead."},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.to_string(), text);
}

// A root multiway node (id 4) whose branches lead to a leaf and to a binary node over two
// leaves; node 5 is a leaf no path reaches.
ir::TreeDefinition mixed_tree() {
  // The second argument of each helper is the node's depth. The multiway root maps branch 0 to
  // node 0 and branch 2 to node 3, and keeps its own class leaf for unmatched values.
  return node_tree(4, {
                          leaf(0, 1, class_leaf(1, 10.0), stats(3)),
                          leaf(1, 2, class_leaf(0, 2.0), stats(2)),
                          leaf(2, 2, class_leaf(0, 2.0), stats(1)),
                          binary(3, 1, numeric_split(1, 4, 0.5), 1, 2, stats(3)),
                          multiway(4, 0, 0, {{0, 0}, {2, 3}}, class_leaf(1, 10.0), stats(6)),
                          leaf(5, 0, class_leaf(1, 10.0), stats(0)),
                      });
}

TEST(TreeStructure, NodeTreeWalkCountsUnmatchedLeavesOneLevelDown) {
  const auto summary = structure_of(mixed_tree());
  ASSERT_TRUE(summary.has_value());
  // Leaves reached: unmatched leaf of 4 (depth 1), node 0 (1), node 1 (2), node 2 (2).
  EXPECT_EQ(*summary, (TreeStructureSummary{"node_tree", 6, 2, 4, 2, 1, 2, 1.5}));
}

TEST(TreeStructure, StumpAndObliviousShapes) {
  const auto stump = structure_of(node_tree(0, {leaf(0, 0, value_leaf(1.0), stats(4))}));
  ASSERT_TRUE(stump.has_value());
  EXPECT_EQ(*stump, (TreeStructureSummary{"node_tree", 1, 0, 1, 0, 0, 0, 0.0}));

  const auto oblivious = structure_of(oblivious_tree(3));
  ASSERT_TRUE(oblivious.has_value());
  // Three oblivious levels give 7 splits and 8 leaves, 15 records in all, with every leaf at depth
  // 3.
  EXPECT_EQ(*oblivious, (TreeStructureSummary{"oblivious_levels", 15, 7, 8, 3, 3, 3, 3.0}));
}

TEST(TreeStructure, ChildNamingNoNodeFails) {
  // The binary root's right child is id 9, but the tree holds only 3 nodes.
  const ir::TreeDefinition tree =
      node_tree(2, {leaf(0, 1, value_leaf(1.0), stats(1)), leaf(1, 1, value_leaf(2.0), stats(1)),
                    binary(2, 0, numeric_split(0, 1, 1.0), 0, 9, stats(2))});
  EXPECT_EQ(error_text(structure_of(tree)), "Node index 9 is out of bounds for tree with 3 nodes.");
}

TEST(PredictionStats, CountsValuesOfEveryLeafRecordInTextOrder) {
  // Values in node order: 10 (node 0), 2, 2, 10 (unmatched leaf of 4), 10 (node 5).
  const PredictionValueStats values = prediction_stats_of(mixed_tree());
  EXPECT_EQ(values.count, 5u);
  EXPECT_EQ(values.unique_count, 2u);
  EXPECT_EQ(values.min, 2.0);
  EXPECT_EQ(values.max, 10.0);
  EXPECT_DOUBLE_EQ(values.mean, 6.8);
  // This is the population deviation, dividing by the count 5, not by 4.
  EXPECT_DOUBLE_EQ(values.std_dev, std::sqrt((3 * 3.2 * 3.2 + 2 * 4.8 * 4.8) / 5));
  // "10" sorts before "2".
  EXPECT_EQ(values.histogram,
            (std::vector<PredictionHistogramEntry>{{10.0, 3}, {2.0, 2}}));
}

TEST(PredictionStats, SignedZerosAndNegativesAreSeparateEntries) {
  const ir::TreeDefinition tree = node_tree(
      0, {leaf(0, 0, value_leaf(0.0), stats(1)), leaf(1, 0, value_leaf(-0.0), stats(1)),
          leaf(2, 0, value_leaf(-1.0), stats(1)), leaf(3, 0, value_leaf(0.25), stats(1))});
  const PredictionValueStats values = prediction_stats_of(tree);
  ASSERT_EQ(values.histogram.size(), 4u);
  // Byte order of "-0", "-1", "0", "0.25".
  EXPECT_TRUE(std::signbit(values.histogram[0].prediction));
  EXPECT_EQ(values.histogram[0].prediction, 0.0);
  EXPECT_EQ(values.histogram[1].prediction, -1.0);
  EXPECT_FALSE(std::signbit(values.histogram[2].prediction));
  EXPECT_EQ(values.histogram[3].prediction, 0.25);
  EXPECT_EQ(values.min, -1.0);
  EXPECT_EQ(values.max, 0.25);

  const PredictionValueStats one = prediction_stats_of(node_tree(0, {leaf(0, 0, value_leaf(3.5), stats(2))}));
  // A single value gives zero deviation and a one-entry histogram.
  EXPECT_EQ(one.std_dev, 0.0);
  EXPECT_EQ(one.histogram, (std::vector<PredictionHistogramEntry>{{3.5, 1}}));
}

TEST(PredictionStats, NoValuesGiveZeros) {
  ir::TreeDefinition::ObliviousLevels empty;
  // An oblivious tree with no levels yields no values, so every statistic stays at its default.
  EXPECT_EQ(prediction_stats_of({empty}), PredictionValueStats{});
}

TEST(RecordLookups, RepresentationAndBounds) {
  // Lookups check the representation before the bounds, so the wrong kind fails even at index 0.
  EXPECT_EQ(error_text(node_at(oblivious_tree(1), 0)),
            "This tree uses oblivious-level representation; inspect levels or leaves instead.");
  EXPECT_EQ(error_text(level_at(mixed_tree(), 0)),
            "This tree uses node-tree representation; inspect nodes instead.");
  // Valid node indices are 0 to count - 1, so index 6 in a 6-node tree fails.
  EXPECT_EQ(error_text(node_at(mixed_tree(), 6)),
            "Node index 6 is out of bounds for tree with 6 nodes.");
  EXPECT_EQ(error_text(level_at(oblivious_tree(2), 2)),
            "Level index 2 is out of bounds for tree with 2 levels.");
  // Two oblivious levels give 4 leaves, so leaf index 4 is one past the end.
  EXPECT_EQ(error_text(leaf_at(oblivious_tree(2), 4)),
            "Leaf index 4 is out of bounds for tree with 4 leaves.");
  // Node trees count only leaf nodes: unmatched multiway leaves are not among them.
  EXPECT_EQ(error_text(leaf_at(mixed_tree(), 4)),
            "Leaf index 4 is out of bounds for tree with 4 leaves.");

  const auto node = node_at(mixed_tree(), 3);
  ASSERT_TRUE(node.has_value());
  // A successful lookup returns a record equal to the node at that position in the definition's
  // node list.
  EXPECT_EQ(*node, std::get<ir::TreeDefinition::NodeTree>(mixed_tree().tree).nodes[3]);
  const auto level = level_at(oblivious_tree(2), 1);
  ASSERT_TRUE(level.has_value());
  EXPECT_EQ(level->level, 1u);
}

TEST(RecordLookups, NodeTreeLeafIsNamedByItsNodeId) {
  // Leaf positions 0..3 are nodes 0, 1, 2 and 5.
  const auto leaf = leaf_at(mixed_tree(), 3);
  ASSERT_TRUE(leaf.has_value());
  EXPECT_EQ(leaf->leaf_index, 5u);
  EXPECT_EQ(leaf->leaf, class_leaf(1, 10.0));
  EXPECT_EQ(leaf->stats, stats(0));
  const auto oblivious = leaf_at(oblivious_tree(2), 3);
  ASSERT_TRUE(oblivious.has_value());
  // For an oblivious tree, the leaf_index equals the requested position.
  EXPECT_EQ(oblivious->leaf_index, 3u);
  EXPECT_EQ(oblivious->leaf, value_leaf(3.0));
}

// ---- on trained models ----------------------------------------------------------------------

struct Kind {
  TrainAlgorithm algorithm;
  Task task;
  TreeType tree_type;
};

// Builds 300 rows from a seeded generator: two standard-normal features and a flag set on every
// third row. The target is a + 0.5·b·flag plus noise, thresholded at 0 for classification.
Model trained(const Kind& kind) {
  std::mt19937_64 rng(11);
  std::normal_distribution<double> normal;
  std::vector<std::vector<double>> rows;
  std::vector<double> targets;
  for (int r = 0; r < 300; ++r) {
    const double a = normal(rng);
    const double b = normal(rng);
    const double flag = r % 3 == 0 ? 1.0 : 0.0;
    rows.push_back({a, b, flag});
    const double signal = a + 0.5 * b * flag + 0.3 * normal(rng);
    targets.push_back(kind.task == Task::Classification ? (signal > 0 ? 1.0 : 0.0) : signal);
  }
  auto table = data::Table::with_options(std::move(rows), std::move(targets), 1,
                                         data::NumericBins::automatic());
  EXPECT_TRUE(table.has_value());
  TrainConfig config;
  config.algorithm = kind.algorithm;
  config.task = kind.task;
  config.tree_type = kind.tree_type;
  config.max_depth = 4;
  config.physical_cores = 1;
  // Ensembles get 4 trees and seed 5, while a single decision tree keeps the config defaults for
  // both.
  if (kind.algorithm != TrainAlgorithm::Dt) {
    config.n_trees = 4;
    config.seed = 5;
  }
  auto model = train(*table, config);
  // gtest evaluates a streamed message only when the check fails, so error() is read only for a
  // failed result.
  EXPECT_TRUE(model.has_value()) << model.error().to_string();
  return std::move(*model);
}

class TrainedModel : public ::testing::TestWithParam<Kind> {};

TEST_P(TrainedModel, OneTreeExportIsTheWholeExportsTree) {
  const Model model = trained(GetParam());
  // model_to_ir exports every tree, and each per-tree call below must reproduce its entry exactly.
  const ir::ModelPackageIr document = ir::model_to_ir(model.kind());
  ASSERT_EQ(document.model.trees.size(), model.tree_count());
  ASSERT_GT(model.tree_count(), 0u);
  for (std::uint64_t i = 0; i < model.tree_count(); ++i) {
    const auto tree = tree_definition(model.kind(), i);
    ASSERT_TRUE(tree.has_value());
    EXPECT_EQ(*tree, document.model.trees[i]) << "tree " << i;
    // The comparison is between whole results, so an error from either side must match too.
    EXPECT_EQ(tree_structure(model.kind(), i), structure_of(document.model.trees[i]));
  }
  const std::uint64_t count = model.tree_count();
  // The tree-index check uses count + 2 and count, both just past the end, and the message echoes
  // the requested index and the model's count.
  EXPECT_EQ(error_text(tree_structure(model.kind(), count + 2)),
            platform::str_cat("Tree index ", count + 2, " is out of bounds for model with ", count,
                              " trees."));
  // The tree index is checked before the leaf index, so leaf 0 of tree count fails on the tree.
  EXPECT_EQ(error_text(tree_leaf(model.kind(), count, 0)),
            platform::str_cat("Tree index ", count, " is out of bounds for model with ", count,
                              " trees."));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, TrainedModel,
    ::testing::Values(Kind{TrainAlgorithm::Dt, Task::Classification, TreeType::Cart},
                      Kind{TrainAlgorithm::Dt, Task::Classification, TreeType::Id3},
                      Kind{TrainAlgorithm::Dt, Task::Regression, TreeType::Oblivious},
                      Kind{TrainAlgorithm::Rf, Task::Regression, TreeType::Cart},
                      Kind{TrainAlgorithm::Rf, Task::Classification, TreeType::C45},
                      Kind{TrainAlgorithm::Gbm, Task::Classification, TreeType::Cart},
                      Kind{TrainAlgorithm::Gbm, Task::Regression, TreeType::Oblivious}));

// Every node of every boosted tree, whether split or leaf, must lack variance. At least one split
// must exist so the check is not vacuous.
TEST(TrainedModel, BoostedSplitNodesCarryNoVariance) {
  const Model model = trained({TrainAlgorithm::Gbm, Task::Regression, TreeType::Cart});
  std::uint64_t splits = 0;
  for (std::uint64_t i = 0; i < model.tree_count(); ++i) {
    const auto tree = tree_definition(model.kind(), i);
    ASSERT_TRUE(tree.has_value());
    for (const ir::NodeTreeNode& node : std::get<ir::TreeDefinition::NodeTree>(tree->tree).nodes) {
      // The generic lambda reads stats from whichever alternative the node holds.
      std::visit([&](const auto& n) { EXPECT_FALSE(n.stats.variance.has_value()); }, node.node);
      // The bool adds 1 for each binary branch, counting the splits.
      splits += std::holds_alternative<ir::NodeTreeNode::BinaryBranch>(node.node);
    }
  }
  EXPECT_GT(splits, 0u);
  // A mean regression tree keeps the variance of its splits.
  const Model single = trained({TrainAlgorithm::Dt, Task::Regression, TreeType::Cart});
  // The root of tree 0 is looked up by the id the definition names as its root.
  const auto root = tree_node(single.kind(), 0, std::get<ir::TreeDefinition::NodeTree>(
                                             tree_definition(single.kind(), 0)->tree).root_node_id);
  ASSERT_TRUE(root.has_value());
  // std::get throws if the root is not a binary branch, and gtest reports that exception as a test
  // failure.
  EXPECT_TRUE(std::get<ir::NodeTreeNode::BinaryBranch>(root->node).stats.variance.has_value());
}

}  // namespace
}  // namespace arborvane::core::introspect
