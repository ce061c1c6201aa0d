#pragma once

// Introspection records as plain Python values: the dict / list / str / int / float / None
// shapes that json.loads gives for the records' JSON form (members in writing order, members
// that are absent left out, absent upper bounds as None, non-finite floats as None), built
// directly from the records.

#include "bindings/python/py_ref.hpp"
#include "core/introspect/tree_summary.hpp"
#include "core/ir/document.hpp"

namespace arborvane::python {

PyRef to_python_json_value(const core::introspect::TreeStructureSummary& summary);
PyRef to_python_json_value(const core::introspect::PredictionValueStats& stats);
PyRef to_python_json_value(const core::ir::NodeTreeNode& node);
PyRef to_python_json_value(const core::ir::ObliviousLevel& level);
PyRef to_python_json_value(const core::ir::IndexedLeaf& leaf);

}  // namespace arborvane::python
