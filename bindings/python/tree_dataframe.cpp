#include "bindings/python/tree_dataframe.hpp"

#include <cstdint>
#include <deque>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

#include "bindings/python/errors.hpp"

namespace arborvane::python {

namespace ci = core::introspect;

namespace {

// The frame and the buffers derived from it (validity bitmaps, narrowed offsets), kept alive
// together for as long as any exported column is.
struct FrameBuffers {
  ci::TreeFrame frame;
  std::deque<std::vector<std::uint8_t>> bitmaps;
  std::deque<std::vector<std::int32_t>> offsets32;
};

class BatchBuilder {
 public:
  explicit BatchBuilder(FrameBuffers& buffers) : buffers_(buffers) {}

  ArrowColumn column(const char* name, const ci::CountColumn& c) {
    // Counts are far below 2^63: their bits read the same as int64.
    return fixed(name, "l", c);
  }
  ArrowColumn column(const char* name, const ci::FloatColumn& c) { return fixed(name, "g", c); }

  ArrowColumn column(const char* name, const ci::TextColumn& c) {
    if (c.null_count == c.size()) return null_column(name, c.size());
    ArrowColumn out = base(name, "u", c.size(), c.null_count, c.valid);
    push_offsets(out, "U", c.offsets);
    out.buffers.push_back(c.data.data());
    return out;
  }

  template <class Items>
  ArrowColumn column(const char* name, const ci::ListColumn<Items>& c) {
    if (c.null_count == c.size()) return null_column(name, c.size());
    ArrowColumn out = base(name, "+l", c.size(), c.null_count, c.valid);
    push_offsets(out, "+L", c.offsets);
    // No item at all: the item type is unknown, as it is to a library reading empty lists.
    out.children.push_back(c.items.size() == 0 ? null_column("item", 0) : column("item", c.items));
    return out;
  }

 private:
  static ArrowColumn null_column(const char* name, std::uint64_t length) {
    const auto n = static_cast<std::int64_t>(length);
    return ArrowColumn{"n", name, n, n, {}, {}};
  }

  template <class T>
  ArrowColumn fixed(const char* name, const char* format, const ci::ValueColumn<T>& c) {
    if (c.null_count == c.size()) return null_column(name, c.size());
    ArrowColumn out = base(name, format, c.size(), c.null_count, c.valid);
    out.buffers.push_back(c.values.data());
    return out;
  }

  // The column with its validity buffer (absent when nothing is null).
  ArrowColumn base(const char* name, const char* format, std::uint64_t length,
                   std::uint64_t null_count, const std::vector<std::uint8_t>& valid) {
    ArrowColumn out{format, name, static_cast<std::int64_t>(length),
                    static_cast<std::int64_t>(null_count), {}, {}};
    if (null_count == 0) {
      out.buffers.push_back(nullptr);
      return out;
    }
    std::vector<std::uint8_t>& bits = buffers_.bitmaps.emplace_back((length + 7) / 8, 0);
    for (std::uint64_t i = 0; i < length; ++i) {
      bits[i / 8] |= static_cast<std::uint8_t>(valid[i] << (i % 8));
    }
    out.buffers.push_back(bits.data());
    return out;
  }

  // 32-bit offsets, the type a library infers for strings and lists; the 64-bit layout
  // (`large_format`) only when the texts or items outgrow them.
  void push_offsets(ArrowColumn& out, const char* large_format,
                    const std::vector<std::uint64_t>& offsets) {
    if (offsets.back() > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
      out.format = large_format;
      out.buffers.push_back(offsets.data());
      return;
    }
    std::vector<std::int32_t>& narrow = buffers_.offsets32.emplace_back(offsets.size());
    for (std::size_t i = 0; i < offsets.size(); ++i) {
      narrow[i] = static_cast<std::int32_t>(offsets[i]);
    }
    out.buffers.push_back(narrow.data());
  }

  FrameBuffers& buffers_;
};

PyRef import_optional(const char* name) {
  PyRef module = PyRef::steal(PyImport_ImportModule(name));
  if (!module) PyErr_Clear();
  return module;
}

}  // namespace

std::shared_ptr<const ArrowBatch> tree_frame_batch(ci::TreeFrame frame) {
  auto buffers = std::make_shared<FrameBuffers>();
  buffers->frame = std::move(frame);
  auto batch = std::make_shared<ArrowBatch>();
  batch->length = static_cast<std::int64_t>(buffers->frame.rows());
  BatchBuilder builder(*buffers);
  buffers->frame.visit_columns([&](const char* name, const auto& column) {
    batch->columns.push_back(builder.column(name, column));
  });
  batch->owner = std::move(buffers);
  return batch;
}

PyRef build_dataframe(std::shared_ptr<const ArrowBatch> batch) {
  PyRef rows = arrow_stream_object(std::move(batch));
  // polars first; any failure to import it falls back to pyarrow, whose import error
  // propagates.
  if (PyRef polars = import_optional("polars")) {
    PyRef frame_type = checked(PyObject_GetAttrString(polars.get(), "DataFrame"));
    return checked(PyObject_CallOneArg(frame_type.get(), rows.get()));
  }
  PyRef pyarrow = checked(PyImport_ImportModule("pyarrow"));
  PyRef table = checked(PyObject_GetAttrString(pyarrow.get(), "table"));
  return checked(PyObject_CallOneArg(table.get(), rows.get()));
}

}  // namespace arborvane::python
