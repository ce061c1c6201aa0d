/*
 * Exposes a trained core model to Python as a class whose instances are made only from C++ through
 * new_model_object, each holding a shared immutable model and optional string class labels.
 * predict and predict_proba turn any accepted input into an InferenceInput, dispatch on its
 * variant to the matching core prediction call with the interpreter lock released, and for a
 * polars lazy frame repeat this per window of rows and concatenate the parts. serialize and
 * to_ir_json write the IR document text, refusing models with string labels, and deserialize reads
 * it back into a new object without labels. Read-only properties mirror the training metadata.
 * create_model_type must have run before new_model_object, which allocates through the type it
 * stores.
 */
#include "bindings/python/model_type.hpp"

#include <memory>
#include <new>
#include <utility>

#include "bindings/python/adapters.hpp"
#include "bindings/python/arguments.hpp"
#include "bindings/python/describe.hpp"
#include "bindings/python/errors.hpp"
#include "bindings/python/interrupt.hpp"
#include "bindings/python/pickling.hpp"
#include "bindings/python/results.hpp"
#include "bindings/python/table_type.hpp"
#include "platform/overloaded.hpp"

namespace arborvane::python {

using platform::Overloaded;

namespace {

// PyObject_HEAD comes first so a PyObject* of this type can be reinterpret_cast to ModelObject;
// the C++ fields are built with placement new in new_model_object and destroyed by hand in
// model_dealloc, because tp_alloc only hands back raw memory.
struct ModelObject {
  PyObject_HEAD
  std::shared_ptr<const core::Model> model;
  // Set only for a model trained with string class labels: predict then maps its numeric
  // predictions through label_array, and serialize and to_ir_json refuse the model.
  std::optional<std::vector<std::string>> labels;
};

// Null until create_model_type first runs; from then on it keeps a reference of its own to the
// first type created, which new_model_object allocates from.
PyTypeObject* model_type = nullptr;

ModelObject* as_model(PyObject* self) { return reinterpret_cast<ModelObject*>(self); }
const core::Model& model_ref(PyObject* self) { return *as_model(self)->model; }

// Rows collected per slice of a polars lazy frame, so that only one window of the frame is
// materialized at a time.
constexpr std::uint64_t kLazyFrameWindow = 10000;

// A Table given for prediction is evaluated on its own bins; one of another width cannot be.
std::optional<core::PredictError> table_mismatch(const core::Model& model, const data::Table& table) {
  // Example: a model of 5 features given a Table of 4 yields FeatureCountMismatch{5, 4}, the
  // model's count first and the table's second.
  if (table.n_features() == model.n_features()) return std::nullopt;
  return core::PredictError{core::PredictError::FeatureCountMismatch{model.n_features(),
                                                                     table.n_features()}};
}

// Runs without the interpreter lock: touches no Python object.
std::expected<std::vector<double>, core::PredictError> predict_values(const core::Model& model,
                                                                      InferenceInput& input) {
  using Result = std::expected<std::vector<double>, core::PredictError>;
  // The alternatives move rows, columns or named columns out of the input into the core call, so
  // the input is consumed and must not be predicted a second time; the sparse columns are passed
  // without a move.
  return std::visit(
      Overloaded{
          [&](const std::shared_ptr<const data::Table>& table) -> Result {
            if (auto error = table_mismatch(model, *table)) return std::unexpected(*error);
            return model.predict_table(*table);
          },
          [&](FeatureMatrix& matrix) -> Result {
            return std::visit(
                Overloaded{
                    [&](MatrixRows& rows) { return model.predict_rows(std::move(rows.rows)); },
                    [&](MatrixColumns& columns) {
                      return model.predict_matrix_columns(std::move(columns.columns),
                                                          columns.n_rows);
                    },
                },
                matrix.form);
          },
          [&](NamedColumns& columns) -> Result {
            return model.predict_named_columns(std::move(columns));
          },
          [&](SparseBinaryColumns& sparse) -> Result {
            return model.predict_sparse_binary_columns(sparse.n_rows, sparse.n_columns,
                                                       sparse.columns);
          },
      },
      input);
}

// Mirrors predict_values case for case, calling the predict_proba variants, so both methods accept
// exactly the same inputs and report the same mismatch error.
std::expected<core::ProbabilityRows, core::PredictError> predict_probabilities(
    const core::Model& model, InferenceInput& input) {
  using Result = std::expected<core::ProbabilityRows, core::PredictError>;
  return std::visit(
      Overloaded{
          [&](const std::shared_ptr<const data::Table>& table) -> Result {
            if (auto error = table_mismatch(model, *table)) return std::unexpected(*error);
            return model.predict_proba_table(*table);
          },
          [&](FeatureMatrix& matrix) -> Result {
            return std::visit(
                Overloaded{
                    [&](MatrixRows& rows) {
                      return model.predict_proba_rows(std::move(rows.rows));
                    },
                    [&](MatrixColumns& columns) {
                      return model.predict_proba_matrix_columns(std::move(columns.columns),
                                                                columns.n_rows);
                    },
                },
                matrix.form);
          },
          [&](NamedColumns& columns) -> Result {
            return model.predict_proba_named_columns(std::move(columns));
          },
          [&](SparseBinaryColumns& sparse) -> Result {
            return model.predict_proba_sparse_binary_columns(sparse.n_rows, sparse.n_columns,
                                                             sparse.columns);
          },
      },
      input);
}

// Rows times trees from which a prediction is worth a helper thread so that Ctrl-C can stop
// it (tens of milliseconds and more); smaller ones run in place.
constexpr std::uint64_t kInterruptiblePredictionWork = std::uint64_t{1} << 20;

// Converts one input (or window) and predicts it with the lock released.
template <class Predict>
auto predict_once(PyObject* x, const core::Model& model, Predict&& predict) {
  InferenceInput input = build_inference_input(x);
  const auto work = [&] { return predict(model, input); };
  std::uint64_t size = 0;
  // Example: 10000 rows by 105 trees is 1,050,000, at least 2^20 (1,048,576), so it runs on a
  // helper thread; 10000 rows by 100 trees is 1,000,000 and runs in place. A product that
  // overflows 64 bits also counts as long.
  const bool long_call =
      __builtin_mul_overflow(inference_row_count(input), model.tree_count(), &size) ||
      size >= kInterruptiblePredictionWork;
  auto result = long_call ? interruptible(work) : without_gil(work);
  // A core error becomes a Python exception here, so callers only ever see a successful result.
  if (!result) raise_core_error(result.error());
  return std::move(*result);
}

// Runs `on_window` for every window of 10000 rows of a polars lazy frame, in order.
template <class OnWindow>
void for_each_lazy_window(PyObject* frame, OnWindow&& on_window) {
  std::uint64_t offset = 0;
  while (true) {
    // Each pass slices the lazy frame at the running offset and collects just that window.
    // Example: 25000 rows give windows of 10000, 10000 and 5000, and the short third one ends the
    // loop; 20000 rows need a third slice that collects 0 rows; an empty frame never calls
    // on_window.
    PyRef sliced = checked(PyObject_CallMethod(frame, "slice", "KK",
                                               static_cast<unsigned long long>(offset),
                                               static_cast<unsigned long long>(kLazyFrameWindow)));
    PyRef window = call_method(sliced.get(), "collect");
    const std::uint64_t rows = row_count(window.get());
    if (rows == 0) return;
    on_window(window.get());
    if (rows < kLazyFrameWindow) return;
    offset += rows;
  }
}

PyObject* model_predict(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"x", nullptr};
  PyObject* x = nullptr;
  // "O:predict" takes exactly one argument, x, positionally or by keyword, and names predict in
  // the error if parsing fails.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:predict", const_cast<char**>(keywords), &x)) {
    return nullptr;
  }
  // guarded is given nullptr as the value returned to Python when the body fails.
  return guarded<PyObject*>(nullptr, [&] {
    const core::Model& model = model_ref(self);
    std::vector<double> predictions;
    if (is_polars_lazyframe(x)) {
      for_each_lazy_window(x, [&](PyObject* window) {
        // Windows are predicted one by one and appended, so the output keeps the frame's row order
        // while only one window's input exists at a time.
        std::vector<double> part = predict_once(window, model, predict_values);
        predictions.insert(predictions.end(), part.begin(), part.end());
      });
    } else {
      predictions = predict_once(x, model, predict_values);
    }
    const auto& labels = as_model(self)->labels;
    // With string labels the numeric predictions go through label_array, giving the string array
    // the method docstring promises.
    if (labels) return label_array(predictions, *labels).release();
    return float_array(std::move(predictions)).release();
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
    const core::Model& model = model_ref(self);
    core::ProbabilityRows probabilities;
    if (is_polars_lazyframe(x)) {
      for_each_lazy_window(x, [&](PyObject* window) {
        core::ProbabilityRows part = predict_once(window, model, predict_probabilities);
        // Every window of one frame is predicted by the same model, so each part reports the same
        // class count and overwriting it is harmless.
        probabilities.n_classes = part.n_classes;
        probabilities.n_rows += part.n_rows;
        probabilities.values.insert(probabilities.values.end(), part.values.begin(),
                                    part.values.end());
      });
      if (probabilities.n_rows == 0) {
        // An empty frame still has the model's class columns.
        probabilities.n_classes = model.class_labels().value_or(std::vector<double>{}).size();
      }
    } else {
      probabilities = predict_once(x, model, predict_probabilities);
    }
    // Probabilities are stored row by row, n_classes values per row, and are shaped into an n_rows
    // by n_classes matrix.
    return float_matrix(std::move(probabilities.values), probabilities.n_rows,
                        probabilities.n_classes)
        .release();
  });
}

// The document text of a model; string labels cannot be written into it.
PyObject* document_text(PyObject* self, PyObject* args, PyObject* kwargs, const char* format,
                        const char* refusal) {
  static const char* keywords[] = {"pretty", nullptr};
  PyObject* pretty_object = nullptr;
  // The caller's format string names serialize or to_ir_json in parse errors; the leading "|"
  // makes pretty optional, leaving pretty_object null when it is omitted.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords),
                                   &pretty_object)) {
    return nullptr;
  }
  return guarded<PyObject*>(nullptr, [&] {
    const bool pretty = bool_argument(pretty_object, "pretty");
    // pretty is checked first, so an invalid pretty argument is reported ahead of the string-label
    // refusal.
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

// A class method: the first parameter is the class and goes unused, as the result is always a
// plain Model object.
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
    // A failed UTF-8 conversion leaves a Python error set, which PythonError carries out of
    // guarded.
    if (data == nullptr) throw PythonError{};
    std::expected<core::Model, core::ir::IrError> model =
        core::Model::deserialize(std::string_view(data, static_cast<std::size_t>(size)));
    if (!model) raise_core_error(model.error());
    // The new object gets no string labels; models that have them are refused by serialize, so a
    // round trip drops no labels.
    return new_model_object(std::move(*model), std::nullopt).release();
  });
}

// Each keyword-taking function is cast through void(*)() to PyCFunction; METH_KEYWORDS tells
// Python to call it with args and kwargs regardless of the declared type.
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
    {"__reduce__", model_reduce, METH_NOARGS, kReduceDoc},
    {"_restore", model_restore, METH_O | METH_CLASS, kRestoreDoc},
    {"__copy__", share_immutable, METH_NOARGS, kCopyDoc},
    {"__deepcopy__", share_immutable, METH_O, kDeepCopyDoc},
    {nullptr, nullptr, 0, nullptr},
};

// These helpers return a new reference, or null with a Python error set, which the getters pass
// straight back to Python.
PyObject* text(std::string_view value) {
  return PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size()));
}

PyObject* optional_count(std::optional<std::uint64_t> value) {
  // An absent value becomes None, matching the property docs that say "or None".
  if (!value) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(*value);
}

PyObject* optional_float(std::optional<double> value) {
  if (!value) Py_RETURN_NONE;
  return PyFloat_FromDouble(*value);
}

PyObject* flag(bool value) { return PyBool_FromLong(value ? 1 : 0); }

// Defines get_<name> returning the expression directly, outside guarded, so each expression must
// report failure by returning null rather than throwing.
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
  // Wrapped in guarded, unlike the macro getters; the tuple combines the core model's numeric
  // labels with the string labels when those exist.
  return guarded<PyObject*>(nullptr, [&] {
    return class_labels_tuple(model_ref(self).class_labels(), as_model(self)->labels).release();
  });
}

#undef AV_MODEL_GETTER

// The setter slot is null, so each property is read-only and assigning to it raises
// AttributeError.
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

// As tp_new this always fails, so Python code cannot construct a Model; new_model_object calls
// tp_alloc directly and never goes through it.
PyObject* model_new(PyTypeObject* type, PyObject*, PyObject*) {
  PyErr_Format(PyExc_TypeError, "cannot create '%s' instances; use arborvane.train()",
               type->tp_name);
  return nullptr;
}

// The fields were placement-constructed, so their destructors run explicitly before tp_free; the
// type is released last because each instance of a heap type holds a reference to it.
void model_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  as_model(self)->model.~shared_ptr();
  as_model(self)->labels.~optional();
  type->tp_free(self);
  Py_DECREF(type);
}

constexpr const char* kModelDoc =
    "A trained decision tree, random forest or boosted ensemble.\n"
    "\n"
    "Made by arborvane.train(); immutable. predict() and predict_proba() accept the same inputs\n"
    "as training (arrays, lists of rows, data frames, dicts of columns, sparse matrices, Table).";

// The slot list ends with a zero entry, the terminator PyType_FromSpec reads up to.
PyType_Slot model_slots[] = {
    {Py_tp_doc, const_cast<char*>(kModelDoc)},
    {Py_tp_new, reinterpret_cast<void*>(model_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(model_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(model_repr)},
    {Py_tp_methods, model_methods},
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

// The instance size is sizeof(ModelObject), so tp_alloc reserves room for the C++ fields after the
// object header.
PyType_Spec model_spec = {
    "arborvane.Model", sizeof(ModelObject), 0, model_flags(), model_slots,
};

}  // namespace

PyRef create_model_type() {
  // Each call builds a new type; only the first is stored, holding an extra reference taken by
  // copying the PyRef, while the returned reference goes to the caller.
  PyRef type = checked(PyType_FromSpec(&model_spec));
  if (model_type == nullptr) {
    model_type = reinterpret_cast<PyTypeObject*>(PyRef(type).release());
  }
  return type;
}

PyRef new_model_object(core::Model model, std::optional<std::vector<std::string>> labels) {
  // Fails unless create_model_type has run, as model_type is the type every instance is allocated
  // from.
  AV_CHECK(model_type != nullptr, "the Model type is created at import");
  auto shared = std::make_shared<const core::Model>(std::move(model));
  // The model is moved into its shared_ptr before allocation, so a failing tp_alloc throws through
  // checked without a half-built object to clean up.
  PyRef self = checked(model_type->tp_alloc(model_type, 0));
  ModelObject* object = as_model(self.get());
  new (&object->model) std::shared_ptr<const core::Model>(std::move(shared));
  new (&object->labels) std::optional<std::vector<std::string>>(std::move(labels));
  return self;
}

// These accessors do no type check: the object passed must be one created by new_model_object.
const core::Model& model_of(PyObject* object) { return model_ref(object); }

const std::optional<std::vector<std::string>>& labels_of(PyObject* object) {
  return as_model(object)->labels;
}

}  // namespace arborvane::python
