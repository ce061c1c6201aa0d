#pragma once

// Tree rows as a data frame: a polars DataFrame, or a pyarrow Table when polars cannot be
// imported. Column types are those the libraries infer from the rows' Python values (int64,
// float64, string, list of int64 or string, and null for a column without any value).

#include <memory>

#include "bindings/python/arrow_stream.hpp"
#include "bindings/python/py_ref.hpp"
#include "core/introspect/tree_frame.hpp"

namespace arborvane::python {

// The frame's columns in Arrow layout; touches no Python object, so it runs without the lock.
std::shared_ptr<const ArrowBatch> tree_frame_batch(core::introspect::TreeFrame frame);

PyRef build_dataframe(std::shared_ptr<const ArrowBatch> batch);

}  // namespace arborvane::python
