#pragma once

// Reads NumPy arrays of the element types we take directly (native-endian float64, bool, int64,
// int32) straight from their strided memory into our own storage: one tight loop per column,
// no Python object per value, any memory order.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "bindings/python/numpy_api.hpp"
#include "bindings/python/py_ref.hpp"

namespace arborvane::python {

// Refuses, with TypeError saying why, a NumPy array whose values cannot be read faithfully:
// complex values (the imaginary part would be dropped) and masked arrays (the mask would be
// ignored). Anything else passes.
void refuse_unfaithful_array(PyObject* object);

// `object` as an array when it is a NumPy array of a directly readable element type with
// `ndim` dimensions; null otherwise. Arrays refused by refuse_unfaithful_array raise.
PyArrayObject* direct_array(PyObject* object, int ndim);

// A 1-D array, or a 2-D array read in logical (row-major) order.
std::vector<double> read_array_values(PyArrayObject* array);

// A 2-D array as one vector per array column, each holding every row's value.
std::vector<std::vector<double>> read_array_columns(PyArrayObject* array);

// A 2-D array of a directly readable element type, read column by column when a table is built
// from it, so no copy of the whole matrix is made first. The array is held while this lives;
// `read` touches only the array's memory, never a Python object, so it runs without the lock.
class ArrayColumns {
 public:
  // Made under the lock. A matrix too large to allocate raises MemoryError as reading it whole
  // would.
  explicit ArrayColumns(PyArrayObject* array);
  // One matrix column per array, when every array is a 1-D native float64 array and all have
  // the same length (a frame's columns as their library hands them out); none otherwise.
  static std::optional<ArrayColumns> from_float64_vectors(std::vector<PyRef> arrays);

  std::uint64_t n_rows() const { return n_rows_; }
  std::uint64_t n_columns() const { return n_columns_; }
  // Array columns first, first + 1, ... as doubles into out[0], out[1], ..., as
  // read_array_columns gives them.
  void read(std::uint64_t first, std::span<const std::span<double>> out) const {
    fill_(*this, first, out);
  }

 private:
  ArrayColumns() = default;

  template <class Element>
  static void fill(const ArrayColumns& self, std::uint64_t first,
                   std::span<const std::span<double>> out);

  std::vector<PyRef> owners_;
  std::uint64_t n_rows_ = 0;
  std::uint64_t n_columns_ = 0;
  std::vector<const char*> starts_;  // per column, its first value
  std::vector<npy_intp> strides_;    // per column, bytes from one row to the next
  void (*fill_)(const ArrayColumns&, std::uint64_t, std::span<const std::span<double>>) = nullptr;
};

// True when float64 holds `value` exactly (every integer up to 2**53 in magnitude, and larger
// ones with enough trailing zero bits).
bool integer_fits_double(std::int64_t value);

// The first value of an int64 array that float64 cannot hold exactly; none for any other
// array. `array` is directly readable.
std::optional<std::int64_t> first_inexact_integer(PyArrayObject* array);

// Reads `object` into `out` when it is a 1-D int64 or int32 array and returns true; returns
// false, leaving `out` alone, for anything else. A negative value raises ValueError
// "Sparse indices must be non-negative.".
bool read_index_array(PyObject* object, std::vector<std::uint64_t>& out);

}  // namespace arborvane::python
