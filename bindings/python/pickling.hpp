#pragma once

// Pickling (every protocol), copy and deepcopy of the module's objects.
//
// `__reduce__` returns (Class._restore, (state,)); the state is a versioned tuple made of what
// the system already writes (a model's document, a table's raw columns) plus the string class
// labels a document cannot carry. `_restore` checks everything it reads: a damaged or hostile
// state raises ValueError (the system's own error text where one applies) and never crashes.
// Objects are immutable, so copy and deepcopy return the object itself.

#include <optional>
#include <string>
#include <vector>

#include "bindings/python/py_ref.hpp"
#include "core/lib/model.hpp"

namespace arborvane::python {

// The building blocks every wrapped model shares; `class_name` names the class in messages.
//   (version, payload, labels): `payload` is what the class writes, labels None or a tuple of str.
PyRef model_state(PyRef payload, const std::optional<std::vector<std::string>>& labels);
// The payload of a checked state tuple (a borrowed reference held by `state`).
PyObject* state_payload(PyObject* state, const char* class_name);
// The labels of a checked state, validated against the classes of `model`: one label per class,
// and class i has the numeric label i, as training with string targets makes them.
std::optional<std::vector<std::string>> state_labels(PyObject* state, const core::Model& model,
                                                     const char* class_name);
// (Class._restore, (state,)) for `self`.
PyObject* reduce_with_state(PyObject* self, PyRef state);
// ValueError "Invalid pickle state for <class>: <detail>."
[[noreturn]] void raise_invalid_state(const char* class_name, const std::string& detail);

// Method bodies, registered by the classes.
PyObject* model_reduce(PyObject* self, PyObject* unused);
PyObject* model_restore(PyObject* cls, PyObject* state);
PyObject* table_reduce(PyObject* self, PyObject* unused);
PyObject* table_restore(PyObject* cls, PyObject* state);
PyObject* share_immutable(PyObject* self, PyObject* unused);

// Docstrings of the methods above.
inline constexpr const char* kReduceDoc =
    "__reduce__($self, /)\n--\n\nPickle support: the versioned state and how to restore it.";
inline constexpr const char* kRestoreDoc =
    "_restore($cls, state, /)\n--\n\nRebuilds an object from the state of __reduce__.";
inline constexpr const char* kCopyDoc =
    "__copy__($self, /)\n--\n\nThe object itself: it is immutable.";
inline constexpr const char* kDeepCopyDoc =
    "__deepcopy__($self, memo, /)\n--\n\nThe object itself: it is immutable.";

}  // namespace arborvane::python
