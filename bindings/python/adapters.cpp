/*
 * Turns the objects a caller passes as features or targets into plain C++ forms: row or column
 * matrices, named columns, sparse binary columns, and numeric or label-encoded targets. Each
 * reader probes attributes in a fixed order (collect, direct NumPy arrays, toarray/todense,
 * __array__, to_numpy, to_pydict, to_pylist) and recurses on what the probed method returns, with
 * a RecursionGuard around the recursion, before falling back to plain iteration. Failures travel
 * as C++ exceptions: PythonError stands for a pending Python exception, and RefusedInput is a
 * refusal that build_inference_input always rethrows. build_inference_input tries table, sparse
 * matrix, dict, matrix, single row and named columns in turn, clearing ordinary failures between
 * attempts. String targets become codes in order of first appearance, and numeric targets record
 * the first integer that float64 rounds.
 */
#include "bindings/python/adapters.hpp"

#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "bindings/python/allocation.hpp"
#include "bindings/python/errors.hpp"
#include "bindings/python/numpy_api.hpp"
#include "bindings/python/numpy_read.hpp"
#include "bindings/python/table_type.hpp"
#include "platform/overloaded.hpp"

namespace arborvane::python {

namespace {

// Raised by string_targets and read_vector when a 2-D target has more than one row and more than
// one column.
constexpr std::string_view kTargetShapeError =
    "Target arrays must be one-dimensional or have a single row/column.";

// The TypeError the interpreter gives when an object is not of the concrete type needed.
[[noreturn]] void raise_not_convertible(PyObject* value, std::string_view target) {
  // For a str shape the message reads "'str' object cannot be converted to 'Sequence'".
  std::string message = "'";
  message += Py_TYPE(value)->tp_name;
  message += "' object cannot be converted to '";
  message += target;
  message += "'";
  raise(PyExc_TypeError, message);
}

// PyIter_Next returns null both at the end and on failure, so PyErr_Occurred after the loop tells
// the two apart. Each item is released when its pass ends, so `visit` gets a pointer that is valid
// only during the call.
template <class Visit>
void for_each_item(PyObject* iterable, Visit&& visit) {
  PyRef iterator = checked(PyObject_GetIter(iterable));
  while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
    visit(item.get());
  }
  if (PyErr_Occurred() != nullptr) {
    throw PythonError{};
  }
}

// The size is passed explicitly so embedded NUL characters are kept. The returned std::string owns
// a copy of the bytes, so it stays valid after the str is gone. A str that cannot be encoded, such
// as one with lone surrogates, leaves the interpreter's error pending.
std::string utf8(PyObject* text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (data == nullptr) {
    throw PythonError{};
  }
  return std::string(data, static_cast<std::size_t>(size));
}

// Where the first integer that float64 cannot hold exactly is noted, as text; null when the
// reader does not ask.
using InexactInteger = std::optional<std::string>;

// Records only the first inexact integer and skips bools, although they are ints. Within long long
// range, integer_fits_double decides; for example 9007199254740993 (2**53+1) has no double and is
// recorded as that text. Beyond that range the value is rounded to a double, turned back into an
// int and compared: 2**70 survives the round trip, so it counts as exact.
void note_inexact_integer(PyObject* item, InexactInteger* inexact) {
  if (inexact == nullptr || inexact->has_value() || PyBool_Check(item) ||
      !(PyLong_Check(item) || PyArray_IsScalar(item, Integer))) {
    return;
  }
  // PyNumber_Index turns a NumPy integer scalar into a Python int, so both kinds take the same
  // checks.
  PyRef index = checked(PyNumber_Index(item));
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  // -1 is also a valid value, so it signals failure only when an error is pending.
  if (value == -1 && overflow == 0 && PyErr_Occurred() != nullptr) {
    throw PythonError{};
  }
  bool exact = true;
  if (overflow == 0) {
    exact = integer_fits_double(value);
  } else {
    const double rounded = PyLong_AsDouble(index.get());
    if (rounded == -1.0 && PyErr_Occurred() != nullptr) {
      throw PythonError{};  // beyond every float: reading the value fails the same way
    }
    PyRef back = checked(PyLong_FromDouble(rounded));
    exact = checked_status(PyObject_RichCompareBool(back.get(), index.get(), Py_EQ)) == 1;
  }
  if (!exact) {
    *inexact = utf8(checked(PyObject_Str(index.get())).get());
  }
}

// The inexact check runs before extract_scalar because the integer's exact value is lost once it
// becomes a double.
std::vector<double> iterate_values(PyObject* iterable, InexactInteger* inexact = nullptr) {
  std::vector<double> values;
  for_each_item(iterable, [&](PyObject* item) {
    note_inexact_integer(item, inexact);
    values.push_back(extract_scalar(item));
  });
  return values;
}

std::uint64_t to_unsigned(PyObject* value) {
  PyRef index = checked(PyNumber_Index(value));
  const unsigned long long result = PyLong_AsUnsignedLongLong(index.get());
  // A negative int makes the interpreter raise OverflowError here; -1 is an error only with an
  // error pending.
  if (result == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) {
    throw PythonError{};
  }
  return result;
}

// A shape attribute as a sequence; a str is refused although it is one.
PyRef shape_sequence(PyObject* shape) {
  // A str is itself a sequence of characters, so PySequence_Fast would otherwise accept it as a
  // shape.
  if (PyUnicode_Check(shape)) {
    raise_not_convertible(shape, "Sequence");
  }
  return checked(PySequence_Fast(shape, "shape must be a sequence"));
}

// string_targets indexes with the PySequence_Fast_* macros, which read list and tuple storage
// directly, so only these two types, or their subclasses, may reach them.
bool is_sequence_list(PyObject* value) { return PyList_Check(value) || PyTuple_Check(value); }

// An empty sequence counts as all str.
bool all_str(PyObject* fast_sequence) {
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast_sequence);
  PyObject** items = PySequence_Fast_ITEMS(fast_sequence);
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (!PyUnicode_Check(items[i])) {
      return false;
    }
  }
  return true;
}

void append_utf8(PyObject* fast_sequence, std::vector<std::string>& out) {
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast_sequence);
  PyObject** items = PySequence_Fast_ITEMS(fast_sequence);
  for (Py_ssize_t i = 0; i < n; ++i) {
    out.push_back(utf8(items[i]));
  }
}

// The strings of `value` when it is a list (or tuple) of str, or a list of lists of str that
// forms a single row or a single column; none otherwise. A list without any string is not
// string targets. Runs no Python code, so the borrowed items stay valid.
std::optional<std::vector<std::string>> string_targets(PyObject* value) {
  // An empty list is not treated as labels, so it goes on to the numeric path.
  if (!is_sequence_list(value) || PySequence_Fast_GET_SIZE(value) == 0) {
    return std::nullopt;
  }
  std::vector<std::string> strings;
  // A flat list such as ["a", "b"] gives ["a", "b"] as it stands.
  if (all_str(value)) {
    append_utf8(value, strings);
    return strings;
  }
  // Every item must now be a list or tuple of str; a mix such as ["a", ["b"]] gives none.
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(value);
  PyObject** rows = PySequence_Fast_ITEMS(value);
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (!is_sequence_list(rows[i]) || !all_str(rows[i])) {
      return std::nullopt;
    }
  }
  // One row such as [["a", "b", "c"]] gives its three strings. Several rows must each hold exactly
  // one string: [["a"], ["b"]] gives ["a", "b"], while [["a", "b"], ["c", "d"]] raises ValueError.
  if (n == 1) {
    append_utf8(rows[0], strings);
  } else {
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (PySequence_Fast_GET_SIZE(rows[i]) != 1) {
        raise(PyExc_ValueError, kTargetShapeError);
      }
      append_utf8(rows[i], strings);
    }
  }
  // The only way to get here with no strings is a single empty row, [[]], which is left to numeric
  // reading.
  if (strings.empty()) {
    return std::nullopt;
  }
  return strings;
}

// inexact_integer stays empty because string labels never pass through a float conversion.
TrainingTargets encoded_targets(const std::vector<std::string>& strings) {
  EncodedLabels encoded = encode_string_labels(strings);
  return {std::move(encoded.codes), std::move(encoded.labels), std::nullopt};
}

// A NumPy array whose `tolist` can only give numbers, never strings.
bool is_numeric_array(PyObject* value) {
  if (!PyArray_Check(value)) {
    return false;
  }
  auto* array = reinterpret_cast<PyArrayObject*>(value);
  // Bool and numeric dtypes only; object and string arrays still go through tolist, since their
  // items may be str.
  return PyArray_ISBOOL(array) || PyArray_ISNUMBER(array);
}

FeatureMatrix matrix_from_array(PyArrayObject* array) {
  // The row count comes from the array's first dimension, so it does not depend on there being any
  // column.
  const auto n_rows = static_cast<std::uint64_t>(PyArray_DIM(array, 0));
  return {MatrixColumns{read_array_columns(array), n_rows}};
}

// build_inference_input tries one reading after another and drops the failures; an interrupt
// (an exception outside Exception) and running out of memory still stop it.
void discard_error() {
  // Ordinary exceptions are cleared so the next reading can be tried. KeyboardInterrupt,
  // SystemExit and other non-Exception errors, and MemoryError, stay pending and end the whole
  // attempt.
  if (!PyErr_ExceptionMatches(PyExc_Exception) || PyErr_ExceptionMatches(PyExc_MemoryError)) {
    throw PythonError{};
  }
  PyErr_Clear();
}

// A RefusedInput passes through with its own message. Any other Python failure is cleared and
// replaced by one generic TypeError, which is reached only after discard_error has cleared the
// earlier one.
InferenceInput named_columns_or_refusal(PyObject* x) {
  try {
    return extract_named_columns(x);
  } catch (const RefusedInput&) {
    throw;
  } catch (const PythonError&) {
    discard_error();
  }
  raise(PyExc_TypeError, "Input could not be interpreted as rows or named columns.");
}

}  // namespace

// MatrixRows counts its row vectors; MatrixColumns stores the count itself, since it has no row
// vectors to count.
std::uint64_t FeatureMatrix::n_rows() const {
  if (const auto* rows = std::get_if<MatrixRows>(&form)) {
    return rows->rows.size();
  }
  return std::get<MatrixColumns>(form).n_rows;
}

double extract_scalar(PyObject* value) {
  // Exact floats take the fast path; bools go next, so True and False never pass through float
  // conversion.
  if (PyFloat_CheckExact(value)) {
    return PyFloat_AS_DOUBLE(value);
  }
  if (PyBool_Check(value)) {
    return value == Py_True ? 1.0 : 0.0;
  }
  if (PyArray_IsScalar(value, Bool)) {
    return PyArrayScalar_VAL(value, Bool) != 0 ? 1.0 : 0.0;
  }
  // NumPy's complex scalars convert to float with only a warning, dropping the imaginary part.
  if (PyComplex_Check(value) || PyArray_IsScalar(value, ComplexFloating)) {
    // Complex values are refused as input so that the surrounding fallbacks in
    // build_inference_input rethrow the refusal instead of trying another reading.
    refuse_input(PyExc_TypeError, kComplexRefusal);
  }
  refuse_unfaithful_array(value);
  // PyFloat_AsDouble uses __float__ or __index__; -1.0 is a failure only when an error is pending.
  const double result = PyFloat_AsDouble(value);
  if (result == -1.0 && PyErr_Occurred() != nullptr) {
    throw PythonError{};
  }
  return result;
}

namespace {

// Probing order: a direct 1-D array, a 2-D array with a single row or column, toarray/todense,
// __array__, to_numpy/to_pylist, then iteration. Each probed method's result is read again by
// recursion. For arrays, the first inexact integer comes from first_inexact_integer instead of
// item by item.
std::vector<double> read_vector(PyObject* y, InexactInteger* inexact) {
  RecursionGuard guard(" while reading a vector");
  auto read_array = [&](PyArrayObject* array) {
    if (inexact != nullptr && !inexact->has_value()) {
      if (const std::optional<std::int64_t> value = first_inexact_integer(array)) {
        *inexact = std::to_string(*value);
      }
    }
    return read_array_values(array);
  };
  if (PyArrayObject* array = direct_array(y, 1)) {
    return read_array(array);
  }
  if (PyArrayObject* array = direct_array(y, 2)) {
    // Shapes (1, 5) and (5, 1) are read as five values; (2, 3) raises ValueError.
    if (PyArray_DIM(array, 0) != 1 && PyArray_DIM(array, 1) != 1) {
      raise(PyExc_ValueError, kTargetShapeError);
    }
    return read_array(array);
  }
  for (const char* method : {"toarray", "todense"}) {
    if (PyRef bound = optional_attr(y, method)) {
      return read_vector(call(bound).get(), inexact);
    }
  }
  if (PyRef bound = optional_attr(y, "__array__")) {
    PyRef array = call(bound);
    // An __array__ that returns the object itself would make the recursion repeat forever, so the
    // object is iterated instead.
    if (array.get() == y) {
      return iterate_values(y, inexact);
    }
    return read_vector(array.get(), inexact);
  }
  for (const char* method : {"to_numpy", "to_pylist"}) {
    if (PyRef bound = optional_attr(y, method)) {
      return read_vector(call(bound).get(), inexact);
    }
  }
  return iterate_values(y, inexact);
}

}  // namespace

// Passes null, so no inexact-integer tracking is done.
std::vector<double> extract_vector(PyObject* y) { return read_vector(y, nullptr); }

namespace {

// A frame's columns as 1-D float64 arrays, when the frame hands them out one by one (polars'
// get_columns) and each converts to one directly: the same values its 2-D conversion gives,
// without the whole-matrix copy that conversion makes. None when any column does not.
std::optional<ArrayColumns> frame_float64_columns(PyObject* x) {
  // Any non-list or empty result, any column without dtype or to_numpy, or any dtype whose str is
  // not "Float64" makes the whole function return none. Any columns already converted are then
  // dropped, and the frame goes through the general readers.
  PyRef get_columns = optional_attr(x, "get_columns");
  if (!get_columns) return std::nullopt;
  PyRef series = call(get_columns);
  if (!PyList_Check(series.get()) || PyList_GET_SIZE(series.get()) == 0) return std::nullopt;
  std::vector<PyRef> arrays;
  for (Py_ssize_t j = 0; j < PyList_GET_SIZE(series.get()); ++j) {
    PyObject* column = PyList_GET_ITEM(series.get(), j);
    PyRef dtype = optional_attr(column, "dtype");
    PyRef to_numpy = optional_attr(column, "to_numpy");
    // Only float64 columns: other types keep the conversions of the whole frame.
    if (!dtype || !to_numpy) return std::nullopt;
    PyRef name = checked(PyObject_Str(dtype.get()));
    if (PyUnicode_CompareWithASCIIString(name.get(), "Float64") != 0) return std::nullopt;
    // The converted arrays are kept in `arrays` and handed together to from_float64_vectors.
    arrays.push_back(call(to_numpy));
  }
  return ArrayColumns::from_float64_vectors(std::move(arrays));
}

template <class Result>
Result extract_matrix_as(PyObject* x) {
  RecursionGuard guard(" while reading a feature matrix");
  if (PyRef bound = optional_attr(x, "collect")) {
    return extract_matrix_as<Result>(call(bound).get());
  }
  if (PyArrayObject* array = direct_array(x, 2)) {
    if constexpr (std::is_same_v<Result, FeatureMatrix>) {
      return matrix_from_array(array);
    } else {
      return Result{ArrayColumns(array)};
    }
  }
  for (const char* method : {"toarray", "todense"}) {
    if (PyRef bound = optional_attr(x, method)) {
      return extract_matrix_as<Result>(call(bound).get());
    }
  }
  // The per-column float64 path yields ArrayColumns, which only TrainingMatrix can hold.
  if constexpr (!std::is_same_v<Result, FeatureMatrix>) {
    if (std::optional<ArrayColumns> columns = frame_float64_columns(x)) {
      return Result{std::move(*columns)};
    }
  }
  if (PyRef bound = optional_attr(x, "__array__")) {
    PyRef array = call(bound);
    // An __array__ that returns the object itself would recurse without end, so the object is read
    // as rows.
    if (array.get() == x) {
      return Result{extract_matrix_from_rows(x)};
    }
    return extract_matrix_as<Result>(array.get());
  }
  if (PyRef bound = optional_attr(x, "to_numpy")) {
    return extract_matrix_as<Result>(call(bound).get());
  }
  if (PyRef bound = optional_attr(x, "to_pydict")) {
    return Result{extract_matrix_from_columns(call(bound).get())};
  }
  if (PyRef bound = optional_attr(x, "to_pylist")) {
    return Result{extract_matrix_from_rows(call(bound).get())};
  }
  return Result{extract_matrix_from_rows(x)};
}

}  // namespace

FeatureMatrix extract_matrix(PyObject* x) { return extract_matrix_as<FeatureMatrix>(x); }

TrainingMatrix extract_training_matrix(PyObject* x) {
  return extract_matrix_as<TrainingMatrix>(x);
}

FeatureMatrix extract_matrix_from_rows(PyObject* x) {
  // Iterating a dict gives its keys, which are names, never values (an empty one is no rows
  // either way).
  if (PyDict_Check(x) && PyDict_GET_SIZE(x) > 0) {
    refuse_input(PyExc_TypeError,
                 "A dict cannot be read as rows of features: its keys are column names.");
  }
  // Rows may differ in length here; only the table builders check.
  MatrixRows matrix;
  for_each_item(x, [&](PyObject* row) {
    // Array rows (a list of 1-D arrays) are read directly; the values are those iteration gives.
    if (PyArrayObject* array = direct_array(row, 1)) {
      matrix.rows.push_back(read_array_values(array));
    } else {
      matrix.rows.push_back(iterate_values(row));
    }
  });
  return {std::move(matrix)};
}

// A non-dict raises, for example "'list' object cannot be converted to 'dict'". Columns keep the
// dict's insertion order, and each is read through extract_vector.
FeatureMatrix extract_matrix_from_columns(PyObject* columns) {
  if (!PyDict_Check(columns)) {
    raise_not_convertible(columns, "dict");
  }
  // A snapshot, since reading a column may run Python code that changes the dict.
  PyRef values = checked(PyDict_Values(columns));
  MatrixColumns matrix;
  const Py_ssize_t n = PyList_GET_SIZE(values.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    matrix.columns.push_back(extract_vector(PyList_GET_ITEM(values.get(), i)));
  }
  if (!matrix.columns.empty()) {
    // The first column sets the row count: {"a": [1, 2], "b": [3]} raises ValueError.
    matrix.n_rows = matrix.columns.front().size();
    for (const auto& column : matrix.columns) {
      if (column.size() != matrix.n_rows) {
        raise(PyExc_ValueError, "Column-oriented input must contain equally sized columns.");
      }
    }
  }
  if (matrix.n_rows == 0) {
    matrix.columns.clear();  // equal empty columns transpose to no rows at all
  }
  return {std::move(matrix)};
}

// collect is followed first, then a dict is required. Every key is checked to be str before any
// value is read. Items are snapshotted with PyDict_Items, so reading a value cannot disturb the
// loop. The result is a std::map, ordered by name rather than by insertion.
NamedColumns extract_named_columns(PyObject* x) {
  RecursionGuard guard(" while reading named columns");
  if (PyRef bound = optional_attr(x, "collect")) {
    return extract_named_columns(call(bound).get());
  }
  if (!PyDict_Check(x)) {
    raise(PyExc_TypeError, "Input is not a named-column mapping.");
  }
  PyRef items = checked(PyDict_Items(x));
  const Py_ssize_t n = PyList_GET_SIZE(items.get());
  auto key = [&](Py_ssize_t i) { return PyTuple_GET_ITEM(PyList_GET_ITEM(items.get(), i), 0); };
  auto value = [&](Py_ssize_t i) { return PyTuple_GET_ITEM(PyList_GET_ITEM(items.get(), i), 1); };
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (!PyUnicode_Check(key(i))) {
      refuse_input(PyExc_TypeError,
                   std::string("A dict is read as named columns, whose keys must be str "
                               "feature names; found a key of type '") +
                       Py_TYPE(key(i))->tp_name + "'.");
    }
  }
  // A dict of scalars is a single row.
  bool scalars = false;
  // Only the first value decides. If it cannot be iterated, every value is read as a single
  // scalar, so {"a": 1, "b": 2} becomes a: [1] and b: [2]. Otherwise every value is read as a
  // vector.
  if (n > 0) {
    PyRef iterator = PyRef::steal(PyObject_GetIter(value(0)));
    if (!iterator) {
      // Only TypeError means "not iterable"; any other error from the probe propagates.
      if (!PyErr_ExceptionMatches(PyExc_TypeError)) {
        throw PythonError{};
      }
      PyErr_Clear();
      scalars = true;
    }
  }
  NamedColumns columns;
  for (Py_ssize_t i = 0; i < n; ++i) {
    std::vector<double> values =
        scalars ? std::vector<double>{extract_scalar(value(i))} : extract_vector(value(i));
    columns.insert_or_assign(utf8(key(i)), std::move(values));
  }
  return columns;
}

bool is_sparse_matrix(PyObject* x) { return has_attr(x, "getnnz") && has_attr(x, "nonzero"); }

// shape must have two entries, stored values must all equal 1.0, and nonzero() must give row and
// column indices matching the values in count and within the shape. Rows are then bucketed by
// column after a counting pass. Example: shape (3, 2), rows [0, 2, 1] and columns [1, 1, 0] give
// counts [1, 2], columns[0] = [1] and columns[1] = [0, 2].
SparseBinaryColumns extract_sparse_binary_columns(PyObject* x) {
  SparseBinaryColumns result;
  {
    // The block scope releases the shape objects once both counts are read.
    PyRef shape = shape_sequence(checked(PyObject_GetAttrString(x, "shape")).get());
    if (PySequence_Fast_GET_SIZE(shape.get()) != 2) {
      raise(PyExc_ValueError, "Sparse inputs must be two-dimensional.");
    }
    result.n_rows = to_unsigned(PySequence_Fast_GET_ITEM(shape.get(), 0));
    result.n_columns = to_unsigned(PySequence_Fast_GET_ITEM(shape.get(), 1));
  }
  // data is read through extract_vector, so any object readable as a vector is accepted.
  const std::vector<double> data = extract_vector(checked(PyObject_GetAttrString(x, "data")).get());
  for (const double value : data) {
    if (value != 1.0) {
      raise(PyExc_ValueError,
            "SparseTable requires binary sparse inputs with stored values equal to 1.");
    }
  }
  PyRef pair = call_method(x, "nonzero");
  // Only list or tuple results are accepted, because the Fast_GET_ITEM macros below index their
  // storage directly.
  if (!is_sequence_list(pair.get()) || PySequence_Fast_GET_SIZE(pair.get()) != 2) {
    raise(PyExc_TypeError, "nonzero() must return a pair of index arrays.");
  }
  // Hold both arrays: reading the first may run code that drops the pair's items.
  PyRef row_object = PyRef::borrow(PySequence_Fast_GET_ITEM(pair.get(), 0));
  PyRef column_object = PyRef::borrow(PySequence_Fast_GET_ITEM(pair.get(), 1));
  const std::vector<std::uint64_t> rows = extract_index_vector(row_object.get());
  const std::vector<std::uint64_t> cols = extract_index_vector(column_object.get());
  // For example, three stored values with two row indices raise ValueError.
  if (rows.size() != cols.size() || rows.size() != data.size()) {
    raise(PyExc_ValueError, "Sparse input metadata is inconsistent.");
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i] >= result.n_rows || cols[i] >= result.n_columns) {
      raise(PyExc_ValueError, "Sparse input indices are out of bounds.");
    }
  }
  // The column count is only claimed by `shape`; refuse a claim no machine could hold.
  ensure_allocatable(result.n_columns, sizeof(std::vector<std::uint64_t>),
                     "A sparse matrix of " + std::to_string(result.n_columns) + " columns");
  // Counting first lets each column reserve its exact size before the row indices are placed.
  std::vector<std::uint64_t> counts(result.n_columns, 0);
  for (const std::uint64_t col : cols) {
    ++counts[col];
  }
  result.columns.resize(result.n_columns);
  for (std::uint64_t j = 0; j < result.n_columns; ++j) {
    result.columns[j].reserve(counts[j]);
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    result.columns[cols[i]].push_back(rows[i]);
  }
  return result;
}

// read_index_array is tried first on the whole object; when it returns false, the items are
// iterated one by one.
std::vector<std::uint64_t> extract_index_vector(PyObject* v) {
  std::vector<std::uint64_t> indices;
  if (read_index_array(v, indices)) {
    return indices;
  }
  for_each_item(v, [&](PyObject* item) {
    PyRef index = checked(PyNumber_Index(item));
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (value == -1 && overflow == 0 && PyErr_Occurred() != nullptr) {
      throw PythonError{};
    }
    // overflow < 0 means below the long long range, so it is also negative.
    if (overflow < 0 || (overflow == 0 && value < 0)) {
      raise(PyExc_ValueError, "Sparse indices must be non-negative.");
    }
    // Values above the long long range go through to_unsigned, which raises OverflowError beyond
    // 64 bits.
    indices.push_back(overflow == 0 ? static_cast<std::uint64_t>(value) : to_unsigned(index.get()));
  });
  return indices;
}

// String labels are looked for in order: to_pylist, then tolist (skipped for numeric arrays), then
// y itself as a list or tuple. The first list of strings found is encoded. Otherwise any list
// built along the way is discarded, and y is read numerically from the start, recording the first
// inexact integer.
TrainingTargets extract_training_targets(PyObject* y) {
  if (PyRef bound = optional_attr(y, "to_pylist")) {
    PyRef list = call(bound);
    if (auto strings = string_targets(list.get())) {
      return encoded_targets(*strings);
    }
  }
  // A numeric array's list could hold no strings; skip building it.
  if (!is_numeric_array(y)) {
    if (PyRef bound = optional_attr(y, "tolist")) {
      PyRef list = call(bound);
      if (auto strings = string_targets(list.get())) {
        return encoded_targets(*strings);
      }
    }
  }
  // Plain lists and tuples of strings are labels too, exactly like a string array.
  if (auto strings = string_targets(y)) {
    return encoded_targets(*strings);
  }
  TrainingTargets targets;
  targets.values = read_vector(y, &targets.inexact_integer);
  return targets;
}

// Example: ["b", "a", "b"] gives codes [0, 1, 0] and labels ["b", "a"]. The map's string_view keys
// point into `values`, which outlives the map. Codes are stored as doubles because targets are
// doubles.
EncodedLabels encode_string_labels(const std::vector<std::string>& values) {
  EncodedLabels encoded;
  encoded.codes.reserve(values.size());
  std::unordered_map<std::string_view, std::size_t> index;  // views into `values`
  for (const std::string& value : values) {
    const auto [entry, inserted] = index.try_emplace(value, encoded.labels.size());
    if (inserted) {
      encoded.labels.push_back(value);
    }
    encoded.codes.push_back(static_cast<double>(entry->second));
  }
  return encoded;
}

// Tries, in order, a Table, a sparse matrix, a dict as named columns, a matrix, a single row and
// finally named columns. A flat [1, 2, 3] fails as a matrix, because its items cannot be iterated
// as rows, and becomes one row of three values.
InferenceInput build_inference_input(PyObject* x) {
  if (is_table(x)) {
    return table_of(x);
  }
  if (is_sparse_matrix(x)) {
    return extract_sparse_binary_columns(x);
  }
  // A mapping is never rows: read as rows, its keys would become one row of values.
  if (PyDict_Check(x)) {
    return named_columns_or_refusal(x);
  }
  try {
    return extract_matrix(x);
  } catch (const RefusedInput&) {
    throw;
  } catch (const PythonError&) {
    discard_error();
  }
  try {
    std::vector<double> row = extract_vector(x);
    MatrixRows single_row;
    single_row.rows.push_back(std::move(row));
    return FeatureMatrix{std::move(single_row)};
  } catch (const RefusedInput&) {
    throw;
  } catch (const PythonError&) {
    discard_error();
  }
  return named_columns_or_refusal(x);
}

std::uint64_t inference_row_count(const InferenceInput& input) {
  return std::visit(
      platform::Overloaded{
          [](const std::shared_ptr<const data::Table>& table) { return table->n_rows(); },
          [](const FeatureMatrix& matrix) { return matrix.n_rows(); },
          [](const NamedColumns& columns) -> std::uint64_t {
            // For named columns this is the size of the first column in name order; an empty map
            // has 0 rows.
            return columns.empty() ? 0 : columns.begin()->second.size();
          },
          [](const SparseBinaryColumns& sparse) { return sparse.n_rows; },
      },
      input);
}

// Uses the height attribute first, then the first entry of shape (0 when shape is empty), then
// len(). A str shape raises TypeError.
std::uint64_t row_count(PyObject* frame) {
  if (PyRef height = optional_attr(frame, "height")) {
    return to_unsigned(height.get());
  }
  if (PyRef shape = optional_attr(frame, "shape")) {
    PyRef sequence = shape_sequence(shape.get());
    if (PySequence_Fast_GET_SIZE(sequence.get()) == 0) {
      return 0;
    }
    return to_unsigned(PySequence_Fast_GET_ITEM(sequence.get(), 0));
  }
  const Py_ssize_t length = PyObject_Length(frame);
  if (length < 0) {
    throw PythonError{};
  }
  return static_cast<std::uint64_t>(length);
}

bool is_polars_lazyframe(PyObject* x) {
  // An object must have both collect and slice. Its type's __name__ must also be exactly
  // "LazyFrame", and its __module__ must start with "polars". A non-str name or module gives
  // false.
  if (!has_attr(x, "collect") || !has_attr(x, "slice")) {
    return false;
  }
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(x));
  PyRef name = checked(PyObject_GetAttrString(type, "__name__"));
  PyRef module = checked(PyObject_GetAttrString(type, "__module__"));
  if (!PyUnicode_Check(name.get()) || !PyUnicode_Check(module.get()) ||
      PyUnicode_CompareWithASCIIString(name.get(), "LazyFrame") != 0) {
    return false;
  }
  PyRef prefix = checked(PyUnicode_FromString("polars"));
  // Direction -1 makes PyUnicode_Tailmatch test for a prefix; it returns -1 on error.
  const Py_ssize_t starts = PyUnicode_Tailmatch(module.get(), prefix.get(), 0, PY_SSIZE_T_MAX, -1);
  if (starts < 0) {
    throw PythonError{};
  }
  return starts == 1;
}

}  // namespace arborvane::python
