/*
 * Rebuilds a trained model from a parsed document and checks everything prediction relies on.
 * model_from_ir first checks version, format and inference options and maps the algorithm, task,
 * tree type and criterion names. It then rebuilds the per-feature preprocessing and class labels
 * into one SingleTreeSettings shared by every tree. Each tree passes representation and split-kind
 * checks, is converted into the learner's arena with Slots placing values by the indices the
 * document gives, and is checked structurally. Ensembles are also bounded in filled class counts
 * and copied boundaries before their members are rebuilt, in sequence or on a pool, and the first
 * error in document order is returned.
 */
#include "core/ir/import.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/ir/document_json.hpp"
#include "core/tree/options.hpp"
#include "platform/cores.hpp"
#include "platform/check.hpp"
#include "platform/numfmt.hpp"
#include "platform/str_cat.hpp"
#include "platform/overloaded.hpp"

namespace arborvane::core::ir {

using platform::Overloaded;

namespace {

using platform::format_display;
using platform::str_cat;

// Each helper wraps a message in the matching IrError alternative.
IrError tree_node_error(std::string detail) {
  return IrError{IrError::InvalidTreeNode{std::move(detail)}};
}
IrError leaf_payload_error(std::string detail) {
  return IrError{IrError::InvalidLeafPayload{std::move(detail)}};
}
IrError inference_options_error(std::string detail) {
  return IrError{IrError::InvalidInferenceOptions{std::move(detail)}};
}

// Values placed by the index the document gives them, into as many slots as the list they
// come from has elements: every index in range, none twice, none missing.
template <class T>
class Slots {
 public:
  // Both vectors have count entries. filled_ records which slots place() has set, so a
  // default-constructed T is never taken for a placed value.
  explicit Slots(std::size_t count) : values_(count), filled_(count, 0) {}

  // An index at or past the slot count, or one already placed, is refused, and the slot keeps its
  // earlier value. For example, with three slots the indices 2, 0, 0 fail on the second 0 as a
  // duplicate.
  std::optional<IrError> place(std::uint64_t index, T value) {
    if (index >= values_.size()) {
      return tree_node_error(str_cat("node index ", index, " is out of bounds"));
    }
    if (filled_[index] != 0) return tree_node_error(str_cat("duplicate node index ", index));
    values_[index] = std::move(value);
    filled_[index] = 1;
    return std::nullopt;
  }

  // Callable only on an rvalue, since it moves the values out. The first unfilled index in
  // ascending order is the one reported.
  std::expected<std::vector<T>, IrError> finish() && {
    for (std::size_t i = 0; i < filled_.size(); ++i) {
      if (filled_[i] == 0) {
        return std::unexpected(tree_node_error(str_cat("missing node index ", i)));
      }
    }
    return std::move(values_);
  }

 private:
  std::vector<T> values_;
  std::vector<std::uint8_t> filled_;
};

// ---- node trees ----------------------------------------------------------------------------

std::uint64_t split_feature(const BinarySplit& split) {
  // Both split kinds carry feature_index, so the visit reads it from either.
  return std::visit([](const auto& s) { return s.feature_index; }, split.split);
}

// The threshold the stored split compares bins with; a boolean test sends false (0) left.
std::uint16_t split_threshold(const BinarySplit& split) {
  if (const auto* numeric = std::get_if<BinarySplit::NumericBinThreshold>(&split.split)) {
    return numeric->threshold_bin;
  }
  return 0;
}

// Moves the document's counts out when present. Otherwise it makes class_count zeros;
// check_filled_class_counts bounds how many such zero vectors a document can cause.
std::vector<std::uint64_t> counts_or_zeros(std::optional<std::vector<std::uint64_t>>& counts,
                                           std::size_t class_count) {
  if (counts) return std::move(*counts);
  return std::vector<std::uint64_t>(class_count, 0);
}

// node_id is written before any failure can occur, and rebuild_arena uses it only after a success.
// Class counts are taken as given here; check_node_tree later compares their size with the class
// count.
std::expected<TreeNode, IrError> classifier_node_from_ir(NodeTreeNode& node,
                                                         std::span<const double> labels,
                                                         std::uint64_t& node_id) {
  using Result = std::expected<TreeNode, IrError>;
  return std::visit(
      Overloaded{
          [&](NodeTreeNode::Leaf& leaf) -> Result {
            node_id = leaf.node_id;
            // The leaf's class must be a valid index whose stored value matches that label bit for
            // bit.
            const auto class_index = classifier_class_index(leaf.leaf, labels);
            if (!class_index) return std::unexpected(class_index.error());
            return classifier_node::Leaf{
                .class_counts = counts_or_zeros(leaf.stats.class_counts, labels.size()),
                .class_index = *class_index,
                .sample_count = leaf.stats.sample_count};
          },
          [&](NodeTreeNode::BinaryBranch& branch) -> Result {
            node_id = branch.node_id;
            // An absent impurity or gain becomes 0.0.
            return classifier_node::BinarySplit{
                .class_counts = counts_or_zeros(branch.stats.class_counts, labels.size()),
                .feature_index = split_feature(branch.split),
                .threshold_bin = split_threshold(branch.split),
                .left_child = branch.children.left,
                .right_child = branch.children.right,
                .sample_count = branch.stats.sample_count,
                .impurity = branch.stats.impurity.value_or(0.0),
                .gain = branch.stats.gain.value_or(0.0)};
          },
          [&](NodeTreeNode::MultiwayBranch& branch) -> Result {
            node_id = branch.node_id;
            // The unmatched leaf gives the class used when no branch bin matches, and it is
            // checked like any other leaf's class.
            const auto fallback = classifier_class_index(branch.unmatched_leaf, labels);
            if (!fallback) return std::unexpected(fallback.error());
            std::vector<classifier_node::MultiwayBranch> branches;
            branches.reserve(branch.branches.size());
            // Branch order is kept as written, so check_node_tree can require strictly ascending
            // bins.
            for (const MultiwayBranch& b : branch.branches) branches.push_back({b.bin, b.child});
            return classifier_node::MultiwaySplit{
                .branches = std::move(branches),
                .class_counts = counts_or_zeros(branch.stats.class_counts, labels.size()),
                .feature_index = branch.split.feature_index,
                .class_index = *fallback,
                .sample_count = branch.stats.sample_count,
                .impurity = branch.stats.impurity.value_or(0.0),
                .gain = branch.stats.gain.value_or(0.0)};
          },
      },
      node.node);
}

// Only regression_value leaves and binary branches convert. Variance stays optional on leaves but
// becomes 0.0 on branches when it is absent.
std::expected<RegressionNode, IrError> regressor_node_from_ir(NodeTreeNode& node,
                                                              std::uint64_t& node_id) {
  using Result = std::expected<RegressionNode, IrError>;
  return std::visit(
      Overloaded{
          [&](NodeTreeNode::Leaf& leaf) -> Result {
            node_id = leaf.node_id;
            const auto* value = std::get_if<LeafPayload::RegressionValue>(&leaf.leaf.payload);
            if (value == nullptr) {
              return std::unexpected(
                  leaf_payload_error("regression trees require regression_value leaves"));
            }
            return regression_node::Leaf{.value = value->value,
                                         .sample_count = leaf.stats.sample_count,
                                         .variance = leaf.stats.variance};
          },
          [&](NodeTreeNode::BinaryBranch& branch) -> Result {
            node_id = branch.node_id;
            return regression_node::BinarySplit{.feature_index = split_feature(branch.split),
                                                .threshold_bin = split_threshold(branch.split),
                                                .left_child = branch.children.left,
                                                .right_child = branch.children.right,
                                                .sample_count = branch.stats.sample_count,
                                                .impurity = branch.stats.impurity.value_or(0.0),
                                                .gain = branch.stats.gain.value_or(0.0),
                                                .variance = branch.stats.variance.value_or(0.0)};
          },
          [&](NodeTreeNode::MultiwayBranch&) -> Result {
            // node_id is left unset here because this error ends the rebuild.
            return std::unexpected(
                tree_node_error("regression trees do not support multiway branches"));
          },
      },
      node.node);
}

// The arena of a node tree: every node converted by `convert(node, node_id)`, then placed at
// its node_id.
template <class Node, class Convert>
std::expected<std::vector<Node>, IrError> rebuild_arena(std::vector<NodeTreeNode>& nodes,
                                                        Convert&& convert) {
  // There is one slot per document node, so node ids must be exactly 0 to n-1, each used once, in
  // any order. For example, ids 1, 0, 2 fill a three-node arena, while ids 0, 1, 3 fail because 3
  // is out of bounds.
  Slots<Node> slots(nodes.size());
  for (NodeTreeNode& node : nodes) {
    // Reset for each node so that an earlier node's id never carries over.
    std::uint64_t node_id = 0;
    std::expected<Node, IrError> rebuilt = convert(node, node_id);
    // A conversion error is returned before this node's id is checked.
    if (!rebuilt) return std::unexpected(std::move(rebuilt.error()));
    if (auto error = slots.place(node_id, std::move(*rebuilt))) return std::unexpected(*error);
  }
  return std::move(slots).finish();
}

// What the structural checks read of an arena node: its split feature, its children in stored
// order, its class counts and whether its multiway bins are strictly ascending.
std::optional<std::uint64_t> split_feature_of(const TreeNode& node) {
  if (const auto* split = std::get_if<classifier_node::BinarySplit>(&node)) {
    return split->feature_index;
  }
  if (const auto* split = std::get_if<classifier_node::MultiwaySplit>(&node)) {
    return split->feature_index;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> split_feature_of(const RegressionNode& node) {
  if (const auto* split = std::get_if<regression_node::BinarySplit>(&node)) {
    return split->feature_index;
  }
  return std::nullopt;
}

template <class F>
void for_each_child(const TreeNode& node, F&& f) {
  if (const auto* split = std::get_if<classifier_node::BinarySplit>(&node)) {
    f(split->left_child);
    f(split->right_child);
  } else if (const auto* split = std::get_if<classifier_node::MultiwaySplit>(&node)) {
    for (const classifier_node::MultiwayBranch& branch : split->branches) f(branch.child);
  }
}

template <class F>
void for_each_child(const RegressionNode& node, F&& f) {
  if (const auto* split = std::get_if<regression_node::BinarySplit>(&node)) {
    f(split->left_child);
    f(split->right_child);
  }
}

// Every classifier node alternative carries class_counts. Regression nodes have none, so their
// size check is skipped.
const std::vector<std::uint64_t>* class_counts_of(const TreeNode& node) {
  return std::visit([](const auto& n) { return &n.class_counts; }, node);
}

const std::vector<std::uint64_t>* class_counts_of(const RegressionNode&) { return nullptr; }

// Only a multiway split can fail, and equal neighbouring bins count as out of order. For example,
// bins 0, 2, 5 pass and 0, 2, 2 fail.
bool bins_ascending(const TreeNode& node) {
  const auto* split = std::get_if<classifier_node::MultiwaySplit>(&node);
  if (split == nullptr) return true;
  for (std::size_t b = 1; b < split->branches.size(); ++b) {
    if (split->branches[b - 1].bin >= split->branches[b].bin) return false;
  }
  return true;
}

bool bins_ascending(const RegressionNode&) { return true; }

// Everything prediction relies on in a node tree: the root and every child name a node, every
// node is reached at most once from the root (so no walk can loop), splits read existing
// features, multiway lookups see sorted bins, and class counts have one entry per class.
// Nodes the root never reaches are kept: nothing visits them.
template <class Node>
std::optional<IrError> check_node_tree(const std::vector<Node>& nodes, std::uint64_t root,
                                       std::uint64_t feature_count, std::size_t class_count) {
  const std::uint64_t n = nodes.size();
  if (root >= n) {
    return tree_node_error(
        str_cat("root_node_id ", root, " names no node in a tree of ", n, " nodes"));
  }
  // This per-node pass covers every node, reached or not, and it must run before the walk below.
  // It rejects dangling children, so the walk can index reached and nodes with any child id.
  for (std::uint64_t i = 0; i < n; ++i) {
    const Node& node = nodes[i];
    const std::optional<std::uint64_t> feature = split_feature_of(node);
    if (feature && *feature >= feature_count) {
      return tree_node_error(str_cat("node ", i, " splits on feature ", *feature,
                                     ", but the model has ", feature_count, " features"));
    }
    // Only the first out-of-range child of a node is reported.
    std::optional<std::uint64_t> dangling;
    for_each_child(node, [&](std::uint64_t child) {
      if (child >= n && !dangling) dangling = child;
    });
    if (dangling) {
      return tree_node_error(str_cat("node ", i, " has child ", *dangling,
                                     ", which names no node in a tree of ", n, " nodes"));
    }
    if (!bins_ascending(node)) {
      return tree_node_error(str_cat("the branch bins of node ", i, " are not strictly ascending"));
    }
    const std::vector<std::uint64_t>* counts = class_counts_of(node);
    if (counts != nullptr && counts->size() != class_count) {
      return tree_node_error(str_cat("node ", i, " has ", counts->size(), " class counts for ",
                                     class_count, " classes"));
    }
  }
  // A node reached twice is shared by two parents or sits on a cycle; either way a walk from
  // the root could revisit it, so each node may be reached at most once.
  std::vector<std::uint8_t> reached(n, 0);
  std::vector<std::uint64_t> pending{root};
  // The root is marked before the walk, so a child that points back at the root counts as a
  // revisit.
  reached[root] = 1;
  std::optional<std::uint64_t> revisited;
  // The walk is depth-first over a stack and stops at the first revisit. For example, if root 0
  // has children 1 and 2 and node 1 also names 2, node 2 is popped as a leaf, node 1 then reaches
  // 2 again, and node 2 is reported.
  while (!pending.empty() && !revisited) {
    const std::uint64_t node = pending.back();
    pending.pop_back();
    for_each_child(nodes[node], [&](std::uint64_t child) {
      // Once a revisit is found, the remaining siblings are skipped.
      if (revisited) return;
      if (reached[child] != 0) {
        revisited = child;
        return;
      }
      reached[child] = 1;
      pending.push_back(child);
    });
  }
  if (revisited) {
    return tree_node_error(
        str_cat("node ", *revisited, " is reached more than once from the root"));
  }
  return std::nullopt;
}

// ---- oblivious trees -----------------------------------------------------------------------

std::vector<core::ObliviousLevel> oblivious_splits(const std::vector<ObliviousLevel>& levels) {
  // Produces one learner level per document level, in the same order. A boolean test gets
  // threshold bin 0, the same value split_threshold gives node trees.
  std::vector<core::ObliviousLevel> splits;
  splits.reserve(levels.size());
  for (const ObliviousLevel& level : levels) {
    core::ObliviousLevel split;
    std::visit(Overloaded{
                   [&](const ObliviousSplit::BooleanTest& test) {
                     split.feature_index = test.feature_index;
                     split.threshold_bin = 0;
                   },
                   [&](const ObliviousSplit::NumericBinThreshold& threshold) {
                     split.feature_index = threshold.feature_index;
                     split.threshold_bin = threshold.threshold_bin;
                   },
               },
               level.split.split);
    // An absent impurity or gain becomes 0.0.
    split.sample_count = level.stats.sample_count;
    split.impurity = level.stats.impurity.value_or(0.0);
    split.gain = level.stats.gain.value_or(0.0);
    splits.push_back(split);
  }
  return splits;
}

// Levels and leaves that prediction can index: a bounded number of levels, 2^levels leaves,
// splits on existing features.
std::optional<IrError> check_oblivious_shape(const std::vector<core::ObliviousLevel>& levels,
                                             std::size_t leaf_count,
                                             std::uint64_t feature_count) {
  // Depth is checked before the shift below, so the shift is taken only for a depth within
  // kMaxObliviousLevels.
  if (levels.size() > kMaxObliviousLevels) {
    return tree_node_error(str_cat("an oblivious tree of depth ", levels.size(),
                                   " is deeper than the supported ", kMaxObliviousLevels));
  }
  // For example, depth 3 needs 1 << 3 = 8 leaves, so 7 or 9 leaves fail. Depth 0 needs exactly one
  // leaf.
  const std::uint64_t needed = std::uint64_t{1} << levels.size();
  if (leaf_count != needed) {
    return tree_node_error(str_cat("an oblivious tree of depth ", levels.size(), " needs ",
                                   needed, " leaves, found ", leaf_count));
  }
  for (std::size_t level = 0; level < levels.size(); ++level) {
    if (levels[level].feature_index >= feature_count) {
      return tree_node_error(str_cat("level ", level, " splits on feature ",
                                     levels[level].feature_index, ", but the model has ",
                                     feature_count, " features"));
    }
  }
  return std::nullopt;
}

std::expected<ObliviousClassificationTree, IrError> classifier_oblivious_from_ir(
    TreeDefinition::ObliviousLevels& tree, std::span<const double> labels,
    std::uint64_t feature_count) {
  // Sample counts are rebuilt first, which proves leaf_index is a permutation; class indices
  // follow, and the shape is checked last. A bad index or class on a leaf is therefore reported
  // before a wrong leaf count.
  auto sample_counts = rebuild_leaf_sample_counts(tree.leaves);
  if (!sample_counts) return std::unexpected(std::move(sample_counts.error()));
  std::vector<core::ObliviousLevel> levels = rebuild_classifier_oblivious_splits(tree.levels);
  auto class_indices = rebuild_classifier_leaf_indices(tree.leaves, labels);
  if (!class_indices) return std::unexpected(std::move(class_indices.error()));

  if (auto error = check_oblivious_shape(levels, tree.leaves.size(), feature_count)) {
    return std::unexpected(std::move(*error));
  }
  // Slots are known to be a permutation of the leaf list by now.
  std::vector<std::vector<std::uint64_t>> class_counts(tree.leaves.size());
  for (IndexedLeaf& leaf : tree.leaves) {
    // Missing counts become one zero per label, and counts that are given must have exactly one
    // entry per label.
    std::vector<std::uint64_t> counts = counts_or_zeros(leaf.stats.class_counts, labels.size());
    if (counts.size() != labels.size()) {
      return std::unexpected(tree_node_error(str_cat("leaf ", leaf.leaf_index, " has ",
                                                     counts.size(), " class counts for ",
                                                     labels.size(), " classes")));
    }
    class_counts[leaf.leaf_index] = std::move(counts);
  }
  return ObliviousClassificationTree{.levels = std::move(levels),
                                     .leaf_class_counts = std::move(class_counts),
                                     .leaf_class_indices = std::move(*class_indices),
                                     .leaf_sample_counts = std::move(*sample_counts)};
}

std::expected<ObliviousRegressionTree, IrError> regressor_oblivious_from_ir(
    const TreeDefinition::ObliviousLevels& tree, std::uint64_t feature_count) {
  // As for classifiers, placing the sample counts validates every leaf_index before the loop below
  // writes by it.
  auto sample_counts = rebuild_leaf_sample_counts(tree.leaves);
  if (!sample_counts) return std::unexpected(std::move(sample_counts.error()));
  std::vector<core::ObliviousLevel> levels = rebuild_regressor_oblivious_splits(tree.levels);
  // Slots are known to be a permutation of the leaf list by now.
  std::vector<double> values(tree.leaves.size(), 0.0);
  std::vector<std::optional<double>> variances(tree.leaves.size());
  // Values and variances are written by leaf_index. Each index has already been accepted by
  // rebuild_leaf_sample_counts, which checks range, duplicates and gaps.
  for (const IndexedLeaf& leaf : tree.leaves) {
    const auto* value = std::get_if<LeafPayload::RegressionValue>(&leaf.leaf.payload);
    if (value == nullptr) {
      return std::unexpected(
          leaf_payload_error("regression oblivious leaves require regression_value"));
    }
    values[leaf.leaf_index] = value->value;
    variances[leaf.leaf_index] = leaf.stats.variance;
  }
  if (auto error = check_oblivious_shape(levels, tree.leaves.size(), feature_count)) {
    return std::unexpected(std::move(*error));
  }
  return ObliviousRegressionTree{.levels = std::move(levels),
                                 .leaf_values = std::move(values),
                                 .leaf_sample_counts = std::move(*sample_counts),
                                 .leaf_variances = std::move(variances)};
}

// ---- single trees --------------------------------------------------------------------------

std::string_view representation_word(const TreeDefinition& tree) {
  // This word is reported when a representation does not fit the tree type.
  return std::holds_alternative<TreeDefinition::NodeTree>(tree.tree) ? "node_tree"
                                                                     : "oblivious_levels";
}

// Oblivious levels need the Oblivious tree type. Classification node trees accept any other type,
// and regression node trees accept only Cart or Randomized. For example, a regression Id3 node
// tree is refused.
bool representation_fits(const TreeDefinition& tree, bool is_classification, TreeType type) {
  if (std::holds_alternative<TreeDefinition::ObliviousLevels>(tree.tree)) {
    return type == TreeType::Oblivious;
  }
  if (is_classification) return type != TreeType::Oblivious;
  return type == TreeType::Cart || type == TreeType::Randomized;
}

std::expected<DecisionTreeClassifier, IrError> classifier_from_ir(
    const SingleTreeSettings& settings, const std::vector<double>& labels,
    TreeDefinition& definition) {
  DecisionTreeClassifier model;
  // A node tree is converted, then checked against the schema's feature count and the label count,
  // and only then stored with the document's root id.
  if (auto* tree = std::get_if<TreeDefinition::NodeTree>(&definition.tree)) {
    auto nodes = rebuild_arena<TreeNode>(
        tree->nodes, [&](NodeTreeNode& node, std::uint64_t& node_id) {
          return classifier_node_from_ir(node, labels, node_id);
        });
    if (!nodes) return std::unexpected(std::move(nodes.error()));
    if (auto error =
            check_node_tree(*nodes, tree->root_node_id, settings.feature_count, labels.size())) {
      return std::unexpected(std::move(*error));
    }
    model.structure = StandardClassificationTree{std::move(*nodes), tree->root_node_id};
  } else {
    auto oblivious = classifier_oblivious_from_ir(
        std::get<TreeDefinition::ObliviousLevels>(definition.tree), labels,
        settings.feature_count);
    if (!oblivious) return std::unexpected(std::move(oblivious.error()));
    model.structure = std::move(*oblivious);
  }
  // The shared settings are copied into every rebuilt model, including the preprocessing records.
  // check_member_copies bounds this for ensembles.
  model.options = settings.options;
  model.class_labels = labels;
  model.feature_preprocessing = settings.preprocessing;
  model.n_features = settings.feature_count;
  model.canaries = settings.canaries;
  model.tree_type = settings.tree_type;
  model.criterion = settings.criterion;
  return model;
}

std::expected<DecisionTreeRegressor, IrError> regressor_from_ir(
    const SingleTreeSettings& settings, TreeDefinition& definition) {
  DecisionTreeRegressor model;
  if (auto* tree = std::get_if<TreeDefinition::NodeTree>(&definition.tree)) {
    auto nodes = rebuild_arena<RegressionNode>(tree->nodes, regressor_node_from_ir);
    if (!nodes) return std::unexpected(std::move(nodes.error()));
    // The class count is 0 because regression nodes carry no class counts, so it is never
    // compared.
    if (auto error = check_node_tree(*nodes, tree->root_node_id, settings.feature_count, 0)) {
      return std::unexpected(std::move(*error));
    }
    model.structure = StandardRegressionTree{std::move(*nodes), tree->root_node_id};
  } else {
    auto oblivious = regressor_oblivious_from_ir(
        std::get<TreeDefinition::ObliviousLevels>(definition.tree), settings.feature_count);
    if (!oblivious) return std::unexpected(std::move(oblivious.error()));
    model.structure = std::move(*oblivious);
  }
  model.options = settings.options;
  model.feature_preprocessing = settings.preprocessing;
  model.n_features = settings.feature_count;
  model.canaries = settings.canaries;
  // The regressor keeps its tree type in its algorithm field.
  model.algorithm = settings.tree_type;
  model.criterion = settings.criterion;
  return model;
}

// ---- whole documents -----------------------------------------------------------------------

// A classification node or leaf without class_counts gets one zero per class. Documents from
// training always list them; this bounds what a document that omits them can make us allocate.
constexpr std::uint64_t kMaxFilledClassCounts = std::uint64_t{1} << 24;

// Counts every node or leaf, across all trees, that leaves class_counts out; each one will later
// be filled with one zero per class.
std::uint64_t omitted_class_counts(const std::vector<TreeDefinition>& trees) {
  std::uint64_t omitted = 0;
  for (const TreeDefinition& tree : trees) {
    if (const auto* nodes = std::get_if<TreeDefinition::NodeTree>(&tree.tree)) {
      for (const NodeTreeNode& node : nodes->nodes) {
        std::visit([&](const auto& n) { omitted += n.stats.class_counts ? 0 : 1; }, node.node);
      }
    } else {
      for (const IndexedLeaf& leaf : std::get<TreeDefinition::ObliviousLevels>(tree.tree).leaves) {
        omitted += leaf.stats.class_counts ? 0 : 1;
      }
    }
  }
  return omitted;
}

std::optional<IrError> check_filled_class_counts(const std::vector<TreeDefinition>& trees,
                                                 std::uint64_t class_count) {
  // Zero classes fill nothing, and returning here keeps the division below from dividing by zero.
  if (class_count == 0) return std::nullopt;
  const std::uint64_t omitted = omitted_class_counts(trees);
  // Dividing the limit rather than multiplying the counts avoids overflow. For example, with 3
  // classes at most 2^24 / 3 = 5592405 nodes may omit their counts.
  if (omitted <= kMaxFilledClassCounts / class_count) return std::nullopt;
  return tree_node_error(str_cat(omitted, " nodes omit class_counts for ", class_count,
                                 " classes, more zeros than import fills in"));
}

// Every member of an ensemble keeps its own copy of the binning records, as after training. A
// small hostile document (a huge binning section, many trivial trees) must not make import
// copy it beyond what any trained model holds: 2^28 boundaries is 4 GiB of copies.
constexpr std::uint64_t kMaxCopiedBoundaries = std::uint64_t{1} << 28;

std::optional<IrError> check_member_copies(const std::vector<data::FeaturePreprocessing>& records,
                                           std::uint64_t members) {
  std::uint64_t boundaries = 0;
  for (const data::FeaturePreprocessing& record : records) boundaries += record.boundaries.size();
  // Testing members == 0 first keeps the division from dividing by zero. For example, 1000 trees
  // allow at most 2^28 / 1000 = 268435 boundaries in all.
  if (members == 0 || boundaries <= kMaxCopiedBoundaries / members) return std::nullopt;
  return IrError{IrError::InvalidPreprocessing{
      str_cat(boundaries, " bin boundaries are too many to copy into ", members, " trees")}};
}

std::uint64_t feature_sample_size(const TrainingMetadata& metadata, std::uint64_t feature_count) {
  // An absent max_features defaults to the feature count, and the result is never below 1, so a
  // schema with zero features still gives 1.
  return std::max<std::uint64_t>(1, metadata.max_features.value_or(feature_count));
}

}  // namespace

std::expected<std::uint64_t, IrError> classifier_class_index(
    const LeafPayload& payload, std::span<const double> class_labels) {
  // Only class_index leaves are accepted.
  const auto* leaf = std::get_if<LeafPayload::ClassIndex>(&payload.payload);
  if (leaf == nullptr) return std::unexpected(leaf_payload_error("expected class_index leaf"));
  if (leaf->class_index >= class_labels.size()) {
    return std::unexpected(
        leaf_payload_error(str_cat("class index ", leaf->class_index, " out of bounds")));
  }
  const double label = class_labels[leaf->class_index];
  // Comparing bit patterns demands an exact match, so 0.0 and -0.0 differ, and a NaN label matches
  // only a NaN with the same bits.
  if (std::bit_cast<std::uint64_t>(leaf->class_value) != std::bit_cast<std::uint64_t>(label)) {
    return std::unexpected(
        leaf_payload_error(str_cat("class value ", format_display(leaf->class_value),
                                   " does not match class order entry ", format_display(label))));
  }
  return leaf->class_index;
}

std::expected<std::vector<std::uint64_t>, IrError> rebuild_leaf_sample_counts(
    const std::vector<IndexedLeaf>& leaves) {
  // Sample counts come back only when the leaf_index values form a permutation of 0 to n-1. The
  // oblivious rebuilds rely on this before writing by leaf_index.
  Slots<std::uint64_t> slots(leaves.size());
  for (const IndexedLeaf& leaf : leaves) {
    if (auto error = slots.place(leaf.leaf_index, leaf.stats.sample_count)) {
      return std::unexpected(std::move(*error));
    }
  }
  return std::move(slots).finish();
}

std::expected<std::vector<std::uint64_t>, IrError> rebuild_classifier_leaf_indices(
    const std::vector<IndexedLeaf>& leaves, std::span<const double> class_labels) {
  Slots<std::uint64_t> slots(leaves.size());
  for (const IndexedLeaf& leaf : leaves) {
    // The class is checked before placement, so a leaf that has both a bad class and a duplicate
    // index reports the class error.
    const auto class_index = classifier_class_index(leaf.leaf, class_labels);
    if (!class_index) return std::unexpected(class_index.error());
    if (auto error = slots.place(leaf.leaf_index, *class_index)) {
      return std::unexpected(std::move(*error));
    }
  }
  return std::move(slots).finish();
}

std::vector<core::ObliviousLevel> rebuild_classifier_oblivious_splits(
    const std::vector<ObliviousLevel>& levels) {
  // Classifier and regressor levels convert the same way.
  return oblivious_splits(levels);
}

std::vector<core::ObliviousLevel> rebuild_regressor_oblivious_splits(
    const std::vector<ObliviousLevel>& levels) {
  return oblivious_splits(levels);
}

namespace {

// A split must test its feature the way the feature is binned: export writes a boolean test
// for a binary feature and a bin threshold for a numeric one, so a mismatched split would come
// back as the other kind and predict differently.
std::optional<IrError> split_kind_error(const TreeDefinition& tree,
                                        const std::vector<data::FeaturePreprocessing>& preprocessing) {
  const auto check = [&](const char* where, std::uint64_t at, std::uint64_t feature,
                         bool boolean_test) -> std::optional<IrError> {
    if (feature >= preprocessing.size()) return std::nullopt;  // the structural checks say so
    const bool binary = preprocessing[feature].kind == data::FeaturePreprocessing::Kind::Binary;
    if (binary == boolean_test) return std::nullopt;
    return tree_node_error(str_cat(where, " ", at, " splits on feature ", feature, " with a ",
                                   boolean_test ? "boolean_test" : "numeric_bin_threshold",
                                   ", but the feature's preprocessing is ",
                                   binary ? "binary" : "numeric"));
  };
  // Only binary branches are checked; leaves and multiway branches are skipped. A failing node is
  // named by its document node_id.
  if (const auto* nodes = std::get_if<TreeDefinition::NodeTree>(&tree.tree)) {
    for (const NodeTreeNode& node : nodes->nodes) {
      const auto* branch = std::get_if<NodeTreeNode::BinaryBranch>(&node.node);
      if (branch == nullptr) continue;
      const bool boolean_test = std::holds_alternative<BinarySplit::BooleanTest>(branch->split.split);
      if (auto error = check("node", branch->node_id, split_feature(branch->split), boolean_test)) {
        return error;
      }
    }
    return std::nullopt;
  }
  // Oblivious levels are named by their position in the list.
  const auto& levels = std::get<TreeDefinition::ObliviousLevels>(tree.tree).levels;
  for (std::size_t level = 0; level < levels.size(); ++level) {
    const ObliviousSplit& split = levels[level].split;
    const bool boolean_test = std::holds_alternative<ObliviousSplit::BooleanTest>(split.split);
    const std::uint64_t feature =
        std::visit([](const auto& s) { return s.feature_index; }, split.split);
    if (auto error = check("level", level, feature, boolean_test)) return error;
  }
  return std::nullopt;
}


// One tree of a document as the learner's own tree: DecisionTreeClassifier for classification
// settings, DecisionTreeRegressor otherwise.
template <class Tree>
std::expected<Tree, IrError> tree_from_ir_parts(const SingleTreeSettings& settings,
                                                TreeDefinition tree_definition) {
  // Checks run in this order: representation, class labels, split kinds, and then conversion. The
  // first failure is returned.
  if (!representation_fits(tree_definition, settings.is_classification, settings.tree_type)) {
    return std::unexpected(IrError{
        IrError::UnsupportedRepresentation{std::string(representation_word(tree_definition))}});
  }
  // Labels that model_from_ir could not find are reported here, once for each classification tree
  // rebuilt.
  if (settings.is_classification && !settings.class_labels) {
    return std::unexpected(IrError{IrError::MissingClassLabels{}});
  }
  if (auto error = split_kind_error(tree_definition, settings.preprocessing)) {
    return std::unexpected(std::move(*error));
  }
  if constexpr (std::is_same_v<Tree, DecisionTreeClassifier>) {
    AV_CHECK(settings.is_classification, "classification trees are rebuilt from classification settings");
    return classifier_from_ir(settings, *settings.class_labels, tree_definition);
  } else {
    AV_CHECK(!settings.is_classification, "regression trees are rebuilt from regression settings");
    return regressor_from_ir(settings, tree_definition);
  }
}

// The members of an ensemble, in document order; the first failing tree's error is returned.
template <class Tree>
std::expected<std::vector<Tree>, IrError> ensemble_members(const SingleTreeSettings& settings,
                                                           std::vector<TreeDefinition>& trees,
                                                           platform::ThreadPool* pool) {
  // Each task moves its own tree out of the list, so on either path the list is left holding
  // moved-from definitions.
  if (pool != nullptr) {
    std::vector<std::expected<Tree, IrError>> rebuilt = pool->parallel_map(
        trees.size(),
        [&](std::size_t i) { return tree_from_ir_parts<Tree>(settings, std::move(trees[i])); });
    std::vector<Tree> members;
    members.reserve(rebuilt.size());
    // Results are read in index order after every tree has been rebuilt, so the error returned
    // comes from the first failing tree in the document, as on the sequential path. The sequential
    // path stops at that tree.
    for (std::expected<Tree, IrError>& member : rebuilt) {
      if (!member) return std::unexpected(std::move(member.error()));
      members.push_back(std::move(*member));
    }
    return members;
  }
  std::vector<Tree> members;
  members.reserve(trees.size());
  for (TreeDefinition& tree : trees) {
    std::expected<Tree, IrError> member = tree_from_ir_parts<Tree>(settings, std::move(tree));
    if (!member) return std::unexpected(std::move(member.error()));
    members.push_back(std::move(*member));
  }
  return members;
}

}  // namespace

std::expected<TrainedModel, IrError> single_model_from_ir_parts(
    const SingleTreeSettings& settings, TreeDefinition tree_definition) {
  // The classification flag alone picks the learner type for the tree.
  if (settings.is_classification) {
    auto tree = tree_from_ir_parts<DecisionTreeClassifier>(settings, std::move(tree_definition));
    if (!tree) return std::unexpected(std::move(tree.error()));
    return TrainedModel(std::move(*tree));
  }
  auto tree = tree_from_ir_parts<DecisionTreeRegressor>(settings, std::move(tree_definition));
  if (!tree) return std::unexpected(std::move(tree.error()));
  return TrainedModel(std::move(*tree));
}

std::expected<std::vector<data::FeaturePreprocessing>, IrError> feature_preprocessing_from_ir(
    const ModelPackageIr& document) {
  // n comes from the input schema, not from the trees or the model section.
  const std::uint64_t n = document.input_schema.feature_count;
  const std::vector<FeatureBinning>& entries = document.preprocessing.numeric_binning.features;
  const auto feature_index = [](const FeatureBinning& entry) {
    return std::visit([](const auto& binning) { return binning.feature_index; }, entry.binning);
  };
  // The error pairs the schema's feature count with index + 1.
  const auto mismatch = [n](std::uint64_t index) {
    return IrError{IrError::PreprocessingFeatureMismatch{n, index + 1}};
  };
  const IrError missing_entry{
      IrError::InvalidPreprocessing{"every feature must have a preprocessing entry"}};

  // Each of the n slots needs an entry of its own, so a count beyond the list cannot be
  // satisfied; saying so without allocating keeps a hostile count from sizing memory.
  if (n > entries.size()) {
    // Out-of-range indices are scanned for first, so this path returns the same error the full
    // pass below would give: a mismatch for the first such entry, or else a missing entry.
    for (const FeatureBinning& entry : entries) {
      if (feature_index(entry) >= n) return std::unexpected(mismatch(feature_index(entry)));
    }
    return std::unexpected(missing_entry);
  }
  std::vector<data::FeaturePreprocessing> slots(n);
  std::vector<std::uint8_t> filled(n, 0);
  // A later entry whose index is already filled replaces the earlier one.
  for (const FeatureBinning& entry : entries) {
    const std::uint64_t index = feature_index(entry);
    if (index >= n) return std::unexpected(mismatch(index));
    if (const auto* numeric = std::get_if<FeatureBinning::Numeric>(&entry.binning)) {
      slots[index] = data::FeaturePreprocessing::numeric(numeric->boundaries);
      data::settle_non_finite_bounds(slots[index].boundaries);
    } else {
      slots[index] = data::FeaturePreprocessing::binary();
    }
    filled[index] = 1;
  }
  // Every index below n must have received an entry.
  for (const std::uint8_t slot : filled) {
    if (slot == 0) return std::unexpected(missing_entry);
  }
  // Inference finds a value's bin by binary search over the bounds that are not NaN (no value
  // ever matches a NaN bound), which gives the first bound not below the value only when those
  // ascend; bins ascend as training writes them, which also bounds a feature to 65,536 entries.
  for (std::uint64_t feature = 0; feature < n; ++feature) {
    const std::vector<data::NumericBinBoundary>& boundaries = slots[feature].boundaries;
    double previous = -std::numeric_limits<double>::infinity();
    for (std::size_t b = 0; b < boundaries.size(); ++b) {
      const double bound = boundaries[b].upper_bound;
      // A NaN bound never counts as descending and never becomes the reference, so order is judged
      // over the non-NaN bounds only, while bin numbers must rise strictly at every position. For
      // example, bounds 1.0, NaN, 0.5 fail at 0.5 against 1.0, and bins 0, 1, 1 fail at the third
      // entry.
      const bool descends = bound < previous;
      if (!std::isnan(bound)) previous = bound;
      if ((b > 0 && boundaries[b].bin <= boundaries[b - 1].bin) || descends) {
        return std::unexpected(IrError{IrError::InvalidPreprocessing{
            str_cat("the boundaries of feature ", feature, " are not in ascending order")}});
      }
    }
  }
  return slots;
}

std::expected<std::vector<double>, IrError> classification_labels(const ModelPackageIr& document) {
  // The output schema's class order is preferred over the training metadata's labels.
  if (document.output_schema.class_order) return *document.output_schema.class_order;
  if (document.training_metadata.class_labels) return *document.training_metadata.class_labels;
  return std::unexpected(IrError{IrError::MissingClassLabels{}});
}

std::expected<TrainedModel, IrError> model_from_ir(ModelPackageIr document,
                                                   platform::ThreadPool* pool) {
  // Version and format are checked before anything else in the document is read.
  if (document.ir_version != kIrVersion) {
    return std::unexpected(IrError{IrError::UnsupportedIrVersion{document.ir_version}});
  }
  if (document.format_name != kFormatName) {
    return std::unexpected(IrError{IrError::UnsupportedIrFormat{document.format_name}});
  }
  ModelSection& section = document.model;
  if (section.supports_missing) {
    return std::unexpected(inference_options_error("missing values are not supported in IR v1"));
  }
  if (section.supports_categorical) {
    return std::unexpected(
        inference_options_error("categorical features are not supported in IR v1"));
  }
  const InferenceOptions& inference = document.inference_options;
  // Only the threshold comparison and NaN policy that export writes are accepted.
  if (inference.threshold_comparison != "leq_left_gt_right") {
    return std::unexpected(inference_options_error(
        str_cat("unsupported threshold comparison '", inference.threshold_comparison, "'")));
  }
  if (inference.nan_policy != "not_supported") {
    return std::unexpected(
        inference_options_error(str_cat("unsupported nan policy '", inference.nan_policy, "'")));
  }
  // Each name is looked up in its own table, and an unknown name is returned as that kind's own
  // error.
  const std::optional<TrainAlgorithm> algorithm = value_named(kAlgorithmNames, section.algorithm);
  if (!algorithm) return std::unexpected(IrError{IrError::UnsupportedAlgorithm{section.algorithm}});
  const std::optional<Task> task = value_named(kTaskNames, section.task);
  if (!task) return std::unexpected(IrError{IrError::UnsupportedTask{section.task}});
  const std::optional<TreeType> tree_type = value_named(kTreeTypeNames, section.tree_type);
  if (!tree_type) return std::unexpected(IrError{IrError::UnsupportedTreeType{section.tree_type}});
  const TrainingMetadata& metadata = document.training_metadata;
  const std::optional<Criterion> criterion = value_named(kCriterionNames, metadata.criterion);
  if (!criterion) {
    return std::unexpected(
        inference_options_error(str_cat("unsupported criterion '", metadata.criterion, "'")));
  }
  auto preprocessing = feature_preprocessing_from_ir(document);
  if (!preprocessing) return std::unexpected(std::move(preprocessing.error()));
  std::optional<std::vector<double>> class_labels;
  // A missing label list is not an error at this point. Classification trees and boosting report
  // it where they need labels.
  if (auto labels = classification_labels(document)) class_labels = std::move(*labels);

  const std::uint64_t feature_count = document.input_schema.feature_count;
  const bool is_classification = *task == Task::Classification;
  // Training options absent from the metadata fall back to max_depth 8, min_samples_split 2 and
  // min_samples_leaf 1. max_features is left unset and seed is 0 in every tree's options.
  const SingleTreeSettings settings{
      .is_classification = is_classification,
      .tree_type = *tree_type,
      .criterion = *criterion,
      .preprocessing = *preprocessing,
      .feature_count = feature_count,
      .options = DecisionTreeOptions{.max_features = std::nullopt,
                                     .max_depth = metadata.max_depth.value_or(8),
                                     .min_samples_split = metadata.min_samples_split.value_or(2),
                                     .min_samples_leaf = metadata.min_samples_leaf.value_or(1),
                                     .seed = 0},
      .canaries = metadata.canaries,
      .class_labels = class_labels,
  };
  std::vector<TreeDefinition>& trees = section.trees;
  // Bounds the zeros filled into omitted class counts. Only classification with labels can fill
  // any, because without labels each tree's rebuild fails first.
  const auto fillable = [&]() -> std::optional<IrError> {
    if (!is_classification || !class_labels) return std::nullopt;
    return check_filled_class_counts(trees, class_labels->size());
  };

  switch (*algorithm) {
    case TrainAlgorithm::Dt: {
      // A single-tree document must hold exactly one tree.
      if (trees.size() != 1) {
        return std::unexpected(IrError{IrError::UnexpectedTreeCount{trees.size()}});
      }
      if (auto error = fillable()) return std::unexpected(std::move(*error));
      return single_model_from_ir_parts(settings, std::move(trees.front()));
    }
    case TrainAlgorithm::Rf: {
      // Training never makes an empty forest, and an empty one has nothing to average.
      if (trees.empty()) {
        // An empty forest is refused before any other check.
        return std::unexpected(tree_node_error("a random forest needs at least one tree"));
      }
      if (auto error = fillable()) return std::unexpected(std::move(*error));
      // This runs before any member is rebuilt, so a document whose copies would exceed the bound
      // allocates none of them.
      if (auto error = check_member_copies(*preprocessing, trees.size())) {
        return std::unexpected(std::move(*error));
      }
      RandomForest forest;
      if (is_classification) {
        auto members = ensemble_members<DecisionTreeClassifier>(settings, trees, pool);
        if (!members) return std::unexpected(std::move(members.error()));
        forest.trees = std::move(*members);
      } else {
        auto members = ensemble_members<DecisionTreeRegressor>(settings, trees, pool);
        if (!members) return std::unexpected(std::move(members.error()));
        forest.trees = std::move(*members);
      }
      forest.oob_score = metadata.oob_score;
      forest.seed = metadata.seed;
      forest.feature_preprocessing = std::move(*preprocessing);
      // The forest's feature sample size is read from the metadata, never from the members'
      // options, which leave max_features unset.
      forest.max_features = feature_sample_size(metadata, feature_count);
      forest.n_features = feature_count;
      forest.task = *task;
      forest.compute_oob = metadata.compute_oob;
      forest.tree_type = *tree_type;
      forest.criterion = *criterion;
      return TrainedModel(std::move(forest));
    }
    case TrainAlgorithm::Gbm: {
      // Boosting skips the class-count bound because its members are always regression trees,
      // which fill no class counts. An empty tree list passes both this check and the weight check
      // below.
      if (auto error = check_member_copies(*preprocessing, trees.size())) {
        return std::unexpected(std::move(*error));
      }
      SingleTreeSettings member_settings = settings;
      // Boosted members are rebuilt as regression trees even for classification, where their
      // summed score picks one of two classes.
      member_settings.is_classification = false;
      auto members = ensemble_members<DecisionTreeRegressor>(member_settings, trees, pool);
      if (!members) return std::unexpected(std::move(members.error()));
      if (is_classification) {
        if (!class_labels) return std::unexpected(IrError{IrError::MissingClassLabels{}});
        // The sigmoid of the summed score chooses between exactly two classes.
        if (class_labels->size() != 2) {
          return std::unexpected(inference_options_error(
              str_cat("boosted classification needs exactly 2 class labels, found ",
                      class_labels->size())));
        }
      }
      std::vector<double>& weights = section.aggregation.tree_weights;
      // There must be one weight per member; for example, 100 trees with 99 weights fail.
      if (weights.size() != members->size()) {
        return std::unexpected(tree_node_error(str_cat("aggregation lists ", weights.size(),
                                                       " tree weights for ", members->size(),
                                                       " trees")));
      }
      GradientBoostedTrees boosted;
      boosted.seed = metadata.seed;
      boosted.trees = std::move(*members);
      boosted.tree_weights = std::move(weights);
      boosted.feature_preprocessing = std::move(*preprocessing);
      boosted.class_labels = std::move(class_labels);
      // Absent values take defaults: base score 0.0, learning rate 0.1, gradient fractions 0.2 and
      // 0.1, and bootstrap false.
      boosted.base_score = section.aggregation.base_score.value_or(0.0);
      boosted.learning_rate = metadata.learning_rate.value_or(0.1);
      boosted.top_gradient_fraction = metadata.top_gradient_fraction.value_or(0.2);
      boosted.other_gradient_fraction = metadata.other_gradient_fraction.value_or(0.1);
      boosted.max_features = feature_sample_size(metadata, feature_count);
      boosted.n_features = feature_count;
      boosted.canaries = metadata.canaries;
      boosted.task = *task;
      boosted.bootstrap = metadata.bootstrap.value_or(false);
      boosted.tree_type = *tree_type;
      return TrainedModel(std::move(boosted));
    }
  }
  // Reached only if algorithm holds a value outside the three cases above.
  internal_failure("unknown algorithm");
}

std::expected<TrainedModel, IrError> deserialize_model(std::string_view text) {
  // Large documents (ensembles) are read and rebuilt on every physical core; the model, or the
  // error, is the same as on one thread.
  constexpr std::size_t kParallelTextSize = std::size_t{1} << 20;
  std::unique_ptr<platform::ThreadPool> pool;
  const std::size_t cores = platform::physical_core_count();
  // Text of 1 MiB or more on a machine with more than one physical core gets a pool. If creating
  // it fails, pool stays null and both reading and rebuilding run on the calling thread.
  if (text.size() >= kParallelTextSize && cores > 1) {
    if (auto created = platform::ThreadPool::create(cores)) pool = std::move(*created);
  }
  std::expected<ModelPackageIr, platform::JsonError> document = read_ir_json(text, pool.get());
  if (!document) {
    // Only the JSON error's description is kept.
    return std::unexpected(IrError{IrError::InvalidJson{std::move(document.error().description)}});
  }
  return model_from_ir(std::move(*document), pool.get());
}

}  // namespace arborvane::core::ir
