/*
 * Turns Model and Table objects into pickle states and back. Each __reduce__ returns the instance
 * type's _restore with a one-item argument tuple, and every state is a tuple whose first item is a
 * version checked by check_state. A model state is (version, IR document text, labels or None). A
 * table state holds its raw columns, targets and build settings, with arrays of numbers packed as
 * little-endian 8-byte values in bytes objects. Restoring validates each item, reporting the first
 * bad one as ValueError through raise_invalid_state, then rebuilds the model or table from the
 * checked parts.
 */
#include "bindings/python/pickling.hpp"

#include <bit>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>

#include "bindings/python/adapters.hpp"
#include "bindings/python/bins.hpp"
#include "bindings/python/errors.hpp"
#include "bindings/python/model_type.hpp"
#include "bindings/python/table_type.hpp"
#include "bindings/python/training_table.hpp"
#include "platform/check.hpp"

namespace arborvane::python {

namespace {

// Bumped whenever a state's layout changes; older states stay readable by keeping their branch.
constexpr long kStateVersion = 1;

// Class names used in the messages of failed restores.
constexpr const char* kModelClass = "arborvane.Model";
constexpr const char* kTableClass = "arborvane.Table";

// The items of a state tuple after its version, which must be one this build reads.
PyObject* state_item(PyObject* state, Py_ssize_t index) { return PyTuple_GET_ITEM(state, index); }

// Checks run in this order: a non-empty tuple, an exact int version, a version that fits a long,
// the supported version, then the item count. The version comes before the size, so a state of
// another layout reports its version rather than a length mismatch; a version such as 2**100
// overflows and is reported as unsupported.
void check_state(PyObject* state, const char* class_name, Py_ssize_t size) {
  if (!PyTuple_Check(state) || PyTuple_GET_SIZE(state) == 0) {
    raise_invalid_state(class_name, "expected a tuple starting with its version");
  }
  PyObject* version = state_item(state, 0);
  if (!PyLong_CheckExact(version)) {
    raise_invalid_state(class_name, "the version is not an integer");
  }
  const long number = PyLong_AsLong(version);
  if (number == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    raise_invalid_state(class_name, "unsupported version");
  }
  if (number != kStateVersion) {
    raise_invalid_state(class_name, "version " + std::to_string(number) +
                                        " is not supported (this build reads version " +
                                        std::to_string(kStateVersion) + ")");
  }
  if (PyTuple_GET_SIZE(state) != size) {
    raise_invalid_state(class_name, "expected a tuple of " + std::to_string(size) + " items");
  }
}

// Only an exact int is accepted, so True is refused. A negative number, or one above 2**64 - 1,
// sets an overflow error, which is cleared and replaced by the invalid-state message.
std::uint64_t state_count(PyObject* value, const char* class_name, const char* name) {
  if (PyLong_CheckExact(value)) {
    const unsigned long long count = PyLong_AsUnsignedLongLong(value);
    if (!PyErr_Occurred()) return count;
    PyErr_Clear();
  }
  raise_invalid_state(class_name, std::string(name) + " is not a non-negative integer");
}

// The view points into the str's UTF-8 buffer, so it is valid only while the string object lives.
// A str that cannot be encoded keeps its own Python error.
std::string_view state_text(PyObject* value, const char* class_name, const char* name) {
  if (!PyUnicode_Check(value)) {
    raise_invalid_state(class_name, std::string(name) + " is not a str");
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value, &size);
  if (data == nullptr) throw PythonError{};
  return {data, static_cast<std::size_t>(size)};
}

// Fixed-width numbers travel as little-endian bytes: compact, and read without per-value
// Python objects.
template <class T>
std::uint64_t as_bits(T value) {
  // Only 8-byte types reach this; bytes_of and values_of assert the size.
  if constexpr (sizeof(T) == 8) return std::bit_cast<std::uint64_t>(value);
}

template <class T>
T from_bits(std::uint64_t bits) {
  return std::bit_cast<T>(bits);
}

// On a little-endian machine the values are copied as one block; elsewhere each is byte-swapped,
// so a state written on either kind of machine reads on the other. memcpy is skipped for an empty
// span, whose data pointer may be null.
template <class T>
PyRef bytes_of(std::span<const T> values) {
  static_assert(sizeof(T) == 8);
  PyRef bytes = checked(
      PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(values.size() * sizeof(T))));
  char* out = PyBytes_AS_STRING(bytes.get());
  if constexpr (std::endian::native == std::endian::little) {
    if (!values.empty()) std::memcpy(out, values.data(), values.size() * sizeof(T));
  } else {
    for (std::size_t i = 0; i < values.size(); ++i) {
      const std::uint64_t bits = std::byteswap(as_bits(values[i]));
      std::memcpy(out + i * sizeof(T), &bits, sizeof(bits));
    }
  }
  return bytes;
}

// A size that is not a multiple of eight is refused: 24 bytes give three values, while 20 bytes
// raise. Byte order is undone the same way bytes_of applied it.
template <class T>
std::vector<T> values_of(PyObject* bytes, const char* class_name, const char* name) {
  static_assert(sizeof(T) == 8);
  if (!PyBytes_Check(bytes)) {
    raise_invalid_state(class_name, std::string(name) + ": expected bytes");
  }
  const auto size = static_cast<std::size_t>(PyBytes_GET_SIZE(bytes));
  if (size % sizeof(T) != 0) {
    raise_invalid_state(class_name, std::string(name) + ": expected whole 8-byte values");
  }
  std::vector<T> values(size / sizeof(T));
  const char* in = PyBytes_AS_STRING(bytes);
  if constexpr (std::endian::native == std::endian::little) {
    if (size != 0) std::memcpy(values.data(), in, size);
  } else {
    for (std::size_t i = 0; i < values.size(); ++i) {
      std::uint64_t bits = 0;
      std::memcpy(&bits, in + i * sizeof(T), sizeof(bits));
      values[i] = from_bits<T>(std::byteswap(bits));
    }
  }
  return values;
}

// Numeric columns are copied as they stand, and binary ones are expanded to one value per row
// through column.value, so both kinds pickle as plain doubles.
std::vector<double> dense_values(const data::FeatureColumn& column, std::uint64_t n_rows) {
  switch (column.kind) {
    case data::FeatureColumn::Kind::Numeric:
      return column.values;
    case data::FeatureColumn::Kind::Binary: {
      std::vector<double> values(n_rows);
      for (std::uint64_t row = 0; row < n_rows; ++row) values[row] = column.value(row);
      return values;
    }
  }
  internal_failure("feature columns are numeric or binary");
}

// These strings are written into states and compared literally by table_from_state, so the two
// must agree.
const char* kind_name(data::Table::Kind kind) {
  switch (kind) {
    case data::Table::Kind::Dense:
      return "dense";
    case data::Table::Kind::Sparse:
      return "sparse";
  }
  internal_failure("tables are dense or sparse");
}

// (version, kind, n_rows, canaries, bins, targets, columns): the raw columns (values of a dense
// table, positions of the ones of a sparse one) and the settings they were built with, so the
// rebuilt table bins and shuffles its canaries exactly as the original did.
PyRef table_state(const data::Table& table) {
  // Sparse tables store each feature's positions rather than values. The bins setting is written
  // as the count for fixed bins and None otherwise.
  const std::uint64_t n_features = table.n_features();
  PyRef columns = checked(PyTuple_New(static_cast<Py_ssize_t>(n_features)));
  for (std::uint64_t f = 0; f < n_features; ++f) {
    PyRef column;
    switch (table.kind()) {
      case data::Table::Kind::Dense:
        column = bytes_of(std::span<const double>(
            dense_values(table.dense_columns()[f], table.n_rows())));
        break;
      case data::Table::Kind::Sparse:
        column = bytes_of(std::span<const std::uint64_t>(
            table.sparse_binned_columns()[f].positions));
        break;
    }
    PyTuple_SET_ITEM(columns.get(), static_cast<Py_ssize_t>(f), column.release());
  }
  const data::NumericBins bins = table.bins();
  PyRef bins_object = bins.kind == data::NumericBins::Kind::Fixed
                          ? checked(PyLong_FromUnsignedLongLong(bins.count))
                          : PyRef::borrow(Py_None);
  PyRef targets = bytes_of(std::span<const double>(table.targets()));
  PyRef version = checked(PyLong_FromLong(kStateVersion));
  PyRef kind = checked(PyUnicode_FromString(kind_name(table.kind())));
  PyRef n_rows = checked(PyLong_FromUnsignedLongLong(table.n_rows()));
  PyRef canaries = checked(PyLong_FromUnsignedLongLong(table.canaries()));
  // PyTuple_Pack takes its own references, so the local PyRefs release theirs on return without
  // freeing the items.
  return checked(PyTuple_Pack(7, version.get(), kind.get(), n_rows.get(), canaries.get(),
                              bins_object.get(), targets.get(), columns.get()));
}

// Items are validated in tuple order and each failure names the first problem. The targets must
// hold n_rows values before any column is read. Dense columns must each hold n_rows doubles, while
// sparse columns are taken as positions and left to table_from_sparse_columns.
std::shared_ptr<const data::Table> table_from_state(PyObject* state) {
  check_state(state, kTableClass, 7);
  const std::string_view kind = state_text(state_item(state, 1), kTableClass, "the kind");
  if (kind != "dense" && kind != "sparse") {
    raise_invalid_state(kTableClass, "the kind is neither 'dense' nor 'sparse'");
  }
  const std::uint64_t n_rows = state_count(state_item(state, 2), kTableClass, "the row count");
  const std::uint64_t canaries =
      state_count(state_item(state, 3), kTableClass, "the canary count");
  PyObject* bins_object = state_item(state, 4);
  if (bins_object != Py_None && !PyLong_CheckExact(bins_object)) {
    raise_invalid_state(kTableClass, "the bins setting is neither None nor an integer");
  }
  // parse_bins only ever receives None or an exact int, since the check above rejects bools and
  // other types.
  const data::NumericBins bins = parse_bins(bins_object);
  std::vector<double> targets = values_of<double>(state_item(state, 5), kTableClass, "targets");
  if (targets.size() != n_rows) {
    raise_invalid_state(kTableClass, "the targets do not hold one value per row");
  }
  PyObject* columns = state_item(state, 6);
  if (!PyTuple_Check(columns)) raise_invalid_state(kTableClass, "the columns are not a tuple");
  const auto n_features = static_cast<std::uint64_t>(PyTuple_GET_SIZE(columns));

  std::shared_ptr<const data::Table> table;
  if (kind == "dense") {
    MatrixColumns matrix{{}, n_rows};
    matrix.columns.reserve(n_features);
    for (std::uint64_t f = 0; f < n_features; ++f) {
      auto values = values_of<double>(PyTuple_GET_ITEM(columns, static_cast<Py_ssize_t>(f)),
                                      kTableClass, "a column");
      if (values.size() != n_rows) {
        raise_invalid_state(kTableClass, "a column does not hold one value per row");
      }
      matrix.columns.push_back(std::move(values));
    }
    table = table_from_matrix(FeatureMatrix{std::move(matrix)}, std::move(targets), canaries,
                              bins);
  } else {
    SparseBinaryColumns sparse{n_rows, n_features, {}};
    sparse.columns.reserve(n_features);
    for (std::uint64_t f = 0; f < n_features; ++f) {
      sparse.columns.push_back(values_of<std::uint64_t>(
          PyTuple_GET_ITEM(columns, static_cast<Py_ssize_t>(f)), kTableClass, "a column"));
    }
    table = table_from_sparse_columns(std::move(sparse), std::move(targets), canaries, bins);
  }
  // Values that only make a sparse table, or a dense one without rows, cannot come from a
  // table of the stated kind.
  if (kind_name(table->kind()) != kind || table->n_features() != n_features) {
    raise_invalid_state(kTableClass, "the columns do not make a table of its kind");
  }
  return table;
}

}  // namespace

// A missing targets bytes object, for example, reads "Invalid pickle state for arborvane.Table:
// targets: expected bytes."
void raise_invalid_state(const char* class_name, const std::string& detail) {
  raise(PyExc_ValueError, "Invalid pickle state for " + std::string(class_name) + ": " + detail +
                              ".");
}

// The labels become a tuple of str, or None when there are none; payload is placed second as
// given.
PyRef model_state(PyRef payload, const std::optional<std::vector<std::string>>& labels) {
  PyRef labels_object = PyRef::borrow(Py_None);
  if (labels) {
    labels_object = checked(PyTuple_New(static_cast<Py_ssize_t>(labels->size())));
    for (std::size_t i = 0; i < labels->size(); ++i) {
      const std::string& label = (*labels)[i];
      PyTuple_SET_ITEM(labels_object.get(), static_cast<Py_ssize_t>(i),
                       checked(PyUnicode_FromStringAndSize(
                                   label.data(), static_cast<Py_ssize_t>(label.size())))
                           .release());
    }
  }
  PyRef version = checked(PyLong_FromLong(kStateVersion));
  return checked(PyTuple_Pack(3, version.get(), payload.get(), labels_object.get()));
}

// Validates the whole three-item state before the payload is read; state_labels later reads item 2
// on the strength of this check.
PyObject* state_payload(PyObject* state, const char* class_name) {
  check_state(state, class_name, 3);
  return state_item(state, 1);
}

// String labels are accepted only when the model's classes are exactly 0, 1, ..., n - 1 and n
// equals the number of labels. Classes [0, 1, 2] take three labels, while [1, 2] or a model
// without class labels raise. Label i names class i, and each must be a str.
std::optional<std::vector<std::string>> state_labels(PyObject* state, const core::Model& model,
                                                     const char* class_name) {
  PyObject* labels = state_item(state, 2);
  if (labels == Py_None) return std::nullopt;
  if (!PyTuple_Check(labels)) {
    raise_invalid_state(class_name, "the labels are neither None nor a tuple");
  }
  const auto count = static_cast<std::size_t>(PyTuple_GET_SIZE(labels));
  const std::optional<std::vector<double>> classes = model.class_labels();
  if (!classes || classes->size() != count) {
    raise_invalid_state(class_name, std::to_string(count) +
                                        (count == 1 ? " string label" : " string labels") +
                                        " for a model with " +
                                        std::to_string(classes ? classes->size() : 0) +
                                        " classes");
  }
  std::vector<std::string> result;
  result.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    if ((*classes)[i] != static_cast<double>(i)) {
      raise_invalid_state(class_name, "string labels need the classes 0, 1, 2, ...");
    }
    result.emplace_back(state_text(PyTuple_GET_ITEM(labels, static_cast<Py_ssize_t>(i)),
                                   class_name, "a label"));
  }
  return result;
}

// _restore is looked up on the instance's own type, so each type using this helper restores
// through its own class method. The result is the (callable, args) pair pickle expects from
// __reduce__.
PyObject* reduce_with_state(PyObject* self, PyRef state) {
  PyRef restore = checked(
      PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(self)), "_restore"));
  PyRef args = checked(PyTuple_Pack(1, state.get()));
  return checked(PyTuple_Pack(2, restore.get(), args.get())).release();
}

// The model reference comes from self, which the call keeps alive while the document is written
// without the lock.
PyObject* model_reduce(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&] {
    const core::Model& model = model_of(self);
    // The document is written straight from the core: the public serialize refuses models with
    // string labels, which the state carries beside it.
    const std::string document = without_gil([&] { return model.to_ir_json(); });
    PyRef text = checked(
        PyUnicode_FromStringAndSize(document.data(), static_cast<Py_ssize_t>(document.size())));
    return reduce_with_state(self, model_state(std::move(text), labels_of(self)));
  });
}

// The labels are checked after deserializing because their rule depends on the model's classes; a
// bad document raises its core error first.
PyObject* model_restore(PyObject*, PyObject* state) {
  return guarded<PyObject*>(nullptr, [&] {
    const std::string_view document =
        state_text(state_payload(state, kModelClass), kModelClass, "the document");
    // The text stays alive in `state`, which the caller holds for the whole call.
    auto model = without_gil([&] { return core::Model::deserialize(document); });
    if (!model) raise_core_error(model.error());
    auto labels = state_labels(state, *model, kModelClass);
    return new_model_object(std::move(*model), std::move(labels)).release();
  });
}

// Building the table state creates Python objects throughout, so none of it runs without the lock.
PyObject* table_reduce(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr,
                            [&] { return reduce_with_state(self, table_state(*table_of(self))); });
}

// The rebuilt table is checked as a whole, its kind and feature count included, before an object
// is made for it.
PyObject* table_restore(PyObject*, PyObject* state) {
  return guarded<PyObject*>(nullptr,
                            [&] { return new_table_object(table_from_state(state)).release(); });
}

// Returns self with a new reference instead of a copy, so the caller receives the same object.
PyObject* share_immutable(PyObject* self, PyObject*) {
  Py_INCREF(self);
  return self;
}

}  // namespace arborvane::python
