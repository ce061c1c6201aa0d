/*
 * Defines the Python Table type as a heap type built from a spec. Each instance holds a shared
 * pointer to an immutable core table. Construction parses the arguments, builds the table first
 * and allocates the object only after that. The first type created is kept in a file-level
 * pointer; is_table, table_of and new_table_object rely on it. Pickling and copying are delegated
 * to the shared pickling functions.
 */
#include "bindings/python/table_type.hpp"

#include <new>
#include <utility>

#include "bindings/python/arguments.hpp"
#include "bindings/python/bins.hpp"
#include "bindings/python/describe.hpp"
#include "bindings/python/errors.hpp"
#include "bindings/python/pickling.hpp"
#include "bindings/python/training_table.hpp"
#include "platform/check.hpp"

namespace arborvane::python {

namespace {

// tp_alloc returns raw zeroed memory, so table is built with placement new in new_table_object and
// destroyed by hand in table_dealloc.
struct TableObject {
  PyObject_HEAD
  std::shared_ptr<const data::Table> table;
};

// Owned by this file for the life of the process; the module holds its own reference.
PyTypeObject* table_type = nullptr;

TableObject* as_table(PyObject* self) { return reinterpret_cast<TableObject*>(self); }

const data::Table& table_ref(PyObject* self) { return *as_table(self)->table; }

PyObject* new_table_object(PyTypeObject* type, std::shared_ptr<const data::Table> table) {
  PyRef self = checked(type->tp_alloc(type, 0));
  new (&as_table(self.get())->table) std::shared_ptr<const data::Table>(std::move(table));
  return self.release();
}

std::shared_ptr<const data::Table> construct(PyObject* x, PyObject* y, PyObject* canaries_arg,
                                             PyObject* bins_arg) {
  // An omitted canaries argument means 2 canary copies, as the docstring states.
  const std::uint64_t canaries =
      canaries_arg == nullptr ? 2 : unsigned_argument(canaries_arg, "canaries");
  const data::NumericBins bins = parse_bins(bins_arg);
  if (y != nullptr && y != Py_None) {
    TrainingTable built = build_training_table(x, y, canaries, bins, data::ConstructionOptions{});
    // A training table that came back with string labels is refused, because Table keeps no label
    // strings.
    if (built.labels) {
      raise(PyExc_ValueError,
            "Table does not support string targets; pass raw inputs to train(...) instead.");
    }
    return std::move(built.table);
  }
  // Without targets there is nothing for canaries to guard: the argument is not used.
  if (is_table(x)) {
    if (bins.kind == data::NumericBins::Kind::Fixed) {
      raise(PyExc_ValueError, "bins must be omitted when x is already a Table.");
    }
    return table_of(x);
  }
  return build_feature_table(x, bins);
}

PyObject* table_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"x", "y", "canaries", "bins", nullptr};
  PyObject* x = nullptr;
  PyObject* y = nullptr;
  PyObject* canaries = nullptr;
  PyObject* bins = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OOO:Table", const_cast<char**>(keywords), &x,
                                   &y, &canaries, &bins)) {
    return nullptr;
  }
  // construct runs before tp_alloc, so a failure while building leaves no half-made object.
  // nullptr is the value returned once the Python error is set.
  return guarded<PyObject*>(nullptr, [&] {
    return new_table_object(type, construct(x, y, canaries, bins));
  });
}

void table_dealloc(PyObject* self) {
  // The type is read before tp_free releases the memory that holds it. The shared pointer is
  // destroyed before that memory goes away.
  PyTypeObject* type = Py_TYPE(self);
  as_table(self)->table.~shared_ptr();
  type->tp_free(self);
  Py_DECREF(type);  // instances of heap types own a reference to their type
}

PyObject* get_kind(PyObject* self, void*) {
  switch (table_ref(self).kind()) {
    case data::Table::Kind::Dense:
      return PyUnicode_FromString("dense");
    case data::Table::Kind::Sparse:
      return PyUnicode_FromString("sparse");
  }
  // Reached only by a kind value outside the two listed cases.
  PyErr_SetString(PyExc_RuntimeError, "internal error: unknown table kind");
  return nullptr;
}

PyObject* get_n_rows(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(table_ref(self).n_rows());
}

PyObject* get_n_features(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(table_ref(self).n_features());
}

PyObject* get_canaries(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(table_ref(self).canaries());
}

PyGetSetDef table_getset[] = {
    {"kind", get_kind, nullptr, "Storage of the table: \"dense\" or \"sparse\".", nullptr},
    {"n_rows", get_n_rows, nullptr, "Number of rows.", nullptr},
    {"n_features", get_n_features, nullptr, "Number of real features (canary columns not counted).",
     nullptr},
    {"canaries", get_canaries, nullptr, "Number of canary copies made of every feature.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char* kTableDoc =
    "Table(x, y=None, canaries=2, bins=None)\n"
    "--\n"
    "\n"
    "An immutable training table: features binned once, targets and canary columns.\n"
    "\n"
    "Build it once and pass it as x to train() or to prediction methods to reuse the binning.\n"
    "x is any feature input train() accepts; without y every target is 0.0 and the table has\n"
    "no canary columns.";

PyMethodDef table_methods[] = {
    {"__reduce__", table_reduce, METH_NOARGS, kReduceDoc},
    {"_restore", table_restore, METH_O | METH_CLASS, kRestoreDoc},
    {"__copy__", share_immutable, METH_NOARGS, kCopyDoc},
    {"__deepcopy__", share_immutable, METH_O, kDeepCopyDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot table_slots[] = {
    {Py_tp_doc, const_cast<char*>(kTableDoc)},
    {Py_tp_new, reinterpret_cast<void*>(table_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(table_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(table_repr)},
    {Py_tp_methods, table_methods},
    {Py_tp_getset, table_getset},
    {0, nullptr},
};

// The immutable-type flag is added only when the Python headers define it; otherwise the type gets
// the default flags alone.
unsigned int table_flags() {
  unsigned int flags = Py_TPFLAGS_DEFAULT;
#ifdef Py_TPFLAGS_IMMUTABLETYPE
  flags |= Py_TPFLAGS_IMMUTABLETYPE;
#endif
  return flags;
}

PyType_Spec table_spec = {
    "arborvane.Table", sizeof(TableObject), 0, table_flags(), table_slots,
};

}  // namespace

PyRef create_table_type() {
  PyRef type = checked(PyType_FromSpec(&table_spec));
  // Only the first created type is recorded, with its own strong reference that is never released.
  // A later call returns a new type, but is_table still checks against the first one.
  if (table_type == nullptr) {
    table_type = reinterpret_cast<PyTypeObject*>(PyRef(type).release());
  }
  return type;
}

bool is_table(PyObject* object) {
  // Before create_table_type has run, no object counts as a Table.
  return table_type != nullptr && PyObject_TypeCheck(object, table_type);
}

// The caller must ensure is_table(object) holds; the cast here is unchecked. The result shares
// ownership of the table with the Python object.
std::shared_ptr<const data::Table> table_of(PyObject* object) { return as_table(object)->table; }

PyRef new_table_object(std::shared_ptr<const data::Table> table) {
  // Aborts if the type has not been created yet. The object is made from the first recorded type,
  // even if create_table_type was called again.
  AV_CHECK(table_type != nullptr, "the Table type is created at import");
  return PyRef::steal(new_table_object(table_type, std::move(table)));
}

}  // namespace arborvane::python
