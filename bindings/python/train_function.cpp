/*
 * Implements the module's `train` function, which reads twenty positional or keyword arguments,
 * converts each of them in parameter order into TrainArguments, and hands them to train_impl.
 * train_impl settles the task, parses bins, builds the training table, checks the remaining
 * choices and limits, fills a core::TrainConfig and runs core::train off the interpreter lock. It
 * then wraps the result, with any string labels, in a Python model. With task "auto", the kind of
 * model comes from y's container and element types, or from a Table's targets when y is absent.
 * Failures raised anywhere inside the `guarded` call reach Python as an exception with a null
 * return.
 */
#include "bindings/python/train_function.hpp"

#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "bindings/python/adapters.hpp"
#include "bindings/python/arguments.hpp"
#include "bindings/python/bins.hpp"
#include "bindings/python/errors.hpp"
#include "bindings/python/interrupt.hpp"
#include "bindings/python/model_type.hpp"
#include "bindings/python/numpy_api.hpp"
#include "bindings/python/table_type.hpp"
#include "bindings/python/training_table.hpp"
#include "core/lib/train.hpp"
#include "platform/str_cat.hpp"

namespace arborvane::python {

namespace {

using platform::str_cat;

// The twenty arguments after conversion, in parameter order.
struct TrainArguments {
  // The PyObject pointers here are borrowed from the parsed arguments and stay valid for this call
  // only; the struct owns none of them.
  PyObject* x = nullptr;
  PyObject* y = nullptr;  // null when absent or None
  std::string algorithm = "dt";
  std::string task = "auto";
  std::string tree_type = "cart";
  std::string criterion = "auto";
  std::uint64_t canaries = 2;
  PyObject* bins = nullptr;
  // Besides reaching the core configuration, this also caps the threads that build the table in
  // train_impl.
  std::optional<std::uint64_t> physical_cores;
  std::optional<std::uint64_t> max_depth;
  std::optional<std::uint64_t> min_samples_split;
  std::optional<std::uint64_t> min_samples_leaf;
  std::optional<std::uint64_t> n_trees;
  // Kept as the raw object and parsed by parse_max_features after the table is built.
  PyObject* max_features = nullptr;
  std::optional<std::uint64_t> seed;
  bool compute_oob = false;
  std::optional<double> learning_rate;
  bool bootstrap = false;
  std::optional<double> top_gradient_fraction;
  std::optional<double> other_gradient_fraction;
};

// A keyword the caller left out (null from the parser) and an explicit None are treated alike.
bool is_absent(PyObject* value) { return value == nullptr || value == Py_None; }

std::optional<std::uint64_t> optional_unsigned(PyObject* value, const char* name) {
  if (is_absent(value)) return std::nullopt;
  return unsigned_argument(value, name);
}

// Bool is refused first because Python's bool is an int subclass, so PyFloat_AsDouble would
// otherwise turn True into 1.0.
std::optional<double> optional_number(PyObject* value, const char* name) {
  if (is_absent(value)) return std::nullopt;
  if (is_bool_object(value)) argument_type_error(name, "a real number", value);
  const double number = PyFloat_AsDouble(value);
  // -1.0 is also a legal number, so only a pending error marks failure; a TypeError becomes an
  // argument error naming the parameter, and any other pending exception propagates as
  // PythonError.
  if (number == -1.0 && PyErr_Occurred() != nullptr) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      argument_type_error(name, "a real number", value);
    }
    throw PythonError{};
  }
  return number;
}

// --- task="auto" -----------------------------------------------------------------------------

using ItemTest = bool (*)(PyObject*);

// A non-empty list whose items all pass `item`.
bool is_list_of_items(PyObject* value, ItemTest item) {
  // An empty list never counts, so y=[] is not taken as classes.
  if (!PyList_Check(value) || PyList_GET_SIZE(value) == 0) return false;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i) {
    if (!item(PyList_GET_ITEM(value, i))) return false;
  }
  return true;
}

// A non-empty list of items, or (when `nested`) a non-empty list of such lists.
bool is_list_of(PyObject* value, ItemTest item, bool nested) {
  // For example [[1, 2], [3]] fails the flat test because its items are lists, then passes row by
  // row when nested; [1, [2]] fails both tests.
  if (is_list_of_items(value, item)) return true;
  if (!nested || !PyList_Check(value) || PyList_GET_SIZE(value) == 0) return false;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i) {
    if (!is_list_of_items(PyList_GET_ITEM(value, i), item)) return false;
  }
  return true;
}

bool is_python_str(PyObject* value) { return PyUnicode_Check(value) != 0; }
bool is_python_int(PyObject* value) { return PyLong_Check(value) != 0; }
// What an integer or bool array's elements are once in a list: Python's or NumPy's scalars.
bool is_integer_item(PyObject* value) {
  // A Python bool passes PyLong_Check because bool subclasses int; the NumPy checks cover integer
  // and bool scalars left behind by tolist on object arrays.
  return PyLong_Check(value) || PyArray_IsScalar(value, Integer) || PyArray_IsScalar(value, Bool);
}

// An object without the method returns false; when the method exists, its result decides through
// is_list_of.
bool method_result_matches(PyObject* y, const char* method, ItemTest item, bool nested) {
  PyRef bound = optional_attr(y, method);
  if (!bound) return false;
  PyRef result = call(bound);
  return is_list_of(result.get(), item, nested);
}

bool is_integer_numpy_array(PyObject* y) {
  if (!PyArray_Check(y)) return false;
  PyArrayObject* array = reinterpret_cast<PyArrayObject*>(y);
  const int ndim = PyArray_NDIM(array);
  if (ndim != 1 && ndim != 2) return false;
  PyArray_Descr* dtype = PyArray_DESCR(array);
  // Only these three dtypes match; an array of another integer dtype such as uint8 is caught
  // later, because its tolist() yields Python ints.
  for (const int type : {NPY_INT64, NPY_INT32, NPY_BOOL}) {
    // PyArray_DescrFromType returns a new reference, which steal hands to PyRef so it is released
    // each iteration.
    PyRef wanted = PyRef::steal(reinterpret_cast<PyObject*>(PyArray_DescrFromType(type)));
    if (PyArray_EquivTypes(dtype, reinterpret_cast<PyArray_Descr*>(wanted.get()))) return true;
  }
  return false;
}

// Targets {0, 1, 2} give true; 0.5, NaN or infinity gives false; a table with no targets gives
// true because the loop never runs.
bool table_targets_are_classes(const data::Table& table) {
  for (const double target : table.targets()) {
    if (!std::isfinite(target) || target != std::trunc(target)) return false;
  }
  return true;
}

// The checks run from cheapest to most general, and the first match decides; anything
// unrecognised, such as a float array, ends as regression.
core::Task decide_task(PyObject* x, PyObject* y) {
  if (y == nullptr) {
    if (!is_table(x)) raise(PyExc_ValueError, "task='auto' requires y unless x is already a Table.");
    return table_targets_are_classes(*table_of(x)) ? core::Task::Classification
                                                   : core::Task::Regression;
  }
  // The container does not change the kind of model: a plain list or tuple of strings holds
  // class labels and one of integers or bools holds classes, as the same values in an array.
  if (PyList_Check(y) || PyTuple_Check(y)) {
    // Tuples are copied into a list so one list test serves both containers.
    PyRef items = checked(PySequence_List(y));
    if (is_list_of(items.get(), is_python_str, true)) return core::Task::Classification;
    if (is_list_of(items.get(), is_integer_item, true)) return core::Task::Classification;
  }
  if (method_result_matches(y, "to_pylist", is_python_str, true)) return core::Task::Classification;
  if (method_result_matches(y, "tolist", is_python_str, true)) return core::Task::Classification;
  if (is_integer_numpy_array(y)) return core::Task::Classification;
  // Here to_pylist results must be flat lists of ints, while the tolist check below also accepts
  // nested lists.
  if (method_result_matches(y, "to_pylist", is_python_int, false)) return core::Task::Classification;
  if (method_result_matches(y, "tolist", is_python_int, true)) return core::Task::Classification;
  return core::Task::Regression;
}

// --- choices ---------------------------------------------------------------------------------

// The value `given` names among the words a caller may give: every listed name except
// `internal` (a value only the core sets). `more` lists words the caller handled before.
template <class Value, std::size_t N>
Value choose(const std::string& given, const std::array<core::SettingName<Value>, N>& names,
             const char* what, std::type_identity_t<std::optional<Value>> internal = {},
             std::string_view more = "") {
  // The accepted names are gathered while matching so the error message lists exactly what could
  // have matched.
  std::string listed;
  for (const core::SettingName<Value>& entry : names) {
    // The internal value is skipped in both matching and the message, so a caller who names it
    // gets the unsupported-value error.
    if (internal && entry.value == *internal) continue;
    if (given == entry.name) return entry.value;
    listed += listed.empty() ? "" : ", ";
    listed += entry.name;
  }
  // For task, "auto" is passed here: it was handled before choose and is added to the listed
  // words.
  if (!more.empty()) listed += str_cat(", ", more);
  raise(PyExc_ValueError,
        str_cat("Unsupported ", what, " '", given, "'. Expected one of: ", listed));
}

core::MaxFeatures parse_max_features(PyObject* value) {
  using Kind = core::MaxFeatures::Kind;
  // An absent value means Auto, with the count unused at 0.
  if (is_absent(value)) return {Kind::Auto, 0};
  // Checked before PyLong_Check, since True would otherwise become a count of 1.
  if (is_bool_object(value)) argument_type_error("max_features", "an integer or str", value);
  if (PyUnicode_Check(value)) {
    static const std::pair<const char*, Kind> kinds[] = {
        {"auto", Kind::Auto}, {"all", Kind::All}, {"sqrt", Kind::Sqrt}, {"third", Kind::Third}};
    const std::string text = string_argument(value, "max_features", "");
    for (const auto& [name, kind] : kinds) {
      if (text == name) return {kind, 0};
    }
    raise(PyExc_ValueError, str_cat("Unsupported max_features '", text,
                                    "'. Expected one of: auto, all, sqrt, third, or a positive "
                                    "integer"));
  }
  if (PyLong_Check(value)) {
    const unsigned long long count = PyLong_AsUnsignedLongLong(value);
    // The all-ones value is both the error sentinel and a legal result, so the pending error
    // decides; negative or oversized ints are cleared and fall through to the generic ValueError.
    if (!(count == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr)) {
      return {Kind::Count, count};
    }
    PyErr_Clear();
  }
  raise(PyExc_ValueError,
        "Unsupported max_features value. Expected one of: auto, all, sqrt, third, or a positive "
        "integer");
}

void require_at_least_one(const std::optional<std::uint64_t>& value, const char* name) {
  // Only 0 fails; an absent limit passes unchecked.
  if (value && *value < 1) raise(PyExc_ValueError, str_cat(name, " must be at least 1."));
}

void require_positive_finite(const std::optional<double>& value, const char* name) {
  // Written as a negation so NaN also fails, because every comparison with NaN is false; for
  // example learning_rate=float('nan') raises.
  if (value && !(std::isfinite(*value) && *value > 0.0)) {
    raise(PyExc_ValueError, str_cat(name, " must be a finite value greater than 0."));
  }
}

void require_fraction(const std::optional<double>& value, const char* name) {
  // Both bounds are inclusive, so 0.0 and 1.0 are accepted.
  if (value && !(std::isfinite(*value) && *value >= 0.0 && *value <= 1.0)) {
    raise(PyExc_ValueError, str_cat(name, " must be a finite value between 0 and 1."));
  }
}

PyObject* train_impl(TrainArguments& a) {
  // 1. Task.
  const core::Task task = a.task == "auto"
                              ? decide_task(a.x, a.y)
                              : choose(a.task, core::kTaskNames, "task", {}, "auto");
  // 2-3. Bins, then the training table and string labels.
  const data::NumericBins bins = parse_bins(a.bins);
  // The table is built on no more threads than training may use; a request of 0 is refused by
  // training, after a build on one thread.
  const data::ConstructionOptions construction{
      .raw = data::RawValues::Drop,
      .max_threads = a.physical_cores
                         ? static_cast<std::size_t>(std::max<std::uint64_t>(1, *a.physical_cores))
                         : 0};
  // The table is built before the algorithm, tree type, criterion and limits are checked, so a bad
  // name among those is reported only after the build.
  TrainingTable training = build_training_table(a.x, a.y, a.canaries, bins, construction);
  // Labels are present only when the targets were strings, which a regression cannot use.
  if (task == core::Task::Regression && training.labels) {
    raise(PyExc_ValueError,
          "String targets are class labels, not values: a regression cannot be trained on "
          "them. Use task='classification' or task='auto'.");
  }
  // Only classification refuses such an integer, because equal floats would merge two labels;
  // regression accepts the rounded value.
  if (task == core::Task::Classification && training.inexact_integer) {
    raise(PyExc_ValueError,
          str_cat("Class label ", *training.inexact_integer,
                  " cannot be held exactly by a 64-bit float, so it would merge with a "
                  "neighbouring integer label. Pass such labels as strings, or use "
                  "task='regression' for values."));
  }

  // 4-6. Algorithm, tree type, criterion.
  core::TrainConfig config;
  config.algorithm = choose(a.algorithm, core::kAlgorithmNames, "algorithm");
  config.tree_type = choose(a.tree_type, core::kTreeTypeNames, "tree_type");
  // SecondOrder is set only by the core, so a caller may not name it as a criterion.
  config.criterion =
      choose(a.criterion, core::kCriterionNames, "criterion", core::Criterion::SecondOrder);

  // 7-10. Limits, feature sampling, boosting rates.
  require_at_least_one(a.max_depth, "max_depth");
  require_at_least_one(a.min_samples_split, "min_samples_split");
  require_at_least_one(a.min_samples_leaf, "min_samples_leaf");
  config.max_features = parse_max_features(a.max_features);
  require_positive_finite(a.learning_rate, "learning_rate");
  require_fraction(a.top_gradient_fraction, "top_gradient_fraction");
  require_fraction(a.other_gradient_fraction, "other_gradient_fraction");

  // 11. The configuration.
  config.task = task;
  // These values are copied unchanged; n_trees and seed get no range check here.
  config.physical_cores = a.physical_cores;
  config.max_depth = a.max_depth;
  config.min_samples_split = a.min_samples_split;
  config.min_samples_leaf = a.min_samples_leaf;
  config.n_trees = a.n_trees;
  config.seed = a.seed;
  config.compute_oob = a.compute_oob;
  config.learning_rate = a.learning_rate;
  config.bootstrap = a.bootstrap;
  config.top_gradient_fraction = a.top_gradient_fraction;
  config.other_gradient_fraction = a.other_gradient_fraction;

  // 12. Train without the interpreter lock; Ctrl-C stops it.
  const std::shared_ptr<const data::Table> table = training.table;
  // interruptible runs training without the interpreter lock; the result carries either the model
  // or an error, which raise_core_error turns into a Python exception.
  auto model = interruptible([&] { return core::train(*table, config); });
  if (!model) raise_core_error(model.error());

  // 13. The Python model, with the string labels.
  return new_model_object(std::move(*model), std::move(training.labels)).release();
}

PyObject* train_function(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {
      "x", "y", "algorithm", "task", "tree_type", "criterion", "canaries", "bins",
      "physical_cores", "max_depth", "min_samples_split", "min_samples_leaf", "n_trees",
      "max_features", "seed", "compute_oob", "learning_rate", "bootstrap",
      "top_gradient_fraction", "other_gradient_fraction", nullptr};
  // Zero-initialised so a parameter the caller left out stays null; canaries treats only null as
  // its default 2, so canaries=None reaches unsigned_argument.
  PyObject* values[20] = {};
  // In the format, "O|" makes x the only required argument, nineteen optional objects follow, and
  // ":train" names the function in the parser's own errors.
  if (!PyArg_ParseTupleAndKeywords(
          args, kwargs, "O|OOOOOOOOOOOOOOOOOOO:train", const_cast<char**>(keywords), &values[0],
          &values[1], &values[2], &values[3], &values[4], &values[5], &values[6], &values[7],
          &values[8], &values[9], &values[10], &values[11], &values[12], &values[13], &values[14],
          &values[15], &values[16], &values[17], &values[18], &values[19])) {
    // The parser has already set the Python exception.
    return nullptr;
  }
  return guarded<PyObject*>(nullptr, [&] {
    // Conversion runs in parameter order, before anything else.
    TrainArguments a;
    a.x = values[0];
    // None is normalised to null here, so later code tests for absence with a single null check.
    a.y = is_absent(values[1]) ? nullptr : values[1];
    a.algorithm = string_argument(values[2], "algorithm", "dt");
    a.task = string_argument(values[3], "task", "auto");
    a.tree_type = string_argument(values[4], "tree_type", "cart");
    a.criterion = string_argument(values[5], "criterion", "auto");
    a.canaries = values[6] == nullptr ? 2 : unsigned_argument(values[6], "canaries");
    a.bins = values[7];
    a.physical_cores = optional_unsigned(values[8], "physical_cores");
    a.max_depth = optional_unsigned(values[9], "max_depth");
    a.min_samples_split = optional_unsigned(values[10], "min_samples_split");
    a.min_samples_leaf = optional_unsigned(values[11], "min_samples_leaf");
    a.n_trees = optional_unsigned(values[12], "n_trees");
    a.max_features = values[13];
    a.seed = optional_unsigned(values[14], "seed");
    a.compute_oob = bool_argument(values[15], "compute_oob");
    a.learning_rate = optional_number(values[16], "learning_rate");
    a.bootstrap = bool_argument(values[17], "bootstrap");
    a.top_gradient_fraction = optional_number(values[18], "top_gradient_fraction");
    a.other_gradient_fraction = optional_number(values[19], "other_gradient_fraction");
    // train_impl returns a new reference, which becomes the function's result.
    return train_impl(a);
  });
}

}  // namespace

// The first docstring line together with the "--" line after it form the text signature that
// Python's inspect module reads; METH_KEYWORDS matches train_function's three-argument form.
PyMethodDef train_method = {
    "train", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(train_function)),
    METH_VARARGS | METH_KEYWORDS,
    "train(x, y=None, algorithm=\"dt\", task=\"auto\", tree_type=\"cart\", criterion=\"auto\", "
    "canaries=2, bins=None, physical_cores=None, max_depth=None, min_samples_split=None, "
    "min_samples_leaf=None, n_trees=None, max_features=None, seed=None, compute_oob=False, "
    "learning_rate=None, bootstrap=False, top_gradient_fraction=None, "
    "other_gradient_fraction=None)\n--\n\n"
    "Trains a decision tree (\"dt\"), random forest (\"rf\") or boosted ensemble (\"gbm\") on\n"
    "features x and targets y and returns a Model. x may be a Table, in which case y is omitted."};

}  // namespace arborvane::python
