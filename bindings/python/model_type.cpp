#include "bindings/python/model_type.hpp"

#include <memory>
#include <new>
#include <utility>

#include "bindings/python/adapters.hpp"
#include "bindings/python/arguments.hpp"
#include "bindings/python/describe.hpp"
#include "bindings/python/errors.hpp"
#include "bindings/python/introspection.hpp"
#include "bindings/python/model_object.hpp"
#include "bindings/python/optimized_model_type.hpp"
#include "bindings/python/pickling.hpp"
#include "bindings/python/prediction.hpp"
#include "bindings/python/results.hpp"
#include "bindings/python/table_type.hpp"
#include "platform/overloaded.hpp"

namespace arborvane::python {

using platform::Overloaded;

namespace {

PyTypeObject* model_type = nullptr;

PyObject* model_predict(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"x", nullptr};
  PyObject* x = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:predict", const_cast<char**>(keywords), &x)) {
    return nullptr;
  }
  return guarded<PyObject*>(nullptr, [&] {
    return predict_values(x, model_ref(self), as_model(self)->labels).release();
  });
}

PyObject* model_predict_proba(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"x", nullptr};
  PyObject* x = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:predict_proba", const_cast<char**>(keywords),
                                   &x)) {
    return nullptr;
  }
  return guarded<PyObject*>(nullptr, [&] {
    return predict_probabilities(x, model_ref(self)).release();
  });
}

// The document text of a model; string labels cannot be written into it.
PyObject* document_text(PyObject* self, PyObject* args, PyObject* kwargs, const char* format,
                        const char* refusal) {
  static const char* keywords[] = {"pretty", nullptr};
  PyObject* pretty_object = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords),
                                   &pretty_object)) {
    return nullptr;
  }
  return guarded<PyObject*>(nullptr, [&] {
    const bool pretty = bool_argument(pretty_object, "pretty");
    if (as_model(self)->labels) raise(PyExc_ValueError, refusal);
    const core::Model& model = model_ref(self);
    const std::string json = pretty ? model.to_ir_json_pretty() : model.to_ir_json();
    return checked(PyUnicode_FromStringAndSize(json.data(), static_cast<Py_ssize_t>(json.size())))
        .release();
  });
}

PyObject* model_serialize(PyObject* self, PyObject* args, PyObject* kwargs) {
  return document_text(self, args, kwargs, "|O:serialize",
                       "Serialization is not supported for models trained with string class "
                       "labels.");
}

PyObject* model_to_ir_json(PyObject* self, PyObject* args, PyObject* kwargs) {
  return document_text(self, args, kwargs, "|O:to_ir_json",
                       "IR export is not supported for models trained with string class labels.");
}

PyObject* model_deserialize(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"serialized", nullptr};
  PyObject* serialized = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:deserialize", const_cast<char**>(keywords),
                                   &serialized)) {
    return nullptr;
  }
  return guarded<PyObject*>(nullptr, [&] {
    if (!PyUnicode_Check(serialized)) argument_type_error("serialized", "str", serialized);
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(serialized, &size);
    if (data == nullptr) throw PythonError{};
    std::expected<core::Model, core::ir::IrError> model =
        core::Model::deserialize(std::string_view(data, static_cast<std::size_t>(size)));
    if (!model) raise_core_error(model.error());
    return new_model_object(std::move(*model), std::nullopt).release();
  });
}

PyObject* model_optimize_inference(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"physical_cores", nullptr};
  PyObject* cores = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:optimize_inference",
                                   const_cast<char**>(keywords), &cores)) {
    return nullptr;
  }
  return guarded<PyObject*>(nullptr, [&] {
    return optimize_model(as_model(self)->model, as_model(self)->labels, cores).release();
  });
}

PyMethodDef model_methods[] = {
    {"predict", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(model_predict)),
     METH_VARARGS | METH_KEYWORDS,
     "predict($self, x)\n--\n\n"
     "Predicted values (regression) or class labels (classification), one per row of x.\n"
     "Models trained with string labels return a NumPy string array."},
    {"predict_proba",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(model_predict_proba)),
     METH_VARARGS | METH_KEYWORDS,
     "predict_proba($self, x)\n--\n\n"
     "Class probabilities: one row per row of x, one column per class in label order."},
    {"serialize", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(model_serialize)),
     METH_VARARGS | METH_KEYWORDS,
     "serialize($self, pretty=False)\n--\n\n"
     "The model as JSON text (its IR document): compact, or indented by two spaces when\n"
     "pretty is True. Model.deserialize() reads it back."},
    {"to_ir_json", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(model_to_ir_json)),
     METH_VARARGS | METH_KEYWORDS,
     "to_ir_json($self, pretty=False)\n--\n\n"
     "The model's IR document as JSON text; the same text as serialize()."},
    {"deserialize",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(model_deserialize)),
     METH_VARARGS | METH_KEYWORDS | METH_CLASS,
     "deserialize($cls, serialized)\n--\n\n"
     "A new Model from the text of serialize() or to_ir_json(). Raises ValueError naming the\n"
     "first problem of a malformed document."},
    {"optimize_inference",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(model_optimize_inference)),
     METH_VARARGS | METH_KEYWORDS,
     "optimize_inference($self, physical_cores=None)\n--\n\n"
     "An OptimizedModel: this model lowered into flat node arrays that predict on a private\n"
     "pool of min(physical_cores, available physical cores) threads (all of them by default)."},
    {"__reduce__", model_reduce, METH_NOARGS, kReduceDoc},
    {"_restore", model_restore, METH_O | METH_CLASS, kRestoreDoc},
    {"__copy__", share_immutable, METH_NOARGS, kCopyDoc},
    {"__deepcopy__", share_immutable, METH_O, kDeepCopyDoc},
    {nullptr, nullptr, 0, nullptr},
};

IntrospectionTarget model_target(PyObject* self) {
  return {model_ref(self), as_model(self)->labels};
}

// The methods above, then the introspection methods.
std::vector<PyMethodDef> all_model_methods =
    with_introspection_methods<model_target>(model_methods);

PyObject* text(std::string_view value) {
  return PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size()));
}

PyObject* optional_count(std::optional<std::uint64_t> value) {
  if (!value) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(*value);
}

PyObject* optional_float(std::optional<double> value) {
  if (!value) Py_RETURN_NONE;
  return PyFloat_FromDouble(*value);
}

PyObject* flag(bool value) { return PyBool_FromLong(value ? 1 : 0); }

#define AV_MODEL_GETTER(name, expression)             \
  PyObject* get_##name(PyObject* self, void*) {       \
    const core::Model& model = model_ref(self);       \
    return expression;                                \
  }

AV_MODEL_GETTER(algorithm, text(model.training_metadata().algorithm))
AV_MODEL_GETTER(task, text(model.training_metadata().task))
AV_MODEL_GETTER(tree_type, text(model.training_metadata().tree_type))
AV_MODEL_GETTER(criterion, text(model.training_metadata().criterion))
AV_MODEL_GETTER(canaries, PyLong_FromUnsignedLongLong(model.canaries()))
AV_MODEL_GETTER(max_depth, optional_count(model.max_depth()))
AV_MODEL_GETTER(min_samples_split, optional_count(model.min_samples_split()))
AV_MODEL_GETTER(min_samples_leaf, optional_count(model.min_samples_leaf()))
AV_MODEL_GETTER(n_trees, optional_count(model.n_trees()))
AV_MODEL_GETTER(max_features, optional_count(model.max_features()))
AV_MODEL_GETTER(seed, optional_count(model.seed()))
AV_MODEL_GETTER(compute_oob, flag(model.compute_oob()))
AV_MODEL_GETTER(bootstrap, flag(model.bootstrap()))
AV_MODEL_GETTER(oob_score, optional_float(model.oob_score()))
AV_MODEL_GETTER(learning_rate, optional_float(model.learning_rate()))
AV_MODEL_GETTER(top_gradient_fraction, optional_float(model.top_gradient_fraction()))
AV_MODEL_GETTER(other_gradient_fraction, optional_float(model.other_gradient_fraction()))
AV_MODEL_GETTER(tree_count, PyLong_FromUnsignedLongLong(model.tree_count()))

PyObject* get_class_labels(PyObject* self, void*) {
  return guarded<PyObject*>(nullptr, [&] {
    return class_labels_tuple(model_ref(self).class_labels(), as_model(self)->labels).release();
  });
}

#undef AV_MODEL_GETTER

#define AV_MODEL_PROPERTY(name, doc) {#name, get_##name, nullptr, doc, nullptr}

PyGetSetDef model_getset[] = {
    AV_MODEL_PROPERTY(algorithm, "\"dt\", \"rf\" or \"gbm\"."),
    AV_MODEL_PROPERTY(task, "\"classification\" or \"regression\"."),
    AV_MODEL_PROPERTY(tree_type, "\"id3\", \"c45\", \"cart\", \"randomized\" or \"oblivious\"."),
    AV_MODEL_PROPERTY(criterion, "The split criterion as resolved at training."),
    AV_MODEL_PROPERTY(canaries, "Canary copies per feature in the training table."),
    AV_MODEL_PROPERTY(max_depth, "Maximum tree depth, or None."),
    AV_MODEL_PROPERTY(min_samples_split, "Fewest rows a node needs to be split, or None."),
    AV_MODEL_PROPERTY(min_samples_leaf, "Fewest rows on each side of a split, or None."),
    AV_MODEL_PROPERTY(n_trees, "Number of trees of an ensemble, or None."),
    AV_MODEL_PROPERTY(max_features, "Features sampled per split, or None when all were used."),
    AV_MODEL_PROPERTY(seed, "The configured seed, or None."),
    AV_MODEL_PROPERTY(compute_oob, "Whether an out-of-bag score was computed."),
    AV_MODEL_PROPERTY(bootstrap, "Whether boosting drew bootstrap samples."),
    AV_MODEL_PROPERTY(oob_score, "The out-of-bag score, or None."),
    AV_MODEL_PROPERTY(learning_rate, "Boosting's learning rate, or None."),
    AV_MODEL_PROPERTY(top_gradient_fraction, "Boosting's kept fraction of large gradients, or None."),
    AV_MODEL_PROPERTY(other_gradient_fraction, "Boosting's sampled fraction of the rest, or None."),
    AV_MODEL_PROPERTY(tree_count, "Number of trees in the model."),
    AV_MODEL_PROPERTY(class_labels,
                      "The class labels in the order of predict_proba's columns, as a tuple:\n"
                      "strings for a model trained with string labels, floats otherwise; None\n"
                      "for a regression."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

#undef AV_MODEL_PROPERTY

PyObject* model_new(PyTypeObject* type, PyObject*, PyObject*) {
  PyErr_Format(PyExc_TypeError, "cannot create '%s' instances; use arborvane.train()",
               type->tp_name);
  return nullptr;
}

constexpr const char* kModelDoc =
    "A trained decision tree, random forest or boosted ensemble.\n"
    "\n"
    "Made by arborvane.train(); immutable. predict() and predict_proba() accept the same inputs\n"
    "as training (arrays, lists of rows, data frames, dicts of columns, sparse matrices, Table).";

PyType_Slot model_slots[] = {
    {Py_tp_doc, const_cast<char*>(kModelDoc)},
    {Py_tp_new, reinterpret_cast<void*>(model_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(model_object_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(model_repr)},
    {Py_tp_methods, all_model_methods.data()},
    {Py_tp_getset, model_getset},
    {0, nullptr},
};

unsigned int model_flags() {
  unsigned int flags = Py_TPFLAGS_DEFAULT;
#ifdef Py_TPFLAGS_IMMUTABLETYPE
  flags |= Py_TPFLAGS_IMMUTABLETYPE;
#endif
  return flags;
}

PyType_Spec model_spec = {
    "arborvane.Model", sizeof(ModelObject), 0, model_flags(), model_slots,
};

}  // namespace

std::span<const PyMethodDef> model_method_table() {
  return {all_model_methods.data(), all_model_methods.size() - 1};
}

PyGetSetDef* model_property_table() { return model_getset; }

PyRef create_model_type() {
  PyRef type = checked(PyType_FromSpec(&model_spec));
  if (model_type == nullptr) {
    model_type = reinterpret_cast<PyTypeObject*>(PyRef(type).release());
  }
  return type;
}

PyRef new_model_object(core::Model model, std::optional<std::vector<std::string>> labels) {
  AV_CHECK(model_type != nullptr, "the Model type is created at import");
  auto shared = std::make_shared<const core::Model>(std::move(model));
  PyRef self = checked(model_type->tp_alloc(model_type, 0));
  ModelObject* object = as_model(self.get());
  new (&object->model) std::shared_ptr<const core::Model>(std::move(shared));
  new (&object->labels) std::optional<std::vector<std::string>>(std::move(labels));
  new (&object->optimized) std::shared_ptr<const core::OptimizedModel>();
  return self;
}

const core::Model& model_of(PyObject* object) { return model_ref(object); }

const std::optional<std::vector<std::string>>& labels_of(PyObject* object) {
  return as_model(object)->labels;
}

}  // namespace arborvane::python
