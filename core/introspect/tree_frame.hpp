#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/introspect/introspection_error.hpp"
#include "core/ir/document.hpp"
#include "core/ir/trained_model.hpp"

// Trees flattened into a table: one row per node, unmatched multiway leaf, oblivious level or
// oblivious leaf, 24 columns. Rows are stored column by column in the layout columnar frame
// libraries take in (values, a validity byte per row, offsets for texts and lists), so a frame
// is built from them without a Python object per value.
namespace arborvane::core::introspect {

// A nullable column of fixed-width values; a null row holds T{}.
template <class T>
struct ValueColumn {
  std::vector<T> values;
  std::vector<std::uint8_t> valid;
  std::uint64_t null_count = 0;

  void push(T value) {
    values.push_back(value);
    valid.push_back(1);
  }
  void push_null() {
    values.push_back(T{});
    valid.push_back(0);
    ++null_count;
  }
  void push(const std::optional<T>& value) {
    if (value) {
      push(*value);
    } else {
      push_null();
    }
  }
  std::uint64_t size() const { return valid.size(); }
};

using CountColumn = ValueColumn<std::uint64_t>;

// Non-finite floats have no JSON number form and read as null, as they do in the document.
// This push hides the unchecked one, so every value passes the check.
struct FloatColumn : ValueColumn<double> {
  void push(const std::optional<double>& value);
};

// Nullable texts: row i is data[offsets[i], offsets[i + 1]).
struct TextColumn {
  std::string data;
  std::vector<std::uint64_t> offsets{0};
  std::vector<std::uint8_t> valid;
  std::uint64_t null_count = 0;

  void push(std::string_view text);
  void push_null();
  // Appends `prefix` followed by `number` in decimal and `suffix`.
  void push_named(std::string_view prefix, std::uint64_t number, std::string_view suffix = {});
  std::uint64_t size() const { return valid.size(); }
};

// Nullable lists of non-null items: row i holds items [offsets[i], offsets[i + 1]).
template <class Items>
struct ListColumn {
  Items items;
  std::vector<std::uint64_t> offsets{0};
  std::vector<std::uint8_t> valid;
  std::uint64_t null_count = 0;

  void end_row() {
    offsets.push_back(items.size());
    valid.push_back(1);
  }
  void push_null() {
    offsets.push_back(items.size());
    valid.push_back(0);
    ++null_count;
  }
  std::uint64_t size() const { return valid.size(); }
};

struct TreeFrame {
  CountColumn tree_index;
  TextColumn representation;
  TextColumn node_type;
  TextColumn node_index;
  CountColumn depth;
  TextColumn parent_index;
  TextColumn left_child;
  TextColumn right_child;
  ListColumn<CountColumn> branch_bins;
  ListColumn<TextColumn> branch_children;
  CountColumn split_feature;
  TextColumn split_feature_name;
  TextColumn split_type;
  CountColumn threshold_bin;
  FloatColumn threshold_upper_bound;
  TextColumn operator_;  // the column "operator"
  FloatColumn leaf_value;
  CountColumn leaf_class_index;
  TextColumn leaf_label;
  CountColumn sample_count;
  FloatColumn impurity;
  FloatColumn gain;
  FloatColumn variance;
  ListColumn<CountColumn> class_counts;

  std::uint64_t rows() const { return tree_index.size(); }

  // Calls visit(name, column) for the 24 columns, in frame order.
  template <class Visit>
  void visit_columns(Visit&& visit) const {
    visit("tree_index", tree_index);
    visit("representation", representation);
    visit("node_type", node_type);
    visit("node_index", node_index);
    visit("depth", depth);
    visit("parent_index", parent_index);
    visit("left_child", left_child);
    visit("right_child", right_child);
    visit("branch_bins", branch_bins);
    visit("branch_children", branch_children);
    visit("split_feature", split_feature);
    visit("split_feature_name", split_feature_name);
    visit("split_type", split_type);
    visit("threshold_bin", threshold_bin);
    visit("threshold_upper_bound", threshold_upper_bound);
    visit("operator", operator_);
    visit("leaf_value", leaf_value);
    visit("leaf_class_index", leaf_class_index);
    visit("leaf_label", leaf_label);
    visit("sample_count", sample_count);
    visit("impurity", impurity);
    visit("gain", gain);
    visit("variance", variance);
    visit("class_counts", class_counts);
  }
};

// The six split columns a split record fills; members a split kind lacks stay absent.
struct SplitDetails {
  std::optional<std::uint64_t> feature_index;
  std::optional<std::string_view> feature_name;
  std::optional<std::string_view> split_type;
  std::optional<std::uint16_t> threshold_bin;
  std::optional<double> threshold_upper_bound;
  std::optional<std::string_view> operator_;
};

SplitDetails split_details(const ir::BinarySplit& split);
SplitDetails split_details(const ir::ObliviousSplit& split);
SplitDetails split_details(const ir::MultiwaySplit& split);

// The leaf columns of a payload. The label is the string class label of a class-index leaf
// when the caller holds labels and the index names one.
struct LeafDetails {
  std::optional<double> value;
  std::optional<std::uint64_t> class_index;
  std::optional<std::string_view> label;
};

LeafDetails leaf_payload_details(const ir::LeafPayload& payload,
                                 const std::vector<std::string>* labels);

// Appends the rows of one tree record, tree `tree_index` of its model, in node (or level, then
// leaf) order. `labels` are the string class labels, when the model has them.
std::expected<void, IntrospectionError> append_tree_rows(TreeFrame& frame,
                                                         std::uint64_t tree_index,
                                                         const ir::TreeDefinition& tree,
                                                         const std::vector<std::string>* labels);

// The rows of tree `tree_index`, or of every tree in order when it is absent. Each tree is
// exported once; the first failing tree is the error.
std::expected<TreeFrame, IntrospectionError> tree_rows_from_model(
    const ir::TrainedModel& model, std::optional<std::uint64_t> tree_index,
    const std::vector<std::string>* labels);

}  // namespace arborvane::core::introspect
