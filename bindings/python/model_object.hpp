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

// tp_dealloc of both classes.
inline void model_object_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  ModelObject* object = as_model(self);
  object->model.~shared_ptr();
  object->labels.~optional();
  object->optimized.~shared_ptr();
  type->tp_free(self);
  Py_DECREF(type);
}

}  // namespace arborvane::python
