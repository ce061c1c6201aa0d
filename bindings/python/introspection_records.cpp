/*
 * Converts core introspection records into plain Python values shaped like JSON: dicts, lists,
 * int, float, str and None. Object wraps a fresh dict and chains setters, each of which builds one
 * value and inserts it under a C-string key. Records that are variants (nodes, splits, leaf
 * payloads) are dispatched with std::visit and Overloaded. Each alternative writes a tag member
 * first, kind, split_type or prediction_kind, so Python code can tell the forms apart.
 */
#include "bindings/python/introspection_records.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/overloaded.hpp"

namespace arborvane::python {

using platform::Overloaded;
namespace ir = core::ir;

namespace {

// Counts become Python int over the whole uint64 range, with no rounding through double.
PyRef unsigned_value(std::uint64_t value) { return checked(PyLong_FromUnsignedLongLong(value)); }

// A JSON number when finite; NaN and infinities are written as null.
PyRef float_value(double value) {
  // NaN, +inf and -inf all become None, so any numeric member, such as mean or average_path, may
  // read None.
  if (!std::isfinite(value)) return PyRef::borrow(Py_None);
  return checked(PyFloat_FromDouble(value));
}

PyRef text_value(std::string_view text) {
  return checked(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

// A dict filled member by member, in writing order.
class Object {
 public:
  Object() : dict_(checked(PyDict_New())) {}

  // PyDict_SetItemString does not steal the value: the dict takes its own reference and the
  // temporary PyRef drops the caller's. Since dicts keep insertion order, the order of calls is
  // the key order Python code sees.
  Object& set(const char* key, const PyRef& value) {
    checked_status(PyDict_SetItemString(dict_.get(), key, value.get()));
    return *this;
  }
  Object& count(const char* key, std::uint64_t value) { return set(key, unsigned_value(value)); }
  Object& number(const char* key, double value) { return set(key, float_value(value)); }
  Object& text(const char* key, std::string_view value) { return set(key, text_value(value)); }
  // Omitted when absent.
  Object& optional_number(const char* key, const std::optional<double>& value) {
    // optional_number leaves the key out, while nullable_number writes None; threshold_upper_bound
    // uses the second, so that key is always present.
    return value ? number(key, *value) : *this;
  }
  // Null when absent.
  Object& nullable_number(const char* key, const std::optional<double>& value) {
    return value ? number(key, *value) : set(key, PyRef::borrow(Py_None));
  }

  // Moving the dict out leaves the Object empty, so done must be the last call in a chain.
  PyRef done() { return std::move(dict_); }

 private:
  PyRef dict_;
};

template <class Item, class Convert>
PyRef list_of(const std::vector<Item>& items, Convert&& convert) {
  // PyList_New leaves every slot empty; the loop fills each index exactly once, in the items'
  // order.
  PyRef list = checked(PyList_New(static_cast<Py_ssize_t>(items.size())));
  for (std::size_t i = 0; i < items.size(); ++i) {
    // PyList_SET_ITEM takes the reference over.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), convert(items[i]).release());
  }
  return list;
}

// class_counts appears only when the record carries counts; impurity, gain and variance are
// omitted when absent rather than written as None.
PyRef stats_value(const ir::NodeStats& stats) {
  Object object;
  object.count("sample_count", stats.sample_count)
      .optional_number("impurity", stats.impurity)
      .optional_number("gain", stats.gain);
  if (stats.class_counts) object.set("class_counts", list_of(*stats.class_counts, unsigned_value));
  object.optional_number("variance", stats.variance);
  return object.done();
}

// A class leaf gives both its class index and the class value; a regression leaf gives only value.
PyRef payload_value(const ir::LeafPayload& payload) {
  return std::visit(Overloaded{
                        [](const ir::LeafPayload::ClassIndex& c) {
                          return Object()
                              .text("prediction_kind", "class_index")
                              .count("class_index", c.class_index)
                              .number("class_value", c.class_value)
                              .done();
                        },
                        [](const ir::LeafPayload::RegressionValue& r) {
                          return Object()
                              .text("prediction_kind", "regression_value")
                              .number("value", r.value)
                              .done();
                        },
                    },
                    payload.payload);
}

// The members every threshold split shares, after its tag.
template <class Split>
Object& threshold_members(Object& object, const Split& s) {
  // Shared by the binary and oblivious threshold splits, so both write these six members in the
  // same order.
  return object.count("feature_index", s.feature_index)
      .text("feature_name", s.feature_name)
      .text("operator", s.operator_)
      .count("threshold_bin", s.threshold_bin)
      .nullable_number("threshold_upper_bound", s.threshold_upper_bound)
      .text("comparison_dtype", s.comparison_dtype);
}

// A binary boolean test names what each child means through false_child_semantics and
// true_child_semantics, where an oblivious boolean test gives bit_when_false and bit_when_true
// instead.
PyRef split_value(const ir::BinarySplit& split) {
  return std::visit(Overloaded{
                        [](const ir::BinarySplit::BooleanTest& s) {
                          return Object()
                              .text("split_type", "boolean_test")
                              .count("feature_index", s.feature_index)
                              .text("feature_name", s.feature_name)
                              .text("false_child_semantics", s.false_child_semantics)
                              .text("true_child_semantics", s.true_child_semantics)
                              .done();
                        },
                        [](const ir::BinarySplit::NumericBinThreshold& s) {
                          Object object;
                          object.text("split_type", "numeric_bin_threshold");
                          return threshold_members(object, s).done();
                        },
                    },
                    split.split);
}

PyRef split_value(const ir::ObliviousSplit& split) {
  return std::visit(Overloaded{
                        [](const ir::ObliviousSplit::BooleanTest& s) {
                          return Object()
                              .text("split_type", "boolean_test")
                              .count("feature_index", s.feature_index)
                              .text("feature_name", s.feature_name)
                              .count("bit_when_false", s.bit_when_false)
                              .count("bit_when_true", s.bit_when_true)
                              .done();
                        },
                        [](const ir::ObliviousSplit::NumericBinThreshold& s) {
                          Object object;
                          object.text("split_type", "numeric_bin_threshold");
                          // After the threshold members this writes bit_when_true before
                          // bit_when_false, the reverse of the boolean test's order, so the two
                          // dicts list these keys differently.
                          return threshold_members(object, s)
                              .count("bit_when_true", s.bit_when_true)
                              .count("bit_when_false", s.bit_when_false)
                              .done();
                        },
                    },
                    split.split);
}

// split_type comes from the record itself rather than a fixed tag, and a multiway split writes no
// threshold members.
PyRef split_value(const ir::MultiwaySplit& split) {
  return Object()
      .text("split_type", split.split_type)
      .count("feature_index", split.feature_index)
      .text("feature_name", split.feature_name)
      .text("comparison_dtype", split.comparison_dtype)
      .done();
}

}  // namespace

// average_path is the only float here; a non-finite value becomes None.
PyRef to_python_json_value(const core::introspect::TreeStructureSummary& summary) {
  return Object()
      .text("representation", summary.representation)
      .count("node_count", summary.node_count)
      .count("internal_node_count", summary.internal_node_count)
      .count("leaf_count", summary.leaf_count)
      .count("actual_depth", summary.actual_depth)
      .count("shortest_path", summary.shortest_path)
      .count("longest_path", summary.longest_path)
      .number("average_path", summary.average_path)
      .done();
}

// The histogram becomes a list of {prediction, count} dicts in the order the core gives them.
PyRef to_python_json_value(const core::introspect::PredictionValueStats& stats) {
  return Object()
      .count("count", stats.count)
      .count("unique_count", stats.unique_count)
      .number("min", stats.min)
      .number("max", stats.max)
      .number("mean", stats.mean)
      .number("std_dev", stats.std_dev)
      .set("histogram",
           list_of(stats.histogram,
                   [](const core::introspect::PredictionHistogramEntry& entry) {
                     return Object()
                         .number("prediction", entry.prediction)
                         .count("count", entry.count)
                         .done();
                   }))
      .done();
}

// Every node form writes kind, node_id and depth first and stats last, so the shared keys sit at
// the same ends of each dict.
PyRef to_python_json_value(const ir::NodeTreeNode& node) {
  return std::visit(
      Overloaded{
          [](const ir::NodeTreeNode::BinaryBranch& n) {
            // children becomes a nested dict of the left and right node ids.
            return Object()
                .text("kind", "binary_branch")
                .count("node_id", n.node_id)
                .count("depth", n.depth)
                .set("split", split_value(n.split))
                .set("children", Object()
                                     .count("left", n.children.left)
                                     .count("right", n.children.right)
                                     .done())
                .set("stats", stats_value(n.stats))
                .done();
          },
          [](const ir::NodeTreeNode::Leaf& n) {
            return Object()
                .text("kind", "leaf")
                .count("node_id", n.node_id)
                .count("depth", n.depth)
                .set("leaf", payload_value(n.leaf))
                .set("stats", stats_value(n.stats))
                .done();
          },
          [](const ir::NodeTreeNode::MultiwayBranch& n) {
            // A multiway branch lists its branches as {bin, child} pairs and carries its own leaf
            // payload under unmatched_leaf.
            return Object()
                .text("kind", "multiway_branch")
                .count("node_id", n.node_id)
                .count("depth", n.depth)
                .set("split", split_value(n.split))
                .set("branches", list_of(n.branches,
                                         [](const ir::MultiwayBranch& branch) {
                                           return Object()
                                               .count("bin", branch.bin)
                                               .count("child", branch.child)
                                               .done();
                                         }))
                .set("unmatched_leaf", payload_value(n.unmatched_leaf))
                .set("stats", stats_value(n.stats))
                .done();
          },
      },
      node.node);
}

PyRef to_python_json_value(const ir::ObliviousLevel& level) {
  return Object()
      .count("level", level.level)
      .set("split", split_value(level.split))
      .set("stats", stats_value(level.stats))
      .done();
}

// leaf_index is copied from the record; per the tree_leaf docstring, in a node tree this is the
// node's id rather than the leaf position asked for.
PyRef to_python_json_value(const ir::IndexedLeaf& leaf) {
  return Object()
      .count("leaf_index", leaf.leaf_index)
      .set("leaf", payload_value(leaf.leaf))
      .set("stats", stats_value(leaf.stats))
      .done();
}

}  // namespace arborvane::python
