/*
 * Turns an exact NumPy array into a raw matrix view that points into the array's own buffer, so
 * the optimized runtime reads it without a copy. Only 2-D arrays and non-empty 1-D arrays become
 * views; every other input returns nothing and goes through the general conversion path.
 */
#include "bindings/python/raw_array.hpp"

#include "bindings/python/numpy_api.hpp"
#include "bindings/python/numpy_read.hpp"

namespace arborvane::python {

namespace {

core::RawMatrix::Element element_of(PyArrayObject* array) {
  const int type = PyArray_TYPE(array);
  if (type == NPY_BOOL) return core::RawMatrix::Element::Bool;
  // EquivTypenums matches any type number of the same kind and width, so a platform alias of the
  // 64-bit or 32-bit integer is accepted here too.
  if (PyArray_EquivTypenums(type, NPY_INT64)) return core::RawMatrix::Element::Int64;
  if (PyArray_EquivTypenums(type, NPY_INT32)) return core::RawMatrix::Element::Int32;
  return core::RawMatrix::Element::Float64;
}

}  // namespace

std::optional<core::RawMatrix> raw_array_view(PyObject* x) {
  if (!PyArray_CheckExact(x)) return std::nullopt;
  core::RawMatrix view;
  if (PyArrayObject* array = direct_array(x, 2)) {
    view.data = PyArray_BYTES(array);
    view.n_rows = static_cast<std::uint64_t>(PyArray_DIM(array, 0));
    view.n_columns = static_cast<std::uint64_t>(PyArray_DIM(array, 1));
    // Strides are taken from the array in bytes, so transposed or sliced arrays are read in place.
    view.row_stride = PyArray_STRIDE(array, 0);
    view.column_stride = PyArray_STRIDE(array, 1);
    view.element = element_of(array);
    return view;
  }
  // An empty 1-D array reads as no rows at all, which the general path handles.
  PyArrayObject* array = direct_array(x, 1);
  if (array == nullptr || PyArray_DIM(array, 0) == 0) return std::nullopt;
  view.data = PyArray_BYTES(array);
  view.n_rows = 1;
  view.n_columns = static_cast<std::uint64_t>(PyArray_DIM(array, 0));
  // With a single row, only row 0 is ever addressed, so a row stride of 0 gives the correct
  // offsets.
  view.row_stride = 0;
  view.column_stride = PyArray_STRIDE(array, 0);
  view.element = element_of(array);
  return view;
}

bool is_plain_array(PyObject* x) { return PyArray_CheckExact(x); }

}  // namespace arborvane::python
