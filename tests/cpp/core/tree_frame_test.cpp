/*
 * Tests append_tree_rows and tree_rows_from_model, which flatten tree definitions into a columnar
 * TreeFrame with one row per node. Text columns keep one data string with offsets, list columns
 * keep an item column with offsets, and every column has a valid byte per row for nulls. The
 * readers here turn cells back into optional values for comparison. Fixtures build binary,
 * multiway and oblivious trees, and each test checks node ids, parent links, depths and which
 * columns are null for splits versus leaves. A failing tree must leave the frame empty but still
 * rectangular.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/introspect/tree_frame.hpp"
#include "core/lib/model.hpp"
#include "tests/cpp/core/introspect_test_support.hpp"

namespace arborvane::core::introspect {
namespace {

using namespace testing;

// Cell readers: nullopt for a null cell.
std::optional<std::string> text(const TextColumn& column, std::uint64_t row) {
  // Offsets hold rows + 1 entries, so row i spans offsets[i] up to offsets[i + 1]. With offsets
  // {0, 1, 3}, row 1 is the two characters at positions 1 and 2.
  if (column.valid[row] == 0) return std::nullopt;
  return column.data.substr(column.offsets[row], column.offsets[row + 1] - column.offsets[row]);
}

template <class T>
std::optional<T> value(const ValueColumn<T>& column, std::uint64_t row) {
  if (column.valid[row] == 0) return std::nullopt;
  return column.values[row];
}

std::optional<std::vector<std::uint64_t>> counts(const ListColumn<CountColumn>& column,
                                                 std::uint64_t row) {
  if (column.valid[row] == 0) return std::nullopt;
  // Same offset rule as text, applied to the shared items.values array.
  return std::vector<std::uint64_t>(column.items.values.begin() + column.offsets[row],
                                    column.items.values.begin() + column.offsets[row + 1]);
}

std::optional<std::vector<std::string>> texts(const ListColumn<TextColumn>& column,
                                              std::uint64_t row) {
  if (column.valid[row] == 0) return std::nullopt;
  std::vector<std::string> out;
  for (auto i = column.offsets[row]; i < column.offsets[row + 1]; ++i) {
    // text's result is dereferenced, so items inside a valid list are assumed non-null here.
    out.push_back(*text(column.items, i));
  }
  return out;
}

std::vector<std::optional<std::string>> text_column(const TextColumn& column) {
  std::vector<std::optional<std::string>> out;
  // Reads every row, nulls included, so a whole column compares in one EXPECT_EQ.
  for (std::uint64_t i = 0; i < column.size(); ++i) out.push_back(text(column, i));
  return out;
}

// Appends one tree under the caller's tree_index into a fresh frame. An error is flagged but the
// frame is still returned. With labels left null, every leaf_label stays null.
TreeFrame rows_of(const ir::TreeDefinition& tree, const std::vector<std::string>* labels = nullptr,
                  std::uint64_t tree_index = 0) {
  TreeFrame frame;
  const auto appended = append_tree_rows(frame, tree_index, tree, labels);
  EXPECT_TRUE(appended.has_value());
  return frame;
}

// Every column holds one entry per row.
void expect_rectangular(const TreeFrame& frame) {
  std::vector<std::string> names;
  // The visitor is generic, so it runs once per column type and each type must offer size().
  frame.visit_columns([&](const char* name, const auto& column) {
    names.emplace_back(name);
    EXPECT_EQ(column.size(), frame.rows()) << name;
  });
  // Pins the column count at 24 and the order: tree_index first, operator at position 15 counting
  // from 0, class_counts last. Adding or reordering a column fails here.
  EXPECT_EQ(names.size(), 24u);
  EXPECT_EQ(names.front(), "tree_index");
  EXPECT_EQ(names[15], "operator");
  EXPECT_EQ(names.back(), "class_counts");
}

TEST(TreeFrame, NumericSplitOverTwoClassLeaves) {
  ir::NodeStats root_stats = stats(6);
  root_stats.impurity = 0.5;
  root_stats.gain = 0.25;
  root_stats.class_counts = std::vector<std::uint64_t>{3, 3};
  ir::NodeStats leaf_stats = stats(4);
  leaf_stats.class_counts = std::vector<std::uint64_t>{3, 1};
  // node_tree's first argument is the root index. Here node 2 is the root at depth 0 and splits
  // into leaves 0 and 1 at depth 1.
  const ir::TreeDefinition tree = node_tree(
      2, {leaf(0, 1, class_leaf(0, -1.0), leaf_stats), leaf(1, 1, class_leaf(1, 2.5), stats(2)),
          binary(2, 0, numeric_split(0, 3, 1.5), 0, 1, root_stats)});
  const std::vector<std::string> labels{"no", "yes"};
  // Tree index 4 shows that rows carry the index passed in, not a position in the frame.
  const TreeFrame frame = rows_of(tree, &labels, 4);
  expect_rectangular(frame);
  ASSERT_EQ(frame.rows(), 3u);
  EXPECT_EQ(frame.tree_index.values, (std::vector<std::uint64_t>{4, 4, 4}));
  EXPECT_EQ(text_column(frame.node_type),
            (std::vector<std::optional<std::string>>{"leaf", "leaf", "split"}));
  // Node ids are text because other tree shapes use ids such as 3.missing and level_0.
  EXPECT_EQ(text_column(frame.node_index),
            (std::vector<std::optional<std::string>>{"0", "1", "2"}));
  EXPECT_EQ(text_column(frame.parent_index),
            (std::vector<std::optional<std::string>>{"2", "2", std::nullopt}));
  EXPECT_EQ(frame.depth.values, (std::vector<std::uint64_t>{1, 1, 0}));
  // The split row.
  EXPECT_EQ(text(frame.left_child, 2), "0");
  EXPECT_EQ(text(frame.right_child, 2), "1");
  EXPECT_EQ(value(frame.split_feature, 2), 0u);
  EXPECT_EQ(text(frame.split_feature_name, 2), "f0");
  EXPECT_EQ(text(frame.split_type, 2), "numeric_bin_threshold");
  EXPECT_EQ(value(frame.threshold_bin, 2), 3u);
  EXPECT_EQ(value(frame.threshold_upper_bound, 2), 1.5);
  EXPECT_EQ(text(frame.operator_, 2), "<=");
  EXPECT_EQ(value(frame.impurity, 2), 0.5);
  EXPECT_EQ(value(frame.gain, 2), 0.25);
  EXPECT_EQ(value(frame.variance, 2), std::nullopt);
  EXPECT_EQ(counts(frame.class_counts, 2), (std::vector<std::uint64_t>{3, 3}));
  EXPECT_EQ(value(frame.leaf_value, 2), std::nullopt);
  EXPECT_EQ(texts(frame.branch_children, 2), std::nullopt);
  // The leaf rows.
  EXPECT_EQ(value(frame.leaf_value, 1), 2.5);
  EXPECT_EQ(value(frame.leaf_class_index, 1), 1u);
  EXPECT_EQ(text(frame.leaf_label, 0), "no");
  EXPECT_EQ(text(frame.leaf_label, 1), "yes");
  EXPECT_EQ(text(frame.split_type, 0), std::nullopt);
  EXPECT_EQ(text(frame.left_child, 0), std::nullopt);
  EXPECT_EQ(value(frame.impurity, 0), std::nullopt);
  EXPECT_EQ(counts(frame.class_counts, 0), (std::vector<std::uint64_t>{3, 1}));
  // Leaf 1 was given no class counts, so its cell is null while leaf 0 keeps {3, 1}.
  EXPECT_EQ(counts(frame.class_counts, 1), std::nullopt);
  // Sample counts come from each node's stats: 4 and 2 for the leaves, 6 for the split.
  EXPECT_EQ(frame.sample_count.values, (std::vector<std::uint64_t>{4, 2, 6}));

  // Without labels, or with an index past them, the label is null.
  const std::vector<std::string> short_labels{"no"};
  // Label lookup is by class index. Index 0 finds "no", and index 1 is past this one-entry list,
  // so it gives null.
  const TreeFrame unlabelled = rows_of(tree, &short_labels);
  EXPECT_EQ(text(unlabelled.leaf_label, 0), "no");
  EXPECT_EQ(text(unlabelled.leaf_label, 1), std::nullopt);
  // With no labels at all, all three rows are null.
  EXPECT_EQ(rows_of(tree).leaf_label.null_count, 3u);
}

TEST(TreeFrame, BooleanSplitAndUnknownUpperBoundLeaveThresholdColumnsNull) {
  ir::NodeStats split_stats = stats(4);
  split_stats.variance = std::numeric_limits<double>::quiet_NaN();  // no JSON number: null
  const ir::TreeDefinition tree = node_tree(
      2, {leaf(0, 1, value_leaf(1.0), stats(2)), leaf(1, 1, value_leaf(2.0), stats(2)),
          binary(2, 0, boolean_split(1), 0, 1, split_stats)});
  const TreeFrame frame = rows_of(tree);
  EXPECT_EQ(text(frame.split_type, 2), "boolean_test");
  EXPECT_EQ(value(frame.split_feature, 2), 1u);
  // A boolean split has no threshold bin, upper bound or operator, so all three cells are null.
  EXPECT_EQ(value(frame.threshold_bin, 2), std::nullopt);
  EXPECT_EQ(value(frame.threshold_upper_bound, 2), std::nullopt);
  EXPECT_EQ(text(frame.operator_, 2), std::nullopt);
  EXPECT_EQ(value(frame.variance, 2), std::nullopt);
  // Value leaves have no class index, so class index and label are null on all three rows.
  EXPECT_EQ(frame.leaf_class_index.null_count, 3u);
  EXPECT_EQ(frame.leaf_label.null_count, 3u);

  const ir::TreeDefinition unknown_bound = node_tree(
      2, {leaf(0, 1, value_leaf(1.0), stats(2)), leaf(1, 1, value_leaf(2.0), stats(2)),
          binary(2, 0, numeric_split(0, 9, std::nullopt), 0, 1, stats(4))});
  const TreeFrame bound = rows_of(unknown_bound);
  // The bin is kept even when its upper bound is unknown.
  EXPECT_EQ(value(bound.threshold_bin, 2), 9u);
  EXPECT_EQ(value(bound.threshold_upper_bound, 2), std::nullopt);
}

TEST(TreeFrame, MultiwaySplitIsFollowedByItsUnmatchedLeaf) {
  ir::NodeStats multiway_stats = stats(5);
  multiway_stats.impurity = 0.9;
  multiway_stats.gain = 0.4;
  multiway_stats.class_counts = std::vector<std::uint64_t>{2, 3};
  // Root 0 splits into leaf 1 and multiway node 3. Node 3 maps bin 1 to node 2 and bin 4 to node
  // 4, and its own class_leaf becomes an extra unmatched leaf row.
  const ir::TreeDefinition tree = node_tree(
      0, {binary(0, 0, numeric_split(1, 0, 0.0), 1, 3, stats(9)),
          leaf(1, 1, class_leaf(0, 0.0), stats(4)), leaf(2, 2, class_leaf(1, 1.0), stats(3)),
          multiway(3, 1, 0, {{1, 2}, {4, 4}}, class_leaf(1, 1.0), multiway_stats),
          leaf(4, 2, class_leaf(0, 0.0), stats(2))});
  const TreeFrame frame = rows_of(tree);
  expect_rectangular(frame);
  ASSERT_EQ(frame.rows(), 6u);
  // The unmatched leaf takes the id 3.missing and is placed directly after its multiway node,
  // before node 4.
  EXPECT_EQ(text_column(frame.node_index),
            (std::vector<std::optional<std::string>>{"0", "1", "2", "3", "3.missing", "4"}));
  EXPECT_EQ(text_column(frame.node_type),
            (std::vector<std::optional<std::string>>{"split", "leaf", "leaf", "split",
                                                     "unmatched_leaf", "leaf"}));
  EXPECT_EQ(text_column(frame.parent_index),
            (std::vector<std::optional<std::string>>{std::nullopt, "0", "3", "0", "3", "3"}));
  // The split row: branches, no threshold columns.
  EXPECT_EQ(counts(frame.branch_bins, 3), (std::vector<std::uint64_t>{1, 4}));
  EXPECT_EQ(texts(frame.branch_children, 3), (std::vector<std::string>{"2", "4"}));
  EXPECT_EQ(text(frame.split_type, 3), "binned_value_multiway");
  EXPECT_EQ(text(frame.split_feature_name, 3), "f0");
  EXPECT_EQ(value(frame.threshold_bin, 3), std::nullopt);
  EXPECT_EQ(text(frame.operator_, 3), std::nullopt);
  EXPECT_EQ(value(frame.impurity, 3), 0.9);
  // The unmatched leaf: one level down, the node's counts, no split statistics.
  EXPECT_EQ(value(frame.depth, 4), 2u);
  EXPECT_EQ(value(frame.leaf_value, 4), 1.0);
  EXPECT_EQ(value(frame.leaf_class_index, 4), 1u);
  // Sample and class counts come from the multiway node's own stats: 5 and {2, 3}.
  EXPECT_EQ(value(frame.sample_count, 4), 5u);
  EXPECT_EQ(counts(frame.class_counts, 4), (std::vector<std::uint64_t>{2, 3}));
  EXPECT_EQ(value(frame.impurity, 4), std::nullopt);
  EXPECT_EQ(value(frame.gain, 4), std::nullopt);
  EXPECT_EQ(text(frame.split_type, 4), std::nullopt);
  EXPECT_EQ(counts(frame.branch_bins, 4), std::nullopt);
  // Only the multiway row has branch bins, so 5 of the 6 rows are null.
  EXPECT_EQ(frame.branch_bins.null_count, 5u);
}

TEST(TreeFrame, ObliviousLevelsThenLeaves) {
  // A depth-2 oblivious tree yields two level rows, then 2^2 = 4 leaf rows. Every leaf sits at
  // depth 2 with the last level as its parent.
  const TreeFrame frame = rows_of(oblivious_tree(2));
  expect_rectangular(frame);
  EXPECT_EQ(text_column(frame.node_index),
            (std::vector<std::optional<std::string>>{"level_0", "level_1", "leaf_0", "leaf_1",
                                                     "leaf_2", "leaf_3"}));
  EXPECT_EQ(text_column(frame.node_type),
            (std::vector<std::optional<std::string>>{"level", "level", "leaf", "leaf", "leaf",
                                                     "leaf"}));
  EXPECT_EQ(text_column(frame.parent_index),
            (std::vector<std::optional<std::string>>{std::nullopt, "level_0", "level_1",
                                                     "level_1", "level_1", "level_1"}));
  EXPECT_EQ(frame.depth.values, (std::vector<std::uint64_t>{0, 1, 2, 2, 2, 2}));
  EXPECT_EQ(text_column(frame.representation)[0], "oblivious_levels");
  EXPECT_EQ(value(frame.threshold_bin, 1), 1u);
  EXPECT_EQ(value(frame.leaf_value, 5), 3.0);
  // Level rows carry split data but no leaf value.
  EXPECT_EQ(value(frame.leaf_value, 1), std::nullopt);

  // A depth-0 tree is a single leaf at depth 0 with no parent and no level rows.
  const TreeFrame flat = rows_of(oblivious_tree(0));
  ASSERT_EQ(flat.rows(), 1u);
  EXPECT_EQ(text(flat.node_index, 0), "leaf_0");
  EXPECT_EQ(text(flat.parent_index, 0), std::nullopt);
  EXPECT_EQ(value(flat.depth, 0), 0u);
}

TEST(TreeFrame, FailingTreeAddsNoRows) {
  ir::TreeDefinition missing_level = oblivious_tree(2);
  // Dropping the last level leaves a depth-2 tree with one level, so looking up level 1 fails.
  std::get<ir::TreeDefinition::ObliviousLevels>(missing_level.tree).levels.pop_back();
  TreeFrame frame;
  const auto appended = append_tree_rows(frame, 0, missing_level, nullptr);
  ASSERT_FALSE(appended.has_value());
  EXPECT_EQ(appended.error().to_string(), "Level index 1 is out of bounds for tree with 1 levels.");
  // Rows are added only when the whole tree succeeds, so no partial rows remain after the error.
  EXPECT_EQ(frame.rows(), 0u);
  expect_rectangular(frame);
}

TEST(TreeFrame, WholeForestInTreeOrder) {
  DecisionTreeRegressor tree;
  tree.feature_preprocessing = {data::FeaturePreprocessing::numeric({{0, 1.5}})};
  StandardRegressionTree nodes;
  nodes.nodes.push_back(regression_node::Leaf{1.0, 2, 0.5});
  nodes.nodes.push_back(regression_node::Leaf{2.0, 2, 0.5});
  nodes.nodes.push_back(regression_node::BinarySplit{0, 0, 0, 1, 4, 1.0, 0.5, 0.25});
  nodes.root = 2;
  tree.structure = nodes;
  tree.n_features = 1;
  RandomForest forest;
  // Three identical copies of one tree: a root split over two leaves.
  forest.trees = std::vector<DecisionTreeRegressor>(3, tree);
  forest.feature_preprocessing = tree.feature_preprocessing;
  forest.n_features = 1;
  forest.task = Task::Regression;
  const Model model{forest};

  // nullopt selects every tree, and rows are grouped by tree in index order.
  const auto all = tree_rows_from_model(model.kind(), std::nullopt, nullptr);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->tree_index.values, (std::vector<std::uint64_t>{0, 0, 0, 1, 1, 1, 2, 2, 2}));
  // Row 2 is the first tree's split node, and its variance is 0.25.
  EXPECT_EQ(value(all->variance, 2), 0.25);
  // Selecting tree 1 returns only its three rows, still tagged 1.
  const auto one = tree_rows_from_model(model.kind(), 1, nullptr);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->tree_index.values, (std::vector<std::uint64_t>{1, 1, 1}));
  // Index 7 is past the three trees, so the call fails and names both numbers.
  const auto missing = tree_rows_from_model(model.kind(), 7, nullptr);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "Tree index 7 is out of bounds for model with 3 trees.");
}

}  // namespace
}  // namespace arborvane::core::introspect
