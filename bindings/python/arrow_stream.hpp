#pragma once

// Columns handed to columnar frame libraries (polars, pyarrow) through the Arrow C stream
// interface: an object with __arrow_c_stream__ that yields one record batch over buffers we
// own. No Python object is made per value, and the libraries take the buffers as they are.

#include <cstdint>
#include <memory>
#include <vector>

#include "bindings/python/py_ref.hpp"

namespace arborvane::python {

// One column (or list item array) in Arrow's layout. `format` is the Arrow format string
// ("l" int64, "g" float64, "u"/"U" utf8 with 32/64-bit offsets, "+l"/"+L" lists, "n" null);
// `format` and `name` are texts with static storage; `buffers` point into memory the batch's
// owner keeps alive.
struct ArrowColumn {
  const char* format = "n";
  const char* name = "";
  std::int64_t length = 0;
  std::int64_t null_count = 0;
  std::vector<const void*> buffers;
  std::vector<ArrowColumn> children;
};

// A record batch: named columns of equal length and whatever owns their buffers.
struct ArrowBatch {
  std::int64_t length = 0;
  std::vector<ArrowColumn> columns;
  std::shared_ptr<const void> owner;
};

// A Python object whose __arrow_c_stream__ yields `batch` as a stream of one struct batch.
PyRef arrow_stream_object(std::shared_ptr<const ArrowBatch> batch);

}  // namespace arborvane::python
