/*
 * Lowers a trained model into an OptimizedRuntime variant. It handles single trees, random forests
 * and gradient-boosted trees. Oblivious trees become parallel per-level feature and threshold
 * arrays plus per-leaf values. Standard trees with only binary splits are rebuilt by append_node
 * into a preorder array in which each branch keeps its busier child right after it and reaches the
 * other child by a jump index. Classifier trees with any multiway split keep their arena indexing
 * node for node. Classifier leaf counts become probabilities through
 * normalized_probabilities_from_counts, and compact_binned_column stores bins in eight bits when
 * every one fits.
 */
#include <algorithm>
#include <cstddef>
#include <optional>

#include "core/lib/model.hpp"
#include "core/runtime/lowered_runtime.hpp"
#include "platform/check.hpp"
#include "platform/overloaded.hpp"

namespace arborvane::core {

using platform::Overloaded;

namespace {

// Shared message for every child-index bounds check in this file.
constexpr const char* kChildText = "child index within the tree arena";

// Reads sample_count from whichever alternative the node holds; append_node uses it to decide
// which child is placed next to its parent.
std::uint64_t sample_count_of(const RegressionNode& node) {
  return std::visit([](const auto& n) { return n.sample_count; }, node);
}

std::uint64_t sample_count_of(const TreeNode& node) {
  return std::visit([](const auto& n) { return n.sample_count; }, node);
}

// The shared flattening; `leaf` turns an arena leaf into the output's leaf record, `split`
// returns the arena node's binary split (or stops on a node a binary layout cannot hold).
template <class Arena, class Out, class LeafOf, class SplitOf>
std::uint64_t append_node(const Arena& tree, std::uint64_t node, std::vector<Out>& out,
                          LeafOf&& leaf_of, SplitOf&& split_of) {
  // Every arena index, including the root passed in by the public wrappers, is checked before it
  // is dereferenced.
  AV_CHECK(node < tree.nodes.size(), kChildText);
  // The parent's slot is reserved before either child is appended, which gives preorder with each
  // node ahead of its subtree. Later writes go through out[slot] and not a held reference, because
  // the recursive emplace_back calls may reallocate `out`.
  const std::uint64_t slot = out.size();
  out.emplace_back();
  const auto& arena_node = tree.nodes[node];
  // A non-empty result from leaf_of marks a leaf, which needs no children and is written straight
  // into the reserved slot.
  if (auto leaf = leaf_of(arena_node)) {
    out[slot] = std::move(*leaf);
    return slot;
  }
  const auto& split = split_of(arena_node);
  const std::uint64_t left = split.left_child;
  const std::uint64_t right = split.right_child;
  AV_CHECK(left < tree.nodes.size() && right < tree.nodes.size(), kChildText);
  // jump_index is a placeholder here and is set once the jump target's slot is known.
  OptimizedBranch branch{.feature_index = split.feature_index,
                         .threshold_bin = split.threshold_bin,
                         .jump_index = 0,
                         .jump_if_greater = true};
  // When both children are the same node, that subtree is appended once, directly after the
  // branch, and jump_index points at it too. Either outcome of the comparison therefore lands on
  // the same next record.
  if (left == right) {
    branch.jump_index = append_node(tree, left, out, leaf_of, split_of);
  } else {
    // Ties count as left-hot. For example, left 10 samples and right 90 make right hot: right goes
    // at slot+1, left becomes the jump target, and jump_if_greater turns false, so the flag
    // records which comparison outcome takes the jump.
    const bool right_is_hot =
        sample_count_of(tree.nodes[left]) < sample_count_of(tree.nodes[right]);
    branch.jump_if_greater = !right_is_hot;
    // The hot child is appended first, so it lands at slot+1. Only the cold child's slot needs to
    // be stored.
    append_node(tree, right_is_hot ? right : left, out, leaf_of, split_of);
    branch.jump_index = append_node(tree, right_is_hot ? left : right, out, leaf_of, split_of);
  }
  out[slot] = branch;
  return slot;
}

// Every arena node is scanned, including nodes the root cannot reach.
bool has_multiway_node(const StandardClassificationTree& tree) {
  for (const TreeNode& node : tree.nodes) {
    if (std::holds_alternative<classifier_node::MultiwaySplit>(node)) return true;
  }
  return false;
}

// Builds a direct bin-to-child table sized by the largest listed bin. For example, branches on
// bins 1 and 4 give a five-entry table whose entries 0, 2 and 3 hold kNoBranch. If two branches
// name the same bin, the later one wins. The split's own class counts become the fallback
// probabilities.
optimized_classifier_node::Multiway lower_multiway(const classifier_node::MultiwaySplit& split) {
  std::uint64_t max_bin = 0;
  for (const classifier_node::MultiwayBranch& branch : split.branches) {
    max_bin = std::max<std::uint64_t>(max_bin, branch.bin);
  }
  optimized_classifier_node::Multiway node;
  node.feature_index = split.feature_index;
  node.child_lookup.assign(max_bin + 1, kNoBranch);
  for (const classifier_node::MultiwayBranch& branch : split.branches) {
    node.child_lookup[branch.bin] = branch.child;
  }
  node.max_bin_index = max_bin;
  node.fallback_probabilities = normalized_probabilities_from_counts(split.class_counts);
  return node;
}

// Lowers node by node in arena order, so child indices and the root index carry over unchanged.
// Children are bounds-checked here because nothing re-lays them out.
optimized::StandardClassifier lower_standard(const StandardClassificationTree& tree,
                                             const std::vector<double>& labels) {
  optimized::StandardClassifier lowered;
  lowered.nodes.reserve(tree.nodes.size());
  for (const TreeNode& node : tree.nodes) {
    lowered.nodes.push_back(std::visit(
        Overloaded{
            [](const classifier_node::Leaf& leaf) -> OptimizedClassifierNode {
              return optimized_classifier_node::Leaf{
                  normalized_probabilities_from_counts(leaf.class_counts)};
            },
            [&](const classifier_node::BinarySplit& split) -> OptimizedClassifierNode {
              AV_CHECK(split.left_child < tree.nodes.size() &&
                           split.right_child < tree.nodes.size(),
                       kChildText);
              return optimized_classifier_node::Binary{
                  split.feature_index, split.threshold_bin, {split.left_child, split.right_child}};
            },
            [&](const classifier_node::MultiwaySplit& split) -> OptimizedClassifierNode {
              for (const auto& branch : split.branches) {
                AV_CHECK(branch.child < tree.nodes.size(), kChildText);
              }
              return lower_multiway(split);
            },
        },
        node));
  }
  lowered.root = tree.root;
  lowered.class_labels = labels;
  return lowered;
}

// Appends to the output arrays instead of replacing them, keeping level order, so index i in both
// arrays describes level i.
template <class Levels>
void copy_levels(const Levels& levels, std::vector<std::uint64_t>& features,
                 std::vector<std::uint16_t>& thresholds) {
  for (const ObliviousLevel& level : levels) {
    features.push_back(level.feature_index);
    thresholds.push_back(level.threshold_bin);
  }
}

OptimizedRuntime lower_classifier(const DecisionTreeClassifier& model) {
  return std::visit(
      Overloaded{
          [&](const ObliviousClassificationTree& tree) -> OptimizedRuntime {
            optimized::ObliviousClassifier lowered;
            copy_levels(tree.levels, lowered.feature_indices, lowered.threshold_bins);
            for (const auto& counts : tree.leaf_class_counts) {
              lowered.leaf_values.push_back(normalized_probabilities_from_counts(counts));
            }
            lowered.class_labels = model.class_labels;
            return {std::move(lowered)};
          },
          [&](const StandardClassificationTree& tree) -> OptimizedRuntime {
            // A single multiway node anywhere forces the arena layout for the whole tree.
            if (has_multiway_node(tree)) return {lower_standard(tree, model.class_labels)};
            optimized::BinaryClassifier lowered;
            lowered.nodes.reserve(tree.nodes.size());
            // Flattening starts at the root, so the root always becomes the first record. The
            // reserve is only a size hint for the common case.
            append_binary_classifier_node(tree, tree.root, lowered.nodes);
            lowered.class_labels = model.class_labels;
            return {std::move(lowered)};
          },
      },
      model.structure);
}

OptimizedRuntime lower_regressor(const DecisionTreeRegressor& model) {
  return std::visit(
      Overloaded{
          [](const ObliviousRegressionTree& tree) -> OptimizedRuntime {
            optimized::ObliviousRegressor lowered;
            copy_levels(tree.levels, lowered.feature_indices, lowered.threshold_bins);
            // Regression leaf values are copied unchanged; only classifier counts need
            // normalizing.
            lowered.leaf_values = tree.leaf_values;
            return {std::move(lowered)};
          },
          [](const StandardRegressionTree& tree) -> OptimizedRuntime {
            optimized::BinaryRegressor lowered;
            lowered.nodes.reserve(tree.nodes.size());
            append_binary_regressor_node(tree, tree.root, lowered.nodes);
            return {std::move(lowered)};
          },
      },
      model.structure);
}

// These overloads let lower_members pick the lowering by tree type at compile time.
OptimizedRuntime lower_tree(const DecisionTreeClassifier& tree) { return lower_classifier(tree); }
OptimizedRuntime lower_tree(const DecisionTreeRegressor& tree) { return lower_regressor(tree); }

// Produces one runtime per member tree, in member order.
template <class Tree>
std::vector<OptimizedRuntime> lower_members(const std::vector<Tree>& trees) {
  std::vector<OptimizedRuntime> lowered;
  lowered.reserve(trees.size());
  for (const Tree& tree : trees) lowered.push_back(lower_tree(tree));
  return lowered;
}

}  // namespace

// Returns the slot that `node` received in `out`. std::get throws std::bad_variant_access if a
// node is neither a leaf nor a binary split.
std::uint64_t append_binary_regressor_node(const StandardRegressionTree& tree, std::uint64_t node,
                                           std::vector<OptimizedBinaryRegressorNode>& out) {
  return append_node(
      tree, node, out,
      [](const RegressionNode& n) -> std::optional<OptimizedBinaryRegressorNode> {
        if (const auto* leaf = std::get_if<regression_node::Leaf>(&n)) {
          return optimized_binary_regressor_node::Leaf{leaf->value};
        }
        return std::nullopt;
      },
      [](const RegressionNode& n) -> const regression_node::BinarySplit& {
        return std::get<regression_node::BinarySplit>(n);
      });
}

// This is reached only after has_multiway_node has returned false. The check turns a multiway node
// that gets here anyway into a check failure instead of an invalid access.
std::uint64_t append_binary_classifier_node(const StandardClassificationTree& tree,
                                            std::uint64_t node,
                                            std::vector<OptimizedBinaryClassifierNode>& out) {
  return append_node(
      tree, node, out,
      [](const TreeNode& n) -> std::optional<OptimizedBinaryClassifierNode> {
        if (const auto* leaf = std::get_if<classifier_node::Leaf>(&n)) {
          return optimized_binary_classifier_node::Leaf{
              normalized_probabilities_from_counts(leaf->class_counts)};
        }
        return std::nullopt;
      },
      [](const TreeNode& n) -> const classifier_node::BinarySplit& {
        const auto* split = std::get_if<classifier_node::BinarySplit>(&n);
        AV_CHECK(split != nullptr,
                 "multiway nodes are filtered out before binary layout construction");
        return *split;
      });
}

// Divides each count by the total. For example, {1, 3} gives {0.25, 0.75}. Empty or all-zero
// counts give zeros of the same length, so a zero total is never divided by.
std::vector<double> normalized_probabilities_from_counts(const std::vector<std::uint64_t>& counts) {
  std::uint64_t total = 0;
  for (const std::uint64_t count : counts) total += count;
  std::vector<double> probabilities(counts.size(), 0.0);
  if (total == 0) return probabilities;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    probabilities[i] = static_cast<double>(counts[i]) / static_cast<double>(total);
  }
  return probabilities;
}

// Dispatches on the model kind. Ensemble members are lowered one by one and wrapped with their
// ensemble parameters.
OptimizedRuntime OptimizedRuntime::from_model(const Model& model) {
  return std::visit(
      Overloaded{
          [](const DecisionTreeClassifier& tree) { return lower_classifier(tree); },
          [](const DecisionTreeRegressor& tree) { return lower_regressor(tree); },
          [](const RandomForest& forest) -> OptimizedRuntime {
            // Checked first because the classifier branch reads trees.front(), which an empty
            // vector cannot supply.
            AV_CHECK(forest.tree_count() != 0, "random forest holds trees");
            return std::visit(
                Overloaded{
                    [&](const std::vector<DecisionTreeClassifier>& trees) -> OptimizedRuntime {
                      // Forest class labels come from the first member, so every member is
                      // expected to share them.
                      return {optimized::ForestClassifier{lower_members(trees),
                                                          trees.front().class_labels}};
                    },
                    [](const std::vector<DecisionTreeRegressor>& trees) -> OptimizedRuntime {
                      return {optimized::ForestRegressor{lower_members(trees)}};
                    },
                },
                forest.trees);
          },
          [](const GradientBoostedTrees& boosted) -> OptimizedRuntime {
            switch (boosted.task) {
              case Task::Classification:
                // The labels are dereferenced just below, so a classification model without them
                // stops here.
                AV_CHECK(boosted.class_labels.has_value(),
                         "classification boosting stores class labels");
                return {optimized::BoostedBinaryClassifier{lower_members(boosted.trees),
                                                           boosted.tree_weights,
                                                           boosted.base_score,
                                                           *boosted.class_labels}};
              case Task::Regression:
                return {optimized::BoostedRegressor{lower_members(boosted.trees),
                                                    boosted.tree_weights, boosted.base_score}};
            }
            // Reached only if `task` holds a value outside the two enumerators, since every
            // handled case returns.
            internal_failure("unknown task");
          },
      },
      model.kind());
}

// Each alternative is listed without a generic fallback, so std::visit fails to compile if a
// variant alternative is added without being listed here.
bool OptimizedRuntime::is_classifier() const {
  return std::visit(
      Overloaded{
          [](const optimized::BinaryClassifier&) { return true; },
          [](const optimized::StandardClassifier&) { return true; },
          [](const optimized::ObliviousClassifier&) { return true; },
          [](const optimized::BinaryRegressor&) { return false; },
          [](const optimized::ObliviousRegressor&) { return false; },
          [](const optimized::ForestClassifier&) { return true; },
          [](const optimized::ForestRegressor&) { return false; },
          [](const optimized::BoostedBinaryClassifier&) { return true; },
          [](const optimized::BoostedRegressor&) { return false; },
      },
      variant);
}

namespace optimized {
// Member-wise equality; the trees are compared element by element through OptimizedRuntime's own
// equality.
bool operator==(const ForestClassifier& a, const ForestClassifier& b) {
  return a.trees == b.trees && a.class_labels == b.class_labels;
}
bool operator==(const ForestRegressor& a, const ForestRegressor& b) { return a.trees == b.trees; }
bool operator==(const BoostedBinaryClassifier& a, const BoostedBinaryClassifier& b) {
  return a.trees == b.trees && a.tree_weights == b.tree_weights &&
         a.base_score == b.base_score && a.class_labels == b.class_labels;
}
bool operator==(const BoostedRegressor& a, const BoostedRegressor& b) {
  return a.trees == b.trees && a.tree_weights == b.tree_weights && a.base_score == b.base_score;
}
}  // namespace optimized

// Narrows to eight bits only if every bin is at most 255. A single bin of 256 keeps the whole
// column at sixteen bits. An empty column takes the eight-bit form.
CompactBinnedColumn compact_binned_column(const std::vector<std::uint16_t>& bins) {
  for (const std::uint16_t bin : bins) {
    if (bin > 255) return {bins};
  }
  std::vector<std::uint8_t> narrow(bins.size());
  for (std::size_t i = 0; i < bins.size(); ++i) narrow[i] = static_cast<std::uint8_t>(bins[i]);
  return {std::move(narrow)};
}

std::uint64_t CompactBinnedColumn::size() const {
  return std::visit([](const auto& values) -> std::uint64_t { return values.size(); }, bins);
}

// Bounds-checks the row and widens the stored value back to sixteen bits, whichever width is
// stored.
std::uint16_t CompactBinnedColumn::at(std::uint64_t row) const {
  return std::visit(
      [&](const auto& values) -> std::uint16_t {
        AV_CHECK(row < values.size(), "row index within the binned column");
        return values[row];
      },
      bins);
}

// The feature index is checked here and the row index inside at().
std::uint16_t ColumnMajorBinnedMatrix::bin(std::uint64_t feature, std::uint64_t row) const {
  AV_CHECK(feature < columns.size(), "column index within the binned matrix");
  return columns[feature].at(row);
}

}  // namespace arborvane::core
