#pragma once

// The memory of a Python Model and of a Python OptimizedModel: one layout for both, so the
// properties, document methods and introspection of Model serve OptimizedModel unchanged,
// answered from the model copy the optimized model holds.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bindings/python/py_ref.hpp"
#include "core/lib/model.hpp"

namespace arborvane::core {
class OptimizedModel;
}

namespace arborvane::python {

struct ModelObject {
  PyObject_HEAD
  std::shared_ptr<const core::Model> model;  // an OptimizedModel's own model copy
  std::optional<std::vector<std::string>> labels;
  std::shared_ptr<const core::OptimizedModel> optimized;  // OptimizedModel objects only
};

inline ModelObject* as_model(PyObject* self) { return reinterpret_cast<ModelObject*>(self); }
inline const core::Model& model_ref(PyObject* self) { return *as_model(self)->model; }

}  // namespace arborvane::python
