#pragma once

// The `repr` texts of the module's objects: what the object is at a glance, e.g.
//   <arborvane.Model rf classification: 100 cart trees, 4 features, 3 classes [0, 1, 2]>
//   <arborvane.Table dense: 150 rows, 4 features, 2 canaries>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bindings/python/py_ref.hpp"
#include "core/lib/model.hpp"
#include "data/table.hpp"

namespace arborvane::python {

// For any class that wraps a core model with optional string labels (`Model`, the optimized
// model); `class_name` is the qualified Python name.
PyRef describe_model(std::string_view class_name, const core::Model& model,
                     const std::optional<std::vector<std::string>>& labels);

PyRef describe_table(const data::Table& table);

// tp_repr slots.
PyObject* model_repr(PyObject* self);
PyObject* table_repr(PyObject* self);

}  // namespace arborvane::python
