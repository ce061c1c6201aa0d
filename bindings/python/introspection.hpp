#pragma once

// The introspection methods shared by the Python classes that hold a model: tree_structure,
// tree_prediction_stats, tree_node, tree_level, tree_leaf and to_dataframe. They only need the
// core model and the string class labels of the object they are called on, so a class attaches
// them by appending introspection_methods<its accessor>() to its method table.

#include <optional>
#include <string>
#include <vector>

#include "bindings/python/py_ref.hpp"
#include "core/lib/model.hpp"

namespace arborvane::python {

// What an introspection method reads from `self`.
struct IntrospectionTarget {
  const core::Model& model;
  const std::optional<std::vector<std::string>>& labels;
};

using TargetOf = IntrospectionTarget (*)(PyObject* self);

PyObject* tree_structure_method(PyObject* self, TargetOf target_of, PyObject* args,
                                PyObject* kwargs);
PyObject* tree_prediction_stats_method(PyObject* self, TargetOf target_of, PyObject* args,
                                       PyObject* kwargs);
PyObject* tree_node_method(PyObject* self, TargetOf target_of, PyObject* args, PyObject* kwargs);
PyObject* tree_level_method(PyObject* self, TargetOf target_of, PyObject* args,
                            PyObject* kwargs);
PyObject* tree_leaf_method(PyObject* self, TargetOf target_of, PyObject* args, PyObject* kwargs);
PyObject* to_dataframe_method(PyObject* self, TargetOf target_of, PyObject* args,
                              PyObject* kwargs);

namespace detail {

// The docstrings, each starting with its text signature.
extern const char* const kTreeStructureDoc;
extern const char* const kTreePredictionStatsDoc;
extern const char* const kTreeNodeDoc;
extern const char* const kTreeLevelDoc;
extern const char* const kTreeLeafDoc;
extern const char* const kToDataframeDoc;

using Method = PyObject* (*)(PyObject*, TargetOf, PyObject*, PyObject*);

template <Method method, TargetOf target_of>
PyObject* bound(PyObject* self, PyObject* args, PyObject* kwargs) {
  return method(self, target_of, args, kwargs);
}

template <Method method, TargetOf target_of>
PyMethodDef entry(const char* name, const char* doc) {
  return {name,
          reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(bound<method, target_of>)),
          METH_VARARGS | METH_KEYWORDS, doc};
}

}  // namespace detail

// `base` (ending with its null sentinel) followed by the six introspection methods reading
// `target_of(self)`, and a new sentinel. Keep the result alive as long as the type.
template <TargetOf target_of>
std::vector<PyMethodDef> with_introspection_methods(const PyMethodDef* base) {
  std::vector<PyMethodDef> table;
  for (; base->ml_name != nullptr; ++base) table.push_back(*base);
  using namespace detail;
  table.push_back(entry<tree_structure_method, target_of>("tree_structure", kTreeStructureDoc));
  table.push_back(entry<tree_prediction_stats_method, target_of>("tree_prediction_stats",
                                                                 kTreePredictionStatsDoc));
  table.push_back(entry<tree_node_method, target_of>("tree_node", kTreeNodeDoc));
  table.push_back(entry<tree_level_method, target_of>("tree_level", kTreeLevelDoc));
  table.push_back(entry<tree_leaf_method, target_of>("tree_leaf", kTreeLeafDoc));
  table.push_back(entry<to_dataframe_method, target_of>("to_dataframe", kToDataframeDoc));
  table.push_back({nullptr, nullptr, 0, nullptr});
  return table;
}

}  // namespace arborvane::python
