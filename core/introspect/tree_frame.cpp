/*
 * Flattens exported tree records into a TreeFrame, with one row per node, unmatched multiway leaf,
 * oblivious level or oblivious leaf. tree_rows_from_model exports each requested tree and calls
 * append_tree_rows. That function computes the structure summary, then walks either the node list
 * or the levels and leaves, and builds a Row for each entry. RowWriter spreads each Row over all
 * 24 columns, pushing exactly one value or null to every column so that all columns keep the same
 * length. split_details and leaf_payload_details turn split and leaf records into the optional
 * values a Row carries.
 */
#include "core/introspect/tree_frame.hpp"

#include <charconv>
#include <cmath>
#include <utility>
#include <variant>

#include "core/introspect/introspection.hpp"
#include "core/introspect/tree_summary.hpp"
#include "core/ir/trained_model.hpp"
#include "platform/overloaded.hpp"

namespace arborvane::core::introspect {

using platform::Overloaded;

// NaN and infinities become null rows that store 0.0, the T{} of ValueColumn; e.g. a gain of +inf
// reads as a missing gain.
void FloatColumn::push(const std::optional<double>& value) {
  if (value && std::isfinite(*value)) {
    ValueColumn<double>::push(*value);
  } else {
    push_null();
  }
}

void TextColumn::push(std::string_view text) {
  // Offsets hold each row's end position in `data`. Pushing "ab", a null, then "c" gives data
  // "abc" and offsets 0, 2, 2, 3, so the null row spans the empty range [2, 2).
  data.append(text);
  offsets.push_back(data.size());
  valid.push_back(1);
}

void TextColumn::push_null() {
  // A null row still appends an offset equal to the previous one, keeping offsets one longer than
  // the row count.
  offsets.push_back(data.size());
  valid.push_back(0);
  ++null_count;
}

void TextColumn::push_named(std::string_view prefix, std::uint64_t number, std::string_view suffix) {
  // A 64-bit unsigned value needs at most 20 decimal digits, so 24 bytes always hold it and
  // to_chars cannot fail here.
  char digits[24];
  const auto written = std::to_chars(digits, digits + sizeof digits, number);
  data.append(prefix);
  // to_chars returns the end of the written digits in `ptr`, so exactly the digits are appended
  // and nothing beyond them.
  data.append(digits, written.ptr);
  data.append(suffix);
  offsets.push_back(data.size());
  valid.push_back(1);
}

namespace {

// How a row names itself and its relatives: "17", "17.missing", "level_2", "leaf_5".
struct RowName {
  // Node and Unmatched print the bare id, the latter with ".missing"; Level and Leaf add a prefix
  // to their position number.
  enum class Form : std::uint8_t { Node, Unmatched, Level, Leaf };
  Form form = Form::Node;
  std::uint64_t number = 0;
};

void push_name(TextColumn& column, const RowName& name) {
  switch (name.form) {
    case RowName::Form::Node:
      return column.push_named({}, name.number);
    case RowName::Form::Unmatched:
      return column.push_named({}, name.number, ".missing");
    case RowName::Form::Level:
      return column.push_named("level_", name.number);
    case RowName::Form::Leaf:
      return column.push_named("leaf_", name.number);
  }
}

// Absent relatives, such as a root's parent, become null cells rather than empty strings.
void push_name(TextColumn& column, const std::optional<RowName>& name) {
  if (name) {
    push_name(column, *name);
  } else {
    column.push_null();
  }
}

template <class T>
void push_text(TextColumn& column, const std::optional<T>& text) {
  if (text) {
    column.push(*text);
  } else {
    column.push_null();
  }
}

// One row before it is spread over the columns.
struct Row {
  std::string_view representation;
  std::string_view node_type;
  RowName name;
  std::uint64_t depth = 0;
  std::optional<RowName> parent = std::nullopt;
  std::optional<RowName> left = std::nullopt;
  std::optional<RowName> right = std::nullopt;
  // Null means the row has no branch list; an empty vector would instead give an empty, non-null
  // list.
  const std::vector<ir::MultiwayBranch>* branches = nullptr;
  SplitDetails split = {};
  LeafDetails leaf = {};
  // Always dereferenced by RowWriter::write, so every Row built here points it at the stats of its
  // node, level or leaf.
  const ir::NodeStats* stats = nullptr;
  bool split_statistics = true;  // false: impurity, gain and variance stay null
};

class RowWriter {
 public:
  // Holds a reference to the frame, so the frame must outlive the writer; tree_index_ is stamped
  // on every row it writes.
  RowWriter(TreeFrame& frame, std::uint64_t tree_index) : frame_(frame), tree_index_(tree_index) {}

  // Every column gets exactly one entry per call, either a value or a null, which keeps all 24
  // columns aligned row for row.
  void write(const Row& row) {
    TreeFrame& f = frame_;
    f.tree_index.push(tree_index_);
    f.representation.push(row.representation);
    f.node_type.push(row.node_type);
    push_name(f.node_index, row.name);
    f.depth.push(row.depth);
    push_name(f.parent_index, row.parent);
    push_name(f.left_child, row.left);
    push_name(f.right_child, row.right);
    // Items are pushed before end_row so that the offset it records closes this row's list; bins
    // and child names stay parallel item for item.
    if (row.branches != nullptr) {
      for (const ir::MultiwayBranch& branch : *row.branches) {
        f.branch_bins.items.push(std::uint64_t{branch.bin});
        // Branch children are named as bare node ids, the same form as node_index, so they can be
        // matched against other rows.
        f.branch_children.items.push_named({}, branch.child);
      }
      f.branch_bins.end_row();
      f.branch_children.end_row();
    } else {
      f.branch_bins.push_null();
      f.branch_children.push_null();
    }
    f.split_feature.push(row.split.feature_index);
    push_text(f.split_feature_name, row.split.feature_name);
    push_text(f.split_type, row.split.split_type);
    if (row.split.threshold_bin) {
      f.threshold_bin.push(std::uint64_t{*row.split.threshold_bin});
    } else {
      f.threshold_bin.push_null();
    }
    f.threshold_upper_bound.push(row.split.threshold_upper_bound);
    push_text(f.operator_, row.split.operator_);
    f.leaf_value.push(row.leaf.value);
    f.leaf_class_index.push(row.leaf.class_index);
    push_text(f.leaf_label, row.leaf.label);
    f.sample_count.push(row.stats->sample_count);
    // Unmatched-leaf rows reuse their branch's stats, so this flag keeps that branch's impurity,
    // gain and variance off the leaf row while sample_count and class_counts still come through.
    if (row.split_statistics) {
      f.impurity.push(row.stats->impurity);
      f.gain.push(row.stats->gain);
      f.variance.push(row.stats->variance);
    } else {
      f.impurity.push_null();
      f.gain.push_null();
      f.variance.push_null();
    }
    // Class counts are absent for some stats, such as regression trees; absence gives a null list,
    // not an empty one.
    if (row.stats->class_counts) {
      for (const std::uint64_t count : *row.stats->class_counts) f.class_counts.items.push(count);
      f.class_counts.end_row();
    } else {
      f.class_counts.push_null();
    }
  }

 private:
  TreeFrame& frame_;
  std::uint64_t tree_index_;
};

// Node rows and their relatives share this form, so a parent cell "17" names the row whose
// node_index is "17".
RowName node_name(std::uint64_t id) { return {RowName::Form::Node, id}; }

// Parent ids by child id, for the ids that are node positions (all of them in exported trees);
// a child listed twice keeps its last parent.
std::vector<std::optional<std::uint64_t>> parents_of(const std::vector<ir::NodeTreeNode>& nodes) {
  // Indexed by child id; ids at or beyond the node count are ignored by `link`, so their rows get
  // no parent.
  std::vector<std::optional<std::uint64_t>> parents(nodes.size());
  const auto link = [&](std::uint64_t child, std::uint64_t parent) {
    if (child < parents.size()) parents[child] = parent;
  };
  for (const ir::NodeTreeNode& node : nodes) {
    if (const auto* binary = std::get_if<ir::NodeTreeNode::BinaryBranch>(&node.node)) {
      link(binary->children.left, binary->node_id);
      link(binary->children.right, binary->node_id);
    } else if (const auto* multiway = std::get_if<ir::NodeTreeNode::MultiwayBranch>(&node.node)) {
      for (const ir::MultiwayBranch& branch : multiway->branches) link(branch.child, multiway->node_id);
    }
  }
  return parents;
}

void append_node_tree(RowWriter& writer, const ir::TreeDefinition::NodeTree& tree,
                      const std::vector<std::string>* labels) {
  // Computed once per tree so each row's parent lookup costs a vector access.
  const std::vector<std::optional<std::uint64_t>> parents = parents_of(tree.nodes);
  const auto parent_of = [&](std::uint64_t id) -> std::optional<RowName> {
    // A root, or any node no branch points to, has no entry and gets a null parent.
    if (id >= parents.size() || !parents[id]) return std::nullopt;
    return node_name(*parents[id]);
  };
  for (const ir::NodeTreeNode& node : tree.nodes) {
    std::visit(
        Overloaded{
            [&](const ir::NodeTreeNode::Leaf& leaf) {
              writer.write({.representation = "node_tree",
                            .node_type = "leaf",
                            .name = node_name(leaf.node_id),
                            .depth = leaf.depth,
                            .parent = parent_of(leaf.node_id),
                            .leaf = leaf_payload_details(leaf.leaf, labels),
                            .stats = &leaf.stats});
            },
            [&](const ir::NodeTreeNode::BinaryBranch& branch) {
              writer.write({.representation = "node_tree",
                            .node_type = "split",
                            .name = node_name(branch.node_id),
                            .depth = branch.depth,
                            .parent = parent_of(branch.node_id),
                            .left = node_name(branch.children.left),
                            .right = node_name(branch.children.right),
                            .split = split_details(branch.split),
                            .stats = &branch.stats});
            },
            [&](const ir::NodeTreeNode::MultiwayBranch& branch) {
              writer.write({.representation = "node_tree",
                            .node_type = "split",
                            .name = node_name(branch.node_id),
                            .depth = branch.depth,
                            .parent = parent_of(branch.node_id),
                            .branches = &branch.branches,
                            .split = split_details(branch.split),
                            .stats = &branch.stats});
              // A second row follows each multiway split for the leaf taken when no branch
              // matches. It is named "<id>.missing", placed one level deeper, and has the split as
              // its parent. Because it is not listed as a branch child, it never appears in
              // branch_children.
              writer.write({.representation = "node_tree",
                            .node_type = "unmatched_leaf",
                            .name = {RowName::Form::Unmatched, branch.node_id},
                            .depth = branch.depth + 1,
                            .parent = node_name(branch.node_id),
                            .leaf = leaf_payload_details(branch.unmatched_leaf, labels),
                            .stats = &branch.stats,
                            .split_statistics = false});
            },
        },
        node.node);
  }
}

std::expected<void, IntrospectionError> append_oblivious_tree(
    RowWriter& writer, const ir::TreeDefinition::ObliviousLevels& tree,
    const TreeStructureSummary& summary, const std::vector<std::string>* labels) {
  // The actual depth from the summary decides how many levels are written and the depth of every
  // leaf row.
  const std::uint64_t d = summary.actual_depth;
  // Checked before any row is written, so a failing tree adds no rows.
  if (d > tree.levels.size()) {
    // Reports the first missing level position, which equals the level count; e.g. actual depth 4
    // with 3 levels gives LevelIndexOutOfBounds{3, 3}.
    return std::unexpected(IntrospectionError{
        IntrospectionError::LevelIndexOutOfBounds{tree.levels.size(), tree.levels.size()}});
  }
  const auto level_name = [](std::uint64_t k) { return RowName{RowName::Form::Level, k}; };
  for (std::uint64_t k = 0; k < d; ++k) {
    const ir::ObliviousLevel& level = tree.levels[k];
    // Row names use the list position k, while depth and parent use the record's own level number
    // m; the parent of level m is named level_(m-1).
    const std::uint64_t m = level.level;
    writer.write({.representation = "oblivious_levels",
                  .node_type = "level",
                  .name = level_name(k),
                  .depth = m,
                  .parent = m == 0 ? std::nullopt : std::optional(level_name(m - 1)),
                  .split = split_details(level.split),
                  .stats = &level.stats});
  }
  // All leaves hang under the deepest written level; a depth-0 tree has leaves with no parent.
  const std::optional<RowName> leaf_parent =
      d == 0 ? std::nullopt : std::optional(level_name(d - 1));
  // Leaves are taken by position from 0 up to the summary's leaf count, not by the size of the
  // leaf list.
  for (std::uint64_t j = 0; j < summary.leaf_count; ++j) {
    const ir::IndexedLeaf& leaf = tree.leaves[j];
    writer.write({.representation = "oblivious_levels",
                  .node_type = "leaf",
                  .name = {RowName::Form::Leaf, j},
                  .depth = d,
                  .parent = leaf_parent,
                  .leaf = leaf_payload_details(leaf.leaf, labels),
                  .stats = &leaf.stats});
  }
  return {};
}

}  // namespace

SplitDetails split_details(const ir::BinarySplit& split) {
  return std::visit(Overloaded{
                        [](const ir::BinarySplit::BooleanTest& s) {
                          // A boolean test has no bin, bound or operator, so those three columns
                          // stay null.
                          return SplitDetails{s.feature_index, s.feature_name, "boolean_test",
                                              std::nullopt, std::nullopt, std::nullopt};
                        },
                        [](const ir::BinarySplit::NumericBinThreshold& s) {
                          return SplitDetails{s.feature_index,   s.feature_name,
                                              "numeric_bin_threshold", s.threshold_bin,
                                              s.threshold_upper_bound, s.operator_};
                        },
                    },
                    split.split);
}

SplitDetails split_details(const ir::ObliviousSplit& split) {
  return std::visit(Overloaded{
                        [](const ir::ObliviousSplit::BooleanTest& s) {
                          return SplitDetails{s.feature_index, s.feature_name, "boolean_test",
                                              std::nullopt, std::nullopt, std::nullopt};
                        },
                        [](const ir::ObliviousSplit::NumericBinThreshold& s) {
                          return SplitDetails{s.feature_index,   s.feature_name,
                                              "numeric_bin_threshold", s.threshold_bin,
                                              s.threshold_upper_bound, s.operator_};
                        },
                    },
                    split.split);
}

SplitDetails split_details(const ir::MultiwaySplit& split) {
  // Multiway splits keep their own split type text and, like boolean tests, have no threshold
  // columns.
  return SplitDetails{split.feature_index, split.feature_name, split.split_type,
                      std::nullopt,        std::nullopt,       std::nullopt};
}

LeafDetails leaf_payload_details(const ir::LeafPayload& payload,
                                 const std::vector<std::string>* labels) {
  return std::visit(Overloaded{
                        [&](const ir::LeafPayload::ClassIndex& c) {
                          LeafDetails details{c.class_value, c.class_index, std::nullopt};
                          if (labels != nullptr && c.class_index < labels->size()) {
                            // The label is a view into the caller's vector, so `labels` must
                            // outlive the row write. An index past the end of the labels, or null
                            // labels, leaves the label null while class_index is still filled.
                            details.label = (*labels)[c.class_index];
                          }
                          return details;
                        },
                        [](const ir::LeafPayload::RegressionValue& r) {
                          // Regression leaves fill only leaf_value; class index and label stay
                          // null.
                          return LeafDetails{r.value, std::nullopt, std::nullopt};
                        },
                    },
                    payload.payload);
}

std::expected<void, IntrospectionError> append_tree_rows(TreeFrame& frame,
                                                         std::uint64_t tree_index,
                                                         const ir::TreeDefinition& tree,
                                                         const std::vector<std::string>* labels) {
  // The summary is computed before any row is written, so a tree whose summary fails adds nothing
  // to the frame.
  const std::expected<TreeStructureSummary, IntrospectionError> summary = structure_of(tree);
  if (!summary) return std::unexpected(summary.error());
  RowWriter writer(frame, tree_index);
  return std::visit(Overloaded{
                        [&](const ir::TreeDefinition::NodeTree& nodes)
                            -> std::expected<void, IntrospectionError> {
                          append_node_tree(writer, nodes, labels);
                          return {};
                        },
                        [&](const ir::TreeDefinition::ObliviousLevels& levels) {
                          return append_oblivious_tree(writer, levels, *summary, labels);
                        },
                    },
                    tree.tree);
}

std::expected<TreeFrame, IntrospectionError> tree_rows_from_model(
    const ir::TrainedModel& model, std::optional<std::uint64_t> tree_index,
    const std::vector<std::string>* labels) {
  TreeFrame frame;
  // With an index, the loop covers just that tree, and tree_definition checks its bound; without
  // one, it covers 0 up to the tree count.
  const std::uint64_t first = tree_index.value_or(0);
  const std::uint64_t end = tree_index ? *tree_index + 1 : ir::tree_count(model);
  for (std::uint64_t i = first; i < end; ++i) {
    std::expected<ir::TreeDefinition, IntrospectionError> tree = tree_definition(model, i);
    if (!tree) return std::unexpected(tree.error());
    // Rows already appended for earlier trees are discarded with the local frame when a later tree
    // fails.
    if (auto appended = append_tree_rows(frame, i, *tree, labels); !appended) {
      return std::unexpected(appended.error());
    }
  }
  return frame;
}

}  // namespace arborvane::core::introspect
