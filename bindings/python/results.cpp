/*
 * Turns core results into NumPy arrays and Python tuples. Float results are handed over without a
 * copy: the vector moves into a heap object owned by a capsule, and that capsule becomes the
 * array's base. String-labelled predictions are mapped from numeric values to label indices,
 * turned into Python str objects, and passed to numpy.array.
 */
#include "bindings/python/results.hpp"

#include <cmath>
#include <limits>
#include <memory>

#include "bindings/python/errors.hpp"
#include "bindings/python/numpy_api.hpp"

namespace arborvane::python {

namespace {

// free_buffer looks up the pointer under this same name, so the two must match or the lookup
// fails.
constexpr const char* kBufferCapsule = "arborvane.float_buffer";

void free_buffer(PyObject* capsule) {
  delete static_cast<std::vector<double>*>(PyCapsule_GetPointer(capsule, kBufferCapsule));
}

// An array over the vector's storage; a capsule owning the vector becomes the array's base,
// so the buffer lives exactly as long as the array.
PyRef wrap(std::vector<double> values, int ndim, npy_intp* dims) {
  auto owned = std::make_unique<std::vector<double>>(std::move(values));
  double* data = owned->data();
  PyRef capsule = checked(PyCapsule_New(owned.get(), kBufferCapsule, free_buffer));
  // The unique_ptr gives up the vector only after the capsule exists, so a failed PyCapsule_New
  // still frees it.
  owned.release();  // the capsule frees it from now on
  PyRef array = checked(PyArray_SimpleNewFromData(ndim, dims, NPY_FLOAT64, data));
  // PyArray_SetBaseObject steals the capsule reference, which is why it is released rather than
  // copied.
  checked_status(PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()),
                                       capsule.release()));
  return array;
}

// Truncates toward zero: 2.7 gives 2, while -1.0 and NaN give 0. The saturation check on the next
// line keeps the cast defined for values of 2^64 and above. The maximum it returns is always past
// the labels, so label_text raises.
std::uint64_t label_index(double prediction) {
  if (std::isnan(prediction) || prediction <= 0.0) return 0;
  if (prediction >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(prediction);
}

}  // namespace

PyRef float_array(std::vector<double> values) {
  npy_intp dims[1] = {static_cast<npy_intp>(values.size())};
  return wrap(std::move(values), 1, dims);
}

PyRef float_matrix(std::vector<double> values, std::uint64_t n_rows, std::uint64_t n_columns) {
  npy_intp dims[2] = {static_cast<npy_intp>(n_rows), static_cast<npy_intp>(n_columns)};
  return wrap(std::move(values), 2, dims);
}

namespace {

// The string label a numeric label value names.
PyRef label_text(double value, const std::vector<std::string>& labels) {
  const std::uint64_t index = label_index(value);
  if (index >= labels.size()) {
    raise(PyExc_ValueError, "Prediction referenced an unknown string class label.");
  }
  const std::string& label = labels[index];
  return checked(
      PyUnicode_FromStringAndSize(label.data(), static_cast<Py_ssize_t>(label.size())));
}

}  // namespace

PyRef label_array(const std::vector<double>& predictions, const std::vector<std::string>& labels) {
  // The list slots are filled in order, and each label_text result is handed over to the list with
  // release.
  PyRef texts = checked(PyList_New(static_cast<Py_ssize_t>(predictions.size())));
  for (std::size_t i = 0; i < predictions.size(); ++i) {
    PyList_SET_ITEM(texts.get(), static_cast<Py_ssize_t>(i),
                    label_text(predictions[i], labels).release());
  }
  // numpy.array infers a fixed-width unicode dtype that is wide enough for the longest label.
  PyRef numpy = checked(PyImport_ImportModule("numpy"));
  PyRef array_function = checked(PyObject_GetAttrString(numpy.get(), "array"));
  return checked(PyObject_CallOneArg(array_function.get(), texts.get()));
}

PyRef class_labels_tuple(const std::optional<std::vector<double>>& numeric_labels,
                         const std::optional<std::vector<std::string>>& string_labels) {
  if (!numeric_labels) {
    // A borrowed None is wrapped as a new reference, since the caller gets an owned PyRef.
    return PyRef::borrow(Py_None);
  }
  PyRef tuple = checked(PyTuple_New(static_cast<Py_ssize_t>(numeric_labels->size())));
  for (std::size_t i = 0; i < numeric_labels->size(); ++i) {
    const double value = (*numeric_labels)[i];
    // With string labels, each numeric class value is used as the label index, so class i shows as
    // labels[i].
    PyRef item = string_labels ? label_text(value, *string_labels)
                               : checked(PyFloat_FromDouble(value));
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return tuple;
}

}  // namespace arborvane::python
