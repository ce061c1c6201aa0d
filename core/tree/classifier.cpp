/*
 * Predicts with a trained classification tree and trains one. A row's answer is the class counts
 * and class index of the node where its walk ends: a leaf, or a multiway node with no branch for
 * the row's bin. Oblivious trees instead pick a leaf from the bits of their levels' comparisons.
 * Single-row calls walk the tree directly, while whole-table calls route all rows at once, node by
 * node over resolved columns, and reach the same end nodes. Training builds a class vocabulary
 * from the forest sample or the table's targets, wraps it in a tree context and dispatches on tree
 * type to the binary, multiway or oblivious builder.
 */
#include "core/tree/classifier.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "core/tree/classifier_binary.hpp"
#include "core/tree/classifier_context.hpp"
#include "core/tree/classifier_oblivious.hpp"
#include "core/tree/multiway.hpp"
#include "platform/check.hpp"

namespace arborvane::core {

namespace {


// Texts for AV_CHECK when an index read from the tree would fall outside its array.
constexpr const char* kNodeIndexText = "tree node index within the node arena";
constexpr const char* kLeafIndexText = "oblivious leaf index within the leaf lists";
constexpr const char* kClassIndexText = "class index within the class labels";

// The position of the branch for `bin` among the split's branches, if it has one.
std::optional<std::size_t> find_branch(const classifier_node::MultiwaySplit& split,
                                       std::uint16_t bin) {
  const auto below = [](const classifier_node::MultiwayBranch& branch, std::uint16_t b) {
    return branch.bin < b;
  };
  // Binary search over branches kept ascending by bin. Example: branch bins {1, 4, 7}; bin 4 gives
  // position 1, while bin 5 lands on 7, does not match and gives nothing, so the walk stops at
  // this node.
  const auto at = std::lower_bound(split.branches.begin(), split.branches.end(), bin, below);
  if (at == split.branches.end() || at->bin != bin) return std::nullopt;
  return static_cast<std::size_t>(at - split.branches.begin());
}

// Where a row's walk ends: a leaf, or a multiway node without a branch for the row's bin.
struct Answer {
  // One count per class label, which is what predict_proba turns into probabilities.
  std::span<const std::uint64_t> counts;
  std::uint64_t class_index = 0;
};

Answer answer_at(const TreeNode& node) {
  if (const auto* leaf = std::get_if<classifier_node::Leaf>(&node)) {
    return {leaf->class_counts, leaf->class_index};
  }
  if (const auto* split = std::get_if<classifier_node::MultiwaySplit>(&node)) {
    return {split->class_counts, split->class_index};
  }
  // end_node and end_nodes never stop at a binary split, so only a leaf or a multiway node reaches
  // this point.
  internal_failure("a walk ends at a leaf or a multiway node");
}

std::uint64_t end_node(const StandardClassificationTree& tree, const data::TableAccess& table,
                       std::uint64_t row) {
  std::uint64_t index = tree.root;
  while (true) {
    AV_CHECK(index < tree.nodes.size(), kNodeIndexText);
    const TreeNode& node = tree.nodes[index];
    if (const auto* split = std::get_if<classifier_node::BinarySplit>(&node)) {
      // Bins above the threshold go right, and equal bins go left. Example: with threshold 3, bin
      // 3 goes left and bin 4 goes right.
      const bool right = table.binned_value(split->feature_index, row) > split->threshold_bin;
      index = right ? split->right_child : split->left_child;
    } else if (const auto* split = std::get_if<classifier_node::MultiwaySplit>(&node)) {
      const auto branch = find_branch(*split, table.binned_value(split->feature_index, row));
      // A bin without a branch ends the walk here, and the multiway node's own counts and class
      // index answer for the row.
      if (!branch) return index;
      index = split->branches[*branch].child;
    } else {
      return index;
    }
  }
}

std::uint64_t oblivious_leaf(const ObliviousClassificationTree& tree,
                             const data::TableAccess& table, std::uint64_t row) {
  std::uint64_t leaf = 0;
  for (const ObliviousLevel& level : tree.levels) {
    const bool right = table.binned_value(level.feature_index, row) > level.threshold_bin;
    // Each level appends one bit, the first level most significant. Example: first comparison
    // right and second left gives 0*2+1 = 1, then 1*2+0 = 2, so leaf 2.
    leaf = leaf * 2 + (right ? 1 : 0);
  }
  AV_CHECK(leaf < tree.leaf_class_indices.size() && leaf < tree.leaf_class_counts.size(),
           kLeafIndexText);
  return leaf;
}

// The end node of every row, routing row sets node by node over resolved columns: each split
// reads its feature's storage once for all the rows that reach it.
std::vector<std::uint64_t> end_nodes(const StandardClassificationTree& tree,
                                     const data::TableAccess& table) {
  // rows is permuted in place as it is routed, so each pending node's rows form one contiguous
  // range; result is indexed by the row value, not by position.
  std::vector<RowIndex> rows = all_rows(table);
  std::vector<std::uint64_t> result(rows.size());
  // group_of and scattered are scratch shared by every multiway node; each node uses only its own
  // range of group_of.
  std::vector<std::uint32_t> group_of(rows.size());
  std::vector<RowIndex> scattered(rows.size());
  struct Work {
    std::uint64_t node;
    std::size_t begin;
    std::size_t end;
  };
  // An explicit stack of node ranges stands in for recursion, so tree depth does not grow the call
  // stack.
  std::vector<Work> pending{{tree.root, 0, rows.size()}};
  while (!pending.empty()) {
    const Work work = pending.back();
    pending.pop_back();
    // An empty range, such as a child no row reached, is skipped before its node index is checked.
    if (work.begin == work.end) continue;
    AV_CHECK(work.node < tree.nodes.size(), kNodeIndexText);
    const std::span<RowIndex> slice =
        std::span<RowIndex>(rows).subspan(work.begin, work.end - work.begin);
    const TreeNode& node = tree.nodes[work.node];
    if (const auto* split = std::get_if<classifier_node::BinarySplit>(&node)) {
      // The left child gets positions begin..middle and the right child middle..end.
      const std::size_t middle =
          work.begin + partition_rows(slice, table.binned_column_view(split->feature_index),
                                      split->threshold_bin);
      pending.push_back({split->right_child, middle, work.end});
      // The left range is pushed last so it is handled next; the order does not change result,
      // which is indexed by row.
      pending.push_back({split->left_child, work.begin, middle});
      continue;
    }
    const auto* split = std::get_if<classifier_node::MultiwaySplit>(&node);
    if (split == nullptr) {
      // Any node that is not a split ends every row that reaches it.
      for (const RowIndex row : slice) result[row] = work.node;
      continue;
    }
    // Group g < branches is branch g; the last group holds the rows that stop here.
    const std::size_t stop_group = split->branches.size();
    // Counting sort: counts go in starts[group + 1], so after the prefix sum starts[g] is where
    // group g begins. Example: two branches and groups [2, 0, 0, 1] give counts [0, 2, 1, 1], then
    // starts [0, 2, 3, 4].
    std::vector<std::size_t> starts(stop_group + 2, 0);
    std::uint32_t* groups = group_of.data() + work.begin;
    for_each_bin(table.binned_column_view(split->feature_index), slice,
                 [&](std::size_t i, std::uint16_t bin) {
                   const std::size_t group = find_branch(*split, bin).value_or(stop_group);
                   groups[i] = static_cast<std::uint32_t>(group);
                   ++starts[group + 1];
                 });
    for (std::size_t g = 0; g <= stop_group; ++g) starts[g + 1] += starts[g];
    // next holds each group's write position; stable_scatter moves the rows into group order while
    // keeping rows within a group in their earlier order.
    std::vector<std::size_t> next(starts.begin(), starts.end() - 1);
    stable_scatter(std::span<const std::uint32_t>(groups, slice.size()),
                   std::span<std::size_t>(next), Scattered<RowIndex>{slice, scattered});
    // The stop group comes last, so its rows end at this node.
    for (std::size_t i = starts[stop_group]; i < starts[stop_group + 1]; ++i) {
      result[slice[i]] = work.node;
    }
    for (std::size_t g = 0; g < stop_group; ++g) {
      // Each branch's child gets its group's range, offset by the node's start in rows.
      pending.push_back(
          {split->branches[g].child, work.begin + starts[g], work.begin + starts[g + 1]});
    }
  }
  return result;
}

std::vector<std::uint64_t> oblivious_leaves(const ObliviousClassificationTree& tree,
                                            const data::TableAccess& table) {
  const std::vector<RowIndex> rows = all_rows(table);
  std::vector<std::uint64_t> leaves(rows.size(), 0);
  for (const ObliviousLevel& level : tree.levels) {
    const std::uint16_t threshold = level.threshold_bin;
    for_each_bin(table.binned_column_view(level.feature_index), rows,
                 [&](std::size_t i, std::uint16_t bin) {
                   // Same bit order as oblivious_leaf, but built one level at a time so each
                   // level's column is read in a single pass over all rows.
                   leaves[i] = leaves[i] * 2 + (bin > threshold ? 1 : 0);
                 });
  }
  // Leaf indices are checked only once every level has added its bit.
  for (const std::uint64_t leaf : leaves) {
    AV_CHECK(leaf < tree.leaf_class_indices.size() && leaf < tree.leaf_class_counts.size(),
             kLeafIndexText);
  }
  return leaves;
}

// Calls f(row, answer) for every row of the table, in row order.
template <class F>
void for_each_answer(const TreeStructure& structure, const data::TableAccess& table, F&& f) {
  if (const auto* tree = std::get_if<StandardClassificationTree>(&structure)) {
    const std::vector<std::uint64_t> nodes = end_nodes(*tree, table);
    // nodes is indexed by row number, so visiting indices in order visits the rows in order.
    for (std::size_t row = 0; row < nodes.size(); ++row) f(row, answer_at(tree->nodes[nodes[row]]));
    return;
  }
  const auto& tree = std::get<ObliviousClassificationTree>(structure);
  const std::vector<std::uint64_t> leaves = oblivious_leaves(tree, table);
  for (std::size_t row = 0; row < leaves.size(); ++row) {
    f(row, Answer{tree.leaf_class_counts[leaves[row]], tree.leaf_class_indices[leaves[row]]});
  }
}

Answer answer_for_row(const TreeStructure& structure, const data::TableAccess& table,
                      std::uint64_t row) {
  if (const auto* tree = std::get_if<StandardClassificationTree>(&structure)) {
    return answer_at(tree->nodes[end_node(*tree, table, row)]);
  }
  const auto& tree = std::get<ObliviousClassificationTree>(structure);
  const std::uint64_t leaf = oblivious_leaf(tree, table, row);
  return Answer{tree.leaf_class_counts[leaf], tree.leaf_class_indices[leaf]};
}

// counts / their sum into `out` (one entry per class); all 0.0 when the sum is 0.
void write_probabilities(std::span<const std::uint64_t> counts, std::span<double> out) {
  AV_CHECK(counts.size() == out.size(), "one class count per class label");
  std::uint64_t sum = 0;
  for (const std::uint64_t count : counts) sum += count;
  for (std::size_t k = 0; k < counts.size(); ++k) {
    out[k] = sum == 0 ? 0.0 : static_cast<double>(counts[k]) / static_cast<double>(sum);
  }
}

}  // namespace

double DecisionTreeClassifier::predict_row(const data::TableAccess& table,
                                           std::uint64_t row) const {
  const Answer answer = answer_for_row(structure, table, row);
  // The class index comes from the stored tree, so it is checked before the label lookup.
  AV_CHECK(answer.class_index < class_labels.size(), kClassIndexText);
  return class_labels[answer.class_index];
}

std::vector<double> DecisionTreeClassifier::predict_proba_row(const data::TableAccess& table,
                                                              std::uint64_t row) const {
  // Sized by class_labels; write_probabilities checks that the end node has exactly that many
  // counts.
  std::vector<double> probabilities(class_labels.size(), 0.0);
  write_probabilities(answer_for_row(structure, table, row).counts, probabilities);
  return probabilities;
}

std::vector<double> DecisionTreeClassifier::predict_table(const data::TableAccess& table) const {
  std::vector<double> labels(table.n_rows());
  for_each_answer(structure, table, [&](std::size_t row, const Answer& answer) {
    AV_CHECK(answer.class_index < class_labels.size(), kClassIndexText);
    labels[row] = class_labels[answer.class_index];
  });
  return labels;
}

std::vector<double> DecisionTreeClassifier::predict_proba_table(
    const data::TableAccess& table) const {
  const std::size_t width = class_labels.size();
  // One row-major block; each row writes the subspan of width values starting at row * width.
  std::vector<double> probabilities(table.n_rows() * width, 0.0);
  for_each_answer(structure, table, [&](std::size_t row, const Answer& answer) {
    write_probabilities(answer.counts,
                        std::span<double>(probabilities).subspan(row * width, width));
  });
  return probabilities;
}

double classification_impurity(std::span<const std::uint64_t> counts, Criterion criterion) {
  std::uint64_t total = 0;
  for (const std::uint64_t count : counts) total += count;
  // impurity_of gets the class count, the total and an accessor that reads each class's count from
  // the span.
  return classification::impurity_of(counts.size(), total, criterion,
                                     [counts](std::size_t k) { return counts[k]; });
}

namespace {

// The forest's classes of the sample's rows, renumbered among the labels the sample holds: the
// vocabulary the sample's own targets give.
classification::ClassVocabulary sample_vocabulary(const ForestSample& sample) {
  // renumbered first flags each forest class the sample holds, then holds the new index. Example:
  // labels [a, b, c] and sample classes {0, 2} give flags [1, 0, 1], then indices 0 and 1 for
  // classes 0 and 2, labels [a, c], and class 2 becomes 1.
  std::vector<ClassIndex> renumbered(sample.labels.size(), 0);
  classification::ClassVocabulary vocabulary;
  vocabulary.classes.resize(sample.rows.size());
  for (std::size_t i = 0; i < sample.rows.size(); ++i) {
    // The i-th sample position reads its class through sample.rows.
    vocabulary.classes[i] = sample.classes[sample.rows[i]];
    renumbered[vocabulary.classes[i]] = 1;
  }
  // Walking old indices in ascending order keeps the forest's label order among the labels that
  // are kept.
  for (std::size_t k = 0; k < renumbered.size(); ++k) {
    if (renumbered[k] == 0) continue;
    renumbered[k] = static_cast<ClassIndex>(vocabulary.labels.size());
    vocabulary.labels.push_back(sample.labels[k]);
  }
  for (ClassIndex& k : vocabulary.classes) k = renumbered[k];
  return vocabulary;
}

}  // namespace

std::expected<DecisionTreeClassifier, LearnerError> train_classifier(
    const data::TableAccess& table, TreeType tree_type, Criterion criterion,
    platform::ThreadPool* pool, const DecisionTreeOptions& options, const ForestSample* sample) {
  const std::uint64_t n_rows = table.n_rows();
  // An empty table returns an error rather than failing a check.
  if (n_rows == 0) return std::unexpected(LearnerError{LearnerError::EmptyTarget{}});
  AV_CHECK(criterion == Criterion::Gini || criterion == Criterion::Entropy,
           "classification impurity only supports gini or entropy");
  classification::ClassVocabulary vocabulary;
  // A sample without classes falls back to the table's own targets.
  if (sample != nullptr && !sample->classes.empty()) {
    vocabulary = sample_vocabulary(*sample);
  } else {
    std::vector<double> targets(n_rows);
    for (std::uint64_t row = 0; row < n_rows; ++row) {
      targets[row] = table.target_value(row);
      // A non-finite target such as NaN or infinity returns an error carrying the first such row
      // and its value.
      if (!std::isfinite(targets[row])) {
        return std::unexpected(LearnerError{LearnerError::InvalidTargetValue{row, targets[row]}});
      }
    }
    vocabulary = classification::build_class_vocabulary(targets);
  }
  // Read before the classes are moved into the context; only classes are moved there, so the
  // labels are still intact when they move into the model.
  const std::size_t class_count = vocabulary.labels.size();
  const classification::TreeContext context = classification::TreeContext::create(
      table, std::move(vocabulary.classes), class_count, tree_type, criterion, options, pool,
      sample);

  DecisionTreeClassifier model;
  // Cart and Randomized share the binary builder, Id3 and C45 share the multiway builder, and
  // Oblivious has its own.
  switch (tree_type) {
    case TreeType::Cart:
    case TreeType::Randomized:
      model.structure = classification::build_binary_tree(context);
      break;
    case TreeType::Id3:
    case TreeType::C45:
      model.structure = classification::build_multiway_tree(context);
      break;
    case TreeType::Oblivious:
      model.structure = classification::build_oblivious_tree(context);
      break;
  }
  model.options = options;
  model.class_labels = std::move(vocabulary.labels);
  // The table's preprocessing, feature count and canaries are stored with the tree.
  model.feature_preprocessing = table.feature_preprocessing();
  model.n_features = table.n_features();
  model.canaries = table.canaries();
  model.tree_type = tree_type;
  model.criterion = criterion;
  return model;
}

}  // namespace arborvane::core
