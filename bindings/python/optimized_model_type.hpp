#pragma once

// The Python class `OptimizedModel`: a core optimized model with the string class labels of
// the model it was made from. Instances come from Model.optimize_inference(); the class itself
// cannot be instantiated. It shares Model's object layout, properties and document methods.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bindings/python/py_ref.hpp"
#include "core/runtime/optimized_model.hpp"

namespace arborvane::python {

PyRef create_optimized_model_type();

PyRef new_optimized_model_object(core::OptimizedModel optimized,
                                 std::optional<std::vector<std::string>> labels);

// The compiled artifact of `optimized` as a new bytes object, written without the interpreter
// lock; ValueError on failure.
PyRef compiled_artifact_bytes(const core::OptimizedModel& optimized);
// The optimized model in the bytes object `bytes`, which the caller keeps referenced (it is
// read without the interpreter lock); ValueError with the artifact error's text.
core::OptimizedModel optimized_from_artifact(PyObject* bytes,
                                             std::optional<std::uint64_t> physical_cores);

// Model.optimize_inference: `physical_cores` is null or None for every physical core, else a
// non-negative int; the model is lowered with the interpreter lock released.
PyRef optimize_model(const std::shared_ptr<const core::Model>& model,
                     const std::optional<std::vector<std::string>>& labels,
                     PyObject* physical_cores);

}  // namespace arborvane::python
