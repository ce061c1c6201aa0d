#pragma once

// A plain NumPy array seen as a raw matrix the optimized runtime reads in place, with the rows
// the array readers would make of it: a 2-D array row by row, a non-empty 1-D array as one row.

#include <optional>

#include "bindings/python/py_ref.hpp"
#include "core/runtime/flat_forest.hpp"

namespace arborvane::python {

// A view of `x` when it is exactly a NumPy array (not a subclass, which may answer the input
// probes differently) of a directly readable element type; nothing otherwise. The array must
// stay referenced while the view is read.
std::optional<core::RawMatrix> raw_array_view(PyObject* x);

// Exactly a NumPy array, not a subclass.
bool is_plain_array(PyObject* x);

}  // namespace arborvane::python
