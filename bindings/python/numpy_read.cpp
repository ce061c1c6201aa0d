/*
 * Copies NumPy arrays of four native-endian element types into vectors of doubles or unsigned
 * indices by walking each array's strides, so C-ordered, Fortran-ordered and sliced layouts all
 * read the same way. element_type_of decides whether an array is read here at all. direct_array
 * and refuse_unfaithful_array screen Python objects before that. Each reader then switches once on
 * the element type into a templated loop built on load. ArrayColumns keeps the array referenced,
 * with per-column start pointers, strides and a fill function chosen at construction, so later
 * reads need neither Python objects nor a type switch.
 */
#include "bindings/python/numpy_read.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <cstring>
#include <string>
#include <type_traits>

#include "bindings/python/allocation.hpp"
#include "bindings/python/errors.hpp"
#include "platform/check.hpp"

namespace arborvane::python {

namespace {

// The element types read directly; every other dtype makes element_type_of return false and is
// left to the caller.
enum class ElementType : std::uint8_t { Float64, Bool, Int64, Int32 };

// Sets out and returns true only for a native-byte-order array of one of the four types; out is
// untouched on false. EquivTypenums matches any type number of the same kind and size, so a
// platform integer type counts as int64 or int32 when its width matches, while bool must be
// NPY_BOOL itself.
bool element_type_of(PyArrayObject* array, ElementType& out) {
  if (!PyArray_ISNOTSWAPPED(array)) {
    return false;  // a byte-swapped array is read element by element like any other
  }
  const int type = PyArray_TYPE(array);
  if (PyArray_EquivTypenums(type, NPY_FLOAT64)) {
    out = ElementType::Float64;
  } else if (type == NPY_BOOL) {
    out = ElementType::Bool;
  } else if (PyArray_EquivTypenums(type, NPY_INT64)) {
    out = ElementType::Int64;
  } else if (PyArray_EquivTypenums(type, NPY_INT32)) {
    out = ElementType::Int32;
  } else {
    return false;
  }
  return true;
}

// One element at `address`, converted to double; memcpy keeps unaligned arrays safe.
template <class Element>
double load(const char* address) {
  Element value;
  std::memcpy(&value, address, sizeof value);
  // Booleans map any nonzero byte to 1.0; int64 magnitudes above 2**53 can round in the cast
  // below, which first_inexact_integer detects afterwards.
  if constexpr (std::is_same_v<Element, npy_bool>) {
    return value != 0 ? 1.0 : 0.0;
  } else {
    return static_cast<double>(value);
  }
}

// Writes PyArray_SIZE values into out, which the caller presizes, in row-major order. Element (i,
// j) lies i * row_stride + j * col_stride bytes from the start: a C-ordered 2x3 float64 array has
// strides 24 and 8, so (1, 2) sits 40 bytes in, and a Fortran-ordered copy with strides 8 and 16
// fills out identically.
template <class Element>
void fill_values(PyArrayObject* array, std::vector<double>& out) {
  const char* data = PyArray_BYTES(array);
  const npy_intp rows = PyArray_DIM(array, 0);
  const npy_intp row_stride = PyArray_STRIDE(array, 0);
  // A 1-D array is treated as one column with a zero column stride, so k simply follows i.
  const npy_intp cols = PyArray_NDIM(array) == 2 ? PyArray_DIM(array, 1) : 1;
  const npy_intp col_stride = PyArray_NDIM(array) == 2 ? PyArray_STRIDE(array, 1) : 0;
  std::size_t k = 0;
  for (npy_intp i = 0; i < rows; ++i) {
    for (npy_intp j = 0; j < cols; ++j) {
      out[k++] = load<Element>(data + i * row_stride + j * col_stride);
    }
  }
}

// Each columns[j] must already hold rows values; row i of column j is read from data + j *
// col_stride + i * row_stride.
template <class Element>
void fill_columns(PyArrayObject* array, std::vector<std::vector<double>>& columns) {
  const char* data = PyArray_BYTES(array);
  const npy_intp rows = PyArray_DIM(array, 0);
  const npy_intp cols = PyArray_DIM(array, 1);
  const npy_intp row_stride = PyArray_STRIDE(array, 0);
  const npy_intp col_stride = PyArray_STRIDE(array, 1);
  // Blocks of rows keep a row-major array's cache lines hot while every column takes its part.
  constexpr npy_intp block = 64;
  // With 150 rows the blocks are rows 0-63, 64-127 and 128-149, each swept across all columns
  // before the next starts.
  for (npy_intp start = 0; start < rows; start += block) {
    const npy_intp stop = std::min(rows, start + block);
    for (npy_intp j = 0; j < cols; ++j) {
      double* column = columns[static_cast<std::size_t>(j)].data();
      const char* base = data + j * col_stride;
      for (npy_intp i = start; i < stop; ++i) {
        column[i] = load<Element>(base + i * row_stride);
      }
    }
  }
}

// Widens each signed index to uint64 only after checking its sign, so an int32 -1 raises instead
// of wrapping to 2**64 - 1; out must already hold n entries.
template <class Element>
void fill_indices(PyArrayObject* array, std::vector<std::uint64_t>& out) {
  const char* data = PyArray_BYTES(array);
  const npy_intp n = PyArray_DIM(array, 0);
  const npy_intp stride = PyArray_STRIDE(array, 0);
  for (npy_intp i = 0; i < n; ++i) {
    Element value;
    std::memcpy(&value, data + i * stride, sizeof value);
    if (value < 0) {
      raise(PyExc_ValueError, "Sparse indices must be non-negative.");
    }
    out[static_cast<std::size_t>(i)] = static_cast<std::uint64_t>(value);
  }
}

// NumPy dimensions are never negative, so the unsigned cast keeps the axis length unchanged.
std::uint64_t dim(PyArrayObject* array, int axis) {
  return static_cast<std::uint64_t>(PyArray_DIM(array, axis));
}

}  // namespace

// Non-arrays return quietly, so callers may pass any input. Complex dtypes are refused whatever
// the array's class; a mask is looked for only on subclasses.
void refuse_unfaithful_array(PyObject* object) {
  if (!PyArray_Check(object)) {
    return;
  }
  if (PyArray_ISCOMPLEX(reinterpret_cast<PyArrayObject*>(object))) {
    refuse_input(PyExc_TypeError, kComplexRefusal);
  }
  // Only subclasses can carry a mask; a plain array is not asked.
  if (!PyArray_CheckExact(object) && has_attr(object, "mask")) {
    refuse_input(PyExc_TypeError,
                 "Masked arrays are not accepted: their mask would be ignored. Fill or drop the "
                 "masked entries first (for example with .filled(np.nan)).");
  }
}

// The refusals run before the dimension and type tests, so a complex or masked array raises even
// when its shape is wrong. A 2-D array asked for as 1-D, or a float32 one, returns null instead.
PyArrayObject* direct_array(PyObject* object, int ndim) {
  if (!PyArray_Check(object)) {
    return nullptr;
  }
  refuse_unfaithful_array(object);
  auto* array = reinterpret_cast<PyArrayObject*>(object);
  ElementType type;
  if (PyArray_NDIM(array) != ndim || !element_type_of(array, type)) {
    return nullptr;
  }
  return array;
}

// Expects an array element_type_of accepts, ending in internal_failure otherwise. The size check
// runs before the vector is built, so a huge count raises as ensure_allocatable decides rather
// than inside the vector.
std::vector<double> read_array_values(PyArrayObject* array) {
  ElementType type;
  if (!element_type_of(array, type)) {
    internal_failure("read_array_values takes directly readable arrays");
  }
  // Broadcast arrays claim sizes their memory does not back.
  const std::uint64_t count = static_cast<std::uint64_t>(PyArray_SIZE(array));
  ensure_allocatable(count, sizeof(double), "An array of " + std::to_string(count) + " values");
  std::vector<double> out(count);
  switch (type) {
    case ElementType::Float64:
      fill_values<double>(array, out);
      break;
    case ElementType::Bool:
      fill_values<npy_bool>(array, out);
      break;
    case ElementType::Int64:
      fill_values<std::int64_t>(array, out);
      break;
    case ElementType::Int32:
      fill_values<std::int32_t>(array, out);
      break;
  }
  return out;
}

std::vector<std::vector<double>> read_array_columns(PyArrayObject* array) {
  ElementType type;
  if (!element_type_of(array, type) || PyArray_NDIM(array) != 2) {
    internal_failure("read_array_columns takes directly readable 2-D arrays");
  }
  const std::uint64_t rows = dim(array, 0);
  const std::uint64_t cols = dim(array, 1);
  // A (0, 5) array therefore gives zero columns, not five empty ones, and the size check runs only
  // when there are rows.
  if (rows == 0) {
    return {};  // no rows means no features, as for an empty list of rows
  }
  ensure_allocatable(checked_product(rows, cols, "A feature matrix"), sizeof(double),
                     "A feature matrix of " + std::to_string(rows) + " rows and " +
                         std::to_string(cols) + " columns");
  // Every column is sized before the fill, which writes through raw pointers indexed by row.
  std::vector<std::vector<double>> columns(cols);
  for (auto& column : columns) {
    column.resize(rows);
  }
  switch (type) {
    case ElementType::Float64:
      fill_columns<double>(array, columns);
      break;
    case ElementType::Bool:
      fill_columns<npy_bool>(array, columns);
      break;
    case ElementType::Int64:
      fill_columns<std::int64_t>(array, columns);
      break;
    case ElementType::Int32:
      fill_columns<std::int32_t>(array, columns);
      break;
  }
  return columns;
}

// Reads no values yet. It checks the size a full copy would take and holds a reference to the
// array through owners_. It also records each column's first byte and the shared row stride, and
// fixes fill_ to the element type so read dispatches through one pointer.
ArrayColumns::ArrayColumns(PyArrayObject* array) : n_rows_(dim(array, 0)), n_columns_(dim(array, 1)) {
  ElementType type;
  if (!element_type_of(array, type) || PyArray_NDIM(array) != 2) {
    internal_failure("ArrayColumns takes directly readable 2-D arrays");
  }
  // With no rows the size check is skipped, and read then has no rows to write.
  if (n_rows_ > 0) {
    ensure_allocatable(checked_product(n_rows_, n_columns_, "A feature matrix"), sizeof(double),
                       "A feature matrix of " + std::to_string(n_rows_) + " rows and " +
                           std::to_string(n_columns_) + " columns");
  }
  owners_.push_back(PyRef::borrow(reinterpret_cast<PyObject*>(array)));
  for (std::uint64_t j = 0; j < n_columns_; ++j) {
    starts_.push_back(PyArray_BYTES(array) + static_cast<npy_intp>(j) * PyArray_STRIDE(array, 1));
    strides_.push_back(PyArray_STRIDE(array, 0));
  }
  switch (type) {
    case ElementType::Float64:
      fill_ = &fill<double>;
      break;
    case ElementType::Bool:
      fill_ = &fill<npy_bool>;
      break;
    case ElementType::Int64:
      fill_ = &fill<std::int64_t>;
      break;
    case ElementType::Int32:
      fill_ = &fill<std::int32_t>;
      break;
  }
}

// Each vector keeps its own start and stride, so columns from unrelated buffers form one matrix.
// The first vector's length sets n_rows_ and each later one must match it; an empty list yields
// zero rows and zero columns. direct_array can raise for a complex or masked array rather than
// return none.
std::optional<ArrayColumns> ArrayColumns::from_float64_vectors(std::vector<PyRef> arrays) {
  ArrayColumns columns;
  for (std::size_t j = 0; j < arrays.size(); ++j) {
    PyArrayObject* array = direct_array(arrays[j].get(), 1);
    ElementType type;
    if (array == nullptr || !element_type_of(array, type) || type != ElementType::Float64 ||
        (j > 0 && dim(array, 0) != columns.n_rows_)) {
      return std::nullopt;
    }
    columns.n_rows_ = dim(array, 0);
    columns.starts_.push_back(PyArray_BYTES(array));
    columns.strides_.push_back(PyArray_STRIDE(array, 0));
  }
  columns.n_columns_ = arrays.size();
  // The references are taken only after every check passes, and they keep the memory behind
  // starts_ alive for this object's life.
  columns.owners_ = std::move(arrays);
  columns.fill_ = &fill<double>;
  return columns;
}

// first is a column offset: with first = 2 and three spans on a 5-column matrix, columns 2, 3 and
// 4 fill out[0], out[1] and out[2]. Each span must be exactly n_rows_ long, checked per column
// within every block.
template <class Element>
void ArrayColumns::fill(const ArrayColumns& self, std::uint64_t first,
                        std::span<const std::span<double>> out) {
  AV_CHECK(first + out.size() <= self.n_columns_, "array columns within the matrix");
  const auto rows = static_cast<npy_intp>(self.n_rows_);
  // Blocks of rows keep a row-major array's cache lines hot while every column takes its part.
  constexpr npy_intp block = 64;
  for (npy_intp start = 0; start < rows; start += block) {
    const npy_intp stop = std::min(rows, start + block);
    for (std::size_t j = 0; j < out.size(); ++j) {
      AV_CHECK(out[j].size() == self.n_rows_, "one value per row");
      double* column = out[j].data();
      const char* base = self.starts_[first + j];
      const npy_intp stride = self.strides_[first + j];
      for (npy_intp i = start; i < stop; ++i) column[i] = load<Element>(base + i * stride);
    }
  }
}

// Drops trailing zero bits and asks whether the rest fits double's 53-bit significand: 2**53 + 1
// keeps 54 bits and fails, while 3 * 2**60 shrinks to 3 and passes. The magnitude is formed in
// unsigned arithmetic, so INT64_MIN becomes 2**63 without overflow and passes.
bool integer_fits_double(std::int64_t value) {
  std::uint64_t magnitude =
      value < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  if (magnitude == 0) {
    return true;
  }
  magnitude >>= std::countr_zero(magnitude);
  return std::bit_width(magnitude) <= std::numeric_limits<double>::digits;
}

// Scans in the same row-major order as read_array_values, so the value returned is the first
// rounded one a reader of those values meets. int32 arrays, whose values all fit, and every other
// type give none.
std::optional<std::int64_t> first_inexact_integer(PyArrayObject* array) {
  ElementType type;
  if (!element_type_of(array, type) || type != ElementType::Int64) {
    return std::nullopt;
  }
  // Reading gives every value as a double already; a second pass over the originals finds the
  // rounded ones without slowing the common read.
  const char* data = PyArray_BYTES(array);
  const npy_intp rows = PyArray_DIM(array, 0);
  const npy_intp row_stride = PyArray_STRIDE(array, 0);
  const npy_intp cols = PyArray_NDIM(array) == 2 ? PyArray_DIM(array, 1) : 1;
  const npy_intp col_stride = PyArray_NDIM(array) == 2 ? PyArray_STRIDE(array, 1) : 0;
  for (npy_intp i = 0; i < rows; ++i) {
    for (npy_intp j = 0; j < cols; ++j) {
      std::int64_t value;
      std::memcpy(&value, data + i * row_stride + j * col_stride, sizeof value);
      if (!integer_fits_double(value)) {
        return value;
      }
    }
  }
  return std::nullopt;
}

// direct_array applies the complex and mask refusals first, so those raise instead of returning
// false. The size check precedes assign, which replaces out with n zeros before the fill.
bool read_index_array(PyObject* object, std::vector<std::uint64_t>& out) {
  PyArrayObject* array = direct_array(object, 1);
  ElementType type;
  if (array == nullptr || !element_type_of(array, type) ||
      (type != ElementType::Int64 && type != ElementType::Int32)) {
    return false;
  }
  const std::uint64_t n = dim(array, 0);
  ensure_allocatable(n, sizeof(std::uint64_t),
                     "An index array of " + std::to_string(n) + " values");
  out.assign(n, 0);
  switch (type) {
    case ElementType::Int64:
      fill_indices<std::int64_t>(array, out);
      break;
    case ElementType::Int32:
      fill_indices<std::int32_t>(array, out);
      break;
    case ElementType::Float64:
    case ElementType::Bool:
      break;  // refused above
  }
  return true;
}

}  // namespace arborvane::python
