/*
 * Defines the Python type arborvane.OptimizedModel and converts between core optimized models,
 * Python instances and compiled artifact bytes. create_optimized_model_type builds the heap type
 * and records it in optimized_model_type, which new_optimized_model_object requires, so it must
 * run first. Instances use Model's ModelObject layout: the model field aliases the optimized
 * model's own model copy, letting Model's properties and shared methods run unchanged, while
 * prediction and compiled serialization use the optimized field. optimize_model and
 * deserialize_compiled both create their instances through new_optimized_model_object.
 */
#include "bindings/python/optimized_model_type.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "bindings/python/arguments.hpp"
#include "bindings/python/describe.hpp"
#include "bindings/python/errors.hpp"
#include "bindings/python/model_object.hpp"
#include "bindings/python/model_type.hpp"
#include "bindings/python/pickling.hpp"
#include "bindings/python/prediction.hpp"
#include "core/runtime/compiled_artifact.hpp"
#include "platform/huge_pages.hpp"

namespace arborvane::python {

namespace {

// Set by the first create_optimized_model_type and never cleared; every object built here is
// allocated from it.
PyTypeObject* optimized_model_type = nullptr;

// Valid only for objects whose optimized field was constructed, as new_optimized_model_object
// does.
const core::OptimizedModel& optimized_ref(PyObject* self) { return *as_model(self)->optimized; }

// Takes x by position or keyword. The object's string labels go to predict_values alongside the
// optimized model, and guarded yields nullptr on failure.
PyObject* optimized_predict(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"x", nullptr};
  PyObject* x = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:predict", const_cast<char**>(keywords), &x)) {
    return nullptr;
  }
  return guarded<PyObject*>(nullptr, [&] {
    return predict_values(x, optimized_ref(self), as_model(self)->labels).release();
  });
}

PyObject* optimized_predict_proba(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"x", nullptr};
  PyObject* x = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:predict_proba", const_cast<char**>(keywords),
                                   &x)) {
    return nullptr;
  }
  return guarded<PyObject*>(nullptr,
                            [&] { return predict_probabilities(x, optimized_ref(self)).release(); });
}

// The artifact holds only the core optimized model, and deserialize_compiled builds its object
// with no labels. A model with string labels is therefore refused rather than coming back with
// numeric classes.
PyObject* optimized_serialize_compiled(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&] {
    if (as_model(self)->labels) {
      raise(PyExc_ValueError,
            "Compiled serialization is not supported for models trained with string class "
            "labels.");
    }
    return compiled_artifact_bytes(optimized_ref(self)).release();
  });
}

// A class method whose class argument is ignored, so the result is always an OptimizedModel. An
// absent or None physical_cores passes no limit, and the bytes check comes first, so a str raises
// TypeError before any parsing.
PyObject* optimized_deserialize_compiled(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"serialized", "physical_cores", nullptr};
  PyObject* serialized = nullptr;
  PyObject* physical_cores = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:deserialize_compiled",
                                   const_cast<char**>(keywords), &serialized, &physical_cores)) {
    return nullptr;
  }
  return guarded<PyObject*>(nullptr, [&] {
    if (!PyBytes_Check(serialized)) argument_type_error("serialized", "bytes", serialized);
    std::optional<std::uint64_t> cores;
    if (physical_cores != nullptr && physical_cores != Py_None) {
      cores = unsigned_argument(physical_cores, "physical_cores");
    }
    return new_optimized_model_object(optimized_from_artifact(serialized, cores), std::nullopt)
        .release();
  });
}

// Prediction of its own, then every Model method that does not make or remake a model
// (documents and introspection answer from the model copy).
std::vector<PyMethodDef>& optimized_methods() {
  // Built once on first call and kept static, because the type's Py_tp_methods slot points into
  // this vector's storage from then on.
  static std::vector<PyMethodDef> methods = [] {
    // The keyword-taking functions pass through void (*)() on their way to PyCFunction, the usual
    // way of storing a three-argument function in a PyMethodDef.
    std::vector<PyMethodDef> table = {
        {"predict",
         reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(optimized_predict)),
         METH_VARARGS | METH_KEYWORDS,
         "predict($self, x)\n--\n\n"
         "Predicted values (regression) or class labels (classification), one per row of x,\n"
         "computed on the optimized model's own threads. Models trained with string labels\n"
         "return a NumPy string array."},
        {"predict_proba",
         reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(optimized_predict_proba)),
         METH_VARARGS | METH_KEYWORDS,
         "predict_proba($self, x)\n--\n\n"
         "Class probabilities: one row per row of x, one column per class in label order."},
        {"serialize_compiled", optimized_serialize_compiled, METH_NOARGS,
         "serialize_compiled($self)\n--\n\n"
         "The compiled artifact: the model's IR document and its lowered runtime as bytes.\n"
         "OptimizedModel.deserialize_compiled() loads it without lowering again."},
        {"deserialize_compiled",
         reinterpret_cast<PyCFunction>(
             reinterpret_cast<void (*)()>(optimized_deserialize_compiled)),
         METH_VARARGS | METH_KEYWORDS | METH_CLASS,
         "deserialize_compiled($cls, serialized, physical_cores=None)\n--\n\n"
         "A new OptimizedModel from the bytes of serialize_compiled(), predicting on\n"
         "min(physical_cores, the machine's physical cores) threads. Raises ValueError naming\n"
         "the first problem of damaged or inconsistent bytes."},
        {"__reduce__", optimized_reduce, METH_NOARGS, kReduceDoc},
        {"_restore", optimized_restore, METH_O | METH_CLASS, kRestoreDoc},
    };
    // Model's methods are appended unless this type defines its own (predict, predict_proba,
    // __reduce__, _restore) or they would make a new Model (deserialize, optimize_inference). The
    // rest work unchanged through the shared layout.
    for (const PyMethodDef& method : model_method_table()) {
      const bool own = std::strcmp(method.ml_name, "predict") == 0 ||
                       std::strcmp(method.ml_name, "predict_proba") == 0 ||
                       std::strcmp(method.ml_name, "deserialize") == 0 ||
                       std::strcmp(method.ml_name, "optimize_inference") == 0 ||
                       std::strcmp(method.ml_name, "__reduce__") == 0 ||
                       std::strcmp(method.ml_name, "_restore") == 0;
      if (!own) table.push_back(method);
    }
    // The all-null entry ends the table, as CPython requires.
    table.push_back({nullptr, nullptr, 0, nullptr});
    return table;
  }();
  return methods;
}

// Refuses direct construction, naming the type, so no object is made without its model fields.
PyObject* optimized_new(PyTypeObject* type, PyObject*, PyObject*) {
  PyErr_Format(PyExc_TypeError, "cannot create '%s' instances; use Model.optimize_inference()",
               type->tp_name);
  return nullptr;
}

constexpr const char* kOptimizedDoc =
    "A model lowered for fast inference: flat node arrays evaluated on a private thread pool.\n"
    "\n"
    "Made by Model.optimize_inference(); immutable. predict() and predict_proba() take every\n"
    "input Model takes and give the same results; the properties are the model's.";

// Adds the immutable-type flag only when the Python headers define it, so the same code builds
// against headers without it.
unsigned int optimized_flags() {
  unsigned int flags = Py_TPFLAGS_DEFAULT;
#ifdef Py_TPFLAGS_IMMUTABLETYPE
  flags |= Py_TPFLAGS_IMMUTABLETYPE;
#endif
  return flags;
}

}  // namespace

// The slots and spec are static because the type keeps the methods array pointer. Each call builds
// a fresh type object, but only the first is stored in optimized_model_type.
PyRef create_optimized_model_type() {
  static PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(kOptimizedDoc)},
      {Py_tp_new, reinterpret_cast<void*>(optimized_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(model_object_dealloc)},
      {Py_tp_repr, reinterpret_cast<void*>(optimized_model_repr)},
      {Py_tp_methods, optimized_methods().data()},
      {Py_tp_getset, model_property_table()},
      {0, nullptr},
  };
  static PyType_Spec optimized_model_spec = {
      "arborvane.OptimizedModel", sizeof(ModelObject), 0, optimized_flags(), slots,
  };
  PyRef type = checked(PyType_FromSpec(&optimized_model_spec));
  if (optimized_model_type == nullptr) {
    // A second reference is taken for the global, so dropping the returned PyRef cannot free the
    // type later objects are allocated from.
    optimized_model_type = reinterpret_cast<PyTypeObject*>(PyRef(type).release());
  }
  return type;
}

// Moves the optimized model into a shared_ptr, then builds the three fields of the raw object with
// placement new, because tp_alloc returns uninitialised storage rather than constructed C++
// members.
PyRef new_optimized_model_object(core::OptimizedModel optimized,
                                 std::optional<std::vector<std::string>> labels) {
  AV_CHECK(optimized_model_type != nullptr, "the OptimizedModel type is created at import");
  auto shared = std::make_shared<const core::OptimizedModel>(std::move(optimized));
  // The model pointer shares ownership of the optimized model and points at its model copy.
  std::shared_ptr<const core::Model> model(shared, &shared->model());
  PyRef self = checked(optimized_model_type->tp_alloc(optimized_model_type, 0));
  ModelObject* object = as_model(self.get());
  new (&object->model) std::shared_ptr<const core::Model>(std::move(model));
  new (&object->labels) std::optional<std::vector<std::string>>(std::move(labels));
  new (&object->optimized) std::shared_ptr<const core::OptimizedModel>(std::move(shared));
  return self;
}

PyRef compiled_artifact_bytes(const core::OptimizedModel& optimized) {
  // The artifact is written straight into the bytes object returned (on huge pages where the
  // kernel offers them), sized by an estimate and cut to length afterwards, so its bytes are
  // never copied; only one that outgrows the estimate finishes in the writer's storage and is
  // copied once.
  const std::size_t estimate = std::max<std::size_t>(core::compiled_size_estimate(optimized),
                                                     core::kCompiledArtifactHeaderSize);
  // A null source makes PyBytes_FromStringAndSize allocate estimate bytes without filling them,
  // and block spans exactly that storage. The max with the header size guarantees the block has
  // room for at least the header.
  PyRef bytes = checked(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(estimate)));
  const std::span<std::uint8_t> block(
      reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(bytes.get())), estimate);
  platform::prefer_huge_pages(block);
  platform::CborBlockOutput output(block);
  const auto written = core::serialize_compiled(optimized, output);
  // A serialization failure raises before any resize, and the unused bytes object is released with
  // its PyRef.
  if (!written) raise_core_error(written.error());
  // An outgrown estimate means the bytes live in the writer's storage: with 4096 estimated and
  // 5000 written, a new 5000-byte object is copied and the estimated one dropped.
  if (output.has_spilled()) {
    return checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(output.spilled()),
                                             static_cast<Py_ssize_t>(*written)));
  }
  // On failure the object is freed and the pointer cleared.
  PyObject* object = bytes.release();
  // Otherwise the same object shrinks in place to the written length: 4096 estimated and 3000
  // written leaves 3000 bytes.
  checked_status(_PyBytes_Resize(&object, static_cast<Py_ssize_t>(*written)));
  return PyRef::steal(object);
}

core::OptimizedModel optimized_from_artifact(PyObject* bytes,
                                             std::optional<std::uint64_t> physical_cores) {
  // No copy is made, so the span is valid only while the bytes object lives.
  const std::span<const std::uint8_t> view(
      reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(bytes)),
      static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
  auto optimized = core::deserialize_compiled(view, physical_cores);
  if (!optimized) raise_core_error(optimized.error());
  return std::move(*optimized);
}

// physical_cores is converted while the lock is still held, since that reads a Python object. Only
// optimize_inference runs without it, reading the core model through the caller's shared_ptr. The
// labels are copied into the new object.
PyRef optimize_model(const std::shared_ptr<const core::Model>& model,
                     const std::optional<std::vector<std::string>>& labels,
                     PyObject* physical_cores) {
  std::optional<std::uint64_t> cores;
  if (physical_cores != nullptr && physical_cores != Py_None) {
    cores = unsigned_argument(physical_cores, "physical_cores");
  }
  std::expected<core::OptimizedModel, core::OptimizeError> optimized =
      without_gil([&] { return core::optimize_inference(*model, cores); });
  if (!optimized) raise_core_error(optimized.error());
  return new_optimized_model_object(std::move(*optimized), labels);
}

}  // namespace arborvane::python
