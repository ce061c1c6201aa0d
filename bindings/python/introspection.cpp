/*
 * Serves the six introspection methods that model classes share. Each method parses its arguments
 * with PyArg_ParseTupleAndKeywords and turns the indices into unsigned values inside guarded. It
 * then hands a core call to answer, which fetches the model through target_of. When the call
 * fails, answer raises ValueError with the core error's text; otherwise it converts the record
 * into dicts and lists. to_dataframe instead builds an Arrow batch of the tree rows with the
 * interpreter lock released and passes it to build_dataframe. Any failure returns nullptr with a
 * Python exception set.
 */
#include "bindings/python/introspection.hpp"

#include <cstdint>
#include <expected>
#include <utility>

#include "bindings/python/arguments.hpp"
#include "bindings/python/errors.hpp"
#include "bindings/python/introspection_records.hpp"
#include "bindings/python/tree_dataframe.hpp"
#include "core/introspect/introspection.hpp"
#include "core/introspect/tree_frame.hpp"

namespace arborvane::python {

namespace ci = core::introspect;

namespace detail {

// Each docstring opens with "name(signature)\n--\n\n", the form CPython reads as the method's text
// signature.
const char* const kTreeStructureDoc =
    "tree_structure($self, tree_index=0)\n--\n\n"
    "The shape of one tree as a dict: representation, node and leaf counts, depth and the\n"
    "shortest, longest and average root-to-leaf path.";
const char* const kTreePredictionStatsDoc =
    "tree_prediction_stats($self, tree_index=0)\n--\n\n"
    "Statistics of the values the leaves of one tree predict: count, unique_count, min, max,\n"
    "mean, std_dev and a histogram of distinct values.";
const char* const kTreeNodeDoc =
    "tree_node($self, node_index, tree_index=0)\n--\n\n"
    "One node of a node tree as a dict, in the form of the model document.";
const char* const kTreeLevelDoc =
    "tree_level($self, level_index, tree_index=0)\n--\n\n"
    "One level of an oblivious tree as a dict: its position, split and statistics.";
const char* const kTreeLeafDoc =
    "tree_leaf($self, leaf_index, tree_index=0)\n--\n\n"
    "The leaf at position leaf_index as a dict with leaf_index, leaf and stats. In a node tree\n"
    "the position counts leaf nodes only and leaf_index in the result is the node's id.";
const char* const kToDataframeDoc =
    "to_dataframe($self, tree_index=None)\n--\n\n"
    "One tree, or every tree, as a table with one row per node, level or leaf: a polars\n"
    "DataFrame, or a pyarrow Table when polars is not installed.";

}  // namespace detail

namespace {

// The result of one introspection call on the target's model, as Python values.
template <class Call>
PyObject* answer(PyObject* self, TargetOf target_of, Call&& call) {
  return guarded<PyObject*>(nullptr, [&] {
    const IntrospectionTarget target = target_of(self);
    // The record is tested as a bool, and on failure its error goes to raise_core_error, which
    // raises ValueError with the error's own text.
    auto record = call(target.model);
    if (!record) raise_core_error(record.error());
    return to_python_json_value(*record).release();
  });
}

// Parses (tree_index=0) or (<index_name>, tree_index=0) into unsigned indices.
struct Indices {
  std::uint64_t index = 0;
  std::uint64_t tree_index = 0;
};

// The format string marks tree_index as optional; the name after the colon is what CPython shows
// in argument errors.
bool parse_tree_index(PyObject* args, PyObject* kwargs, const char* format,
                      std::uint64_t& tree_index) {
  static const char* keywords[] = {"tree_index", nullptr};
  PyObject* tree = nullptr;
  // On a parse failure CPython has already set the exception, so false goes straight back and the
  // caller returns nullptr.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &tree)) {
    return false;
  }
  return guarded<bool>(false, [&] {
    // An absent tree_index means tree 0. None is not special here, unlike in to_dataframe, and
    // goes through unsigned_argument like any other value.
    tree_index = tree == nullptr ? 0 : unsigned_argument(tree, "tree_index");
    return true;
  });
}

bool parse_indices(PyObject* args, PyObject* kwargs, const char* format, const char* index_name,
                   Indices& out) {
  // Not static because index_name differs per method; the order must match the two O's in format,
  // index first.
  const char* keywords[] = {index_name, "tree_index", nullptr};
  PyObject* index = nullptr;
  PyObject* tree = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &index,
                                   &tree)) {
    return false;
  }
  return guarded<bool>(false, [&] {
    // The format makes the index required, so index is never null here.
    out.index = unsigned_argument(index, index_name);
    out.tree_index = tree == nullptr ? 0 : unsigned_argument(tree, "tree_index");
    return true;
  });
}

}  // namespace

PyObject* tree_structure_method(PyObject* self, TargetOf target_of, PyObject* args,
                                PyObject* kwargs) {
  std::uint64_t tree_index = 0;
  if (!parse_tree_index(args, kwargs, "|O:tree_structure", tree_index)) return nullptr;
  // tree_index is captured by reference, which holds because answer runs the call before
  // returning.
  return answer(self, target_of,
                [&](const core::Model& model) { return ci::tree_structure(model.kind(), tree_index); });
}

PyObject* tree_prediction_stats_method(PyObject* self, TargetOf target_of, PyObject* args,
                                       PyObject* kwargs) {
  std::uint64_t tree_index = 0;
  if (!parse_tree_index(args, kwargs, "|O:tree_prediction_stats", tree_index)) return nullptr;
  return answer(self, target_of, [&](const core::Model& model) {
    return ci::tree_prediction_stats(model.kind(), tree_index);
  });
}

PyObject* tree_node_method(PyObject* self, TargetOf target_of, PyObject* args, PyObject* kwargs) {
  Indices at;
  if (!parse_indices(args, kwargs, "O|O:tree_node", "node_index", at)) return nullptr;
  return answer(self, target_of, [&](const core::Model& model) {
    // The core takes the tree index before the item index.
    return ci::tree_node(model.kind(), at.tree_index, at.index);
  });
}

PyObject* tree_level_method(PyObject* self, TargetOf target_of, PyObject* args,
                            PyObject* kwargs) {
  Indices at;
  if (!parse_indices(args, kwargs, "O|O:tree_level", "level_index", at)) return nullptr;
  return answer(self, target_of, [&](const core::Model& model) {
    return ci::tree_level(model.kind(), at.tree_index, at.index);
  });
}

PyObject* tree_leaf_method(PyObject* self, TargetOf target_of, PyObject* args, PyObject* kwargs) {
  Indices at;
  if (!parse_indices(args, kwargs, "O|O:tree_leaf", "leaf_index", at)) return nullptr;
  return answer(self, target_of, [&](const core::Model& model) {
    return ci::tree_leaf(model.kind(), at.tree_index, at.index);
  });
}

PyObject* to_dataframe_method(PyObject* self, TargetOf target_of, PyObject* args,
                              PyObject* kwargs) {
  static const char* keywords[] = {"tree_index", nullptr};
  PyObject* tree = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:to_dataframe", const_cast<char**>(keywords),
                                   &tree)) {
    return nullptr;
  }
  return guarded<PyObject*>(nullptr, [&] {
    // Absent or None leaves tree_index empty, which per the docstring means every tree.
    std::optional<std::uint64_t> tree_index;
    if (tree != nullptr && tree != Py_None) tree_index = unsigned_argument(tree, "tree_index");
    const IntrospectionTarget target = target_of(self);
    // labels is null when the object has no string labels.
    const std::vector<std::string>* labels = target.labels ? &*target.labels : nullptr;
    // Rows and their column buffers are plain C++ work on the immutable model.
    auto batch = without_gil(
        [&]() -> std::expected<std::shared_ptr<const ArrowBatch>, ci::IntrospectionError> {
          // No Python object is touched in this lambda; the core error is returned as a value and
          // raised only after the lock is back.
          auto frame = ci::tree_rows_from_model(target.model.kind(), tree_index, labels);
          if (!frame) return std::unexpected(frame.error());
          return tree_frame_batch(std::move(*frame));
        });
    if (!batch) raise_core_error(batch.error());
    // build_dataframe receives the owned batch; per the docstring it yields a polars DataFrame or,
    // without polars, a pyarrow Table.
    return build_dataframe(std::move(*batch)).release();
  });
}

}  // namespace arborvane::python
