/*
 * Exposes a shared ArrowBatch to Python as an object with __arrow_c_stream__, which returns a
 * PyCapsule wrapping an ArrowArrayStream. The stream describes the batch as a struct schema ("+s")
 * with one child per column, and hands the batch out once as a struct array. Every exported schema
 * and array owns heap private data holding its children; the release functions free the children
 * and mark their struct released. Array buffers stay alive through the batch's shared owner, which
 * each exported array copies.
 */
#include "bindings/python/arrow_stream.hpp"

#include <new>
#include <utility>

#include "bindings/python/errors.hpp"
#include "platform/check.hpp"

// The Arrow C data and stream interfaces: a stable C ABI that producers and consumers declare
// themselves. Field order and meaning are fixed by that ABI.
extern "C" {
struct ArrowSchema {
  const char* format;
  const char* name;
  const char* metadata;
  std::int64_t flags;
  std::int64_t n_children;
  ArrowSchema** children;
  ArrowSchema* dictionary;
  void (*release)(ArrowSchema*);
  void* private_data;
};

struct ArrowArray {
  std::int64_t length;
  std::int64_t null_count;
  std::int64_t offset;
  std::int64_t n_buffers;
  std::int64_t n_children;
  const void** buffers;
  ArrowArray** children;
  ArrowArray* dictionary;
  void (*release)(ArrowArray*);
  void* private_data;
};

struct ArrowArrayStream {
  int (*get_schema)(ArrowArrayStream*, ArrowSchema* out);
  int (*get_next)(ArrowArrayStream*, ArrowArray* out);
  const char* (*get_last_error)(ArrowArrayStream*);
  void (*release)(ArrowArrayStream*);
  void* private_data;
};
}

namespace arborvane::python {

namespace {

constexpr std::int64_t kNullable = 2;  // ARROW_FLAG_NULLABLE

// Every exported struct owns its own private data, so a consumer may move a child out and
// release it before or after its parent.
struct SchemaData {
  std::vector<ArrowSchema*> children;
};

// A child is released only if it still has a release function: a consumer that moved a child out
// leaves a null one. Setting release to null marks the parent released, as the ABI requires.
void release_schema(ArrowSchema* schema) {
  auto* data = static_cast<SchemaData*>(schema->private_data);
  for (ArrowSchema* child : data->children) {
    if (child->release != nullptr) child->release(child);
    delete child;
  }
  delete data;
  schema->release = nullptr;
}

// Recurses over the children, which are marked nullable while the top-level flags come from the
// caller. The format and name pointers are stored as given, so they must outlive the schema.
void export_schema(const char* format, const char* name, const std::vector<ArrowColumn>& children,
                   std::int64_t flags, ArrowSchema* out) {
  auto data = std::make_unique<SchemaData>();
  for (const ArrowColumn& child : children) {
    auto schema = std::make_unique<ArrowSchema>();
    export_schema(child.format, child.name, child.children, kNullable, schema.get());
    data->children.push_back(schema.release());
  }
  *out = ArrowSchema{format,
                     name,
                     nullptr,
                     flags,
                     static_cast<std::int64_t>(data->children.size()),
                     data->children.data(),
                     nullptr,
                     release_schema,
                     data.get()};
  // Ownership passes to the schema; release_schema deletes it. data->children must not change
  // after this, since `children` points at its storage.
  data.release();
}

struct ArrayData {
  // Each array, including each child, keeps its own share of the owner, so the buffers stay valid
  // until the last exported piece is released.
  std::shared_ptr<const void> owner;
  std::vector<const void*> buffers;
  std::vector<ArrowArray*> children;
};

void release_array(ArrowArray* array) {
  auto* data = static_cast<ArrayData*>(array->private_data);
  for (ArrowArray* child : data->children) {
    if (child->release != nullptr) child->release(child);
    delete child;
  }
  delete data;
  array->release = nullptr;
}

void export_array(std::int64_t length, std::int64_t null_count, std::vector<const void*> buffers,
                  const std::vector<ArrowColumn>& children,
                  const std::shared_ptr<const void>& owner, ArrowArray* out) {
  auto data = std::make_unique<ArrayData>();
  data->owner = owner;
  data->buffers = std::move(buffers);
  for (const ArrowColumn& child : children) {
    auto array = std::make_unique<ArrowArray>();
    export_array(child.length, child.null_count, child.buffers, child.children, owner,
                 array.get());
    data->children.push_back(array.release());
  }
  *out = ArrowArray{length,
                    null_count,
                    0,
                    static_cast<std::int64_t>(data->buffers.size()),
                    static_cast<std::int64_t>(data->children.size()),
                    data->buffers.data(),
                    data->children.data(),
                    nullptr,
                    release_array,
                    data.get()};
  data.release();
}

// The stream yields the batch once, then reports its end.
struct StreamData {
  std::shared_ptr<const ArrowBatch> batch;
  bool delivered = false;
};

// noexcept, so no C++ exception crosses the C ABI. Only allocation failure is caught and reported
// as an error code.
int stream_get_schema(ArrowArrayStream* stream, ArrowSchema* out) noexcept {
  try {
    const ArrowBatch& batch = *static_cast<StreamData*>(stream->private_data)->batch;
    export_schema("+s", "", batch.columns, 0, out);
    return 0;
  } catch (const std::bad_alloc&) {
    return 12;  // ENOMEM
  }
}

int stream_get_next(ArrowArrayStream* stream, ArrowArray* out) noexcept {
  auto* data = static_cast<StreamData*>(stream->private_data);
  // After the single delivery, a released (null release) array with status 0 signals the end of
  // the stream.
  if (data->delivered) {
    out->release = nullptr;
    return 0;
  }
  try {
    const ArrowBatch& batch = *data->batch;
    // A struct array needs only its (absent) validity buffer.
    export_array(batch.length, 0, {nullptr}, batch.columns, batch.owner, out);
    data->delivered = true;
    return 0;
  } catch (const std::bad_alloc&) {
    return 12;  // ENOMEM
  }
}

// Failures are reported only as error codes, so there is no message to return.
const char* stream_last_error(ArrowArrayStream*) noexcept { return nullptr; }

// Drops this stream's share of the batch.
void stream_release(ArrowArrayStream* stream) noexcept {
  delete static_cast<StreamData*>(stream->private_data);
  stream->release = nullptr;
}

// A consumer that takes the stream moves it out and leaves release null, so release runs only for
// a stream never consumed. The heap struct itself is deleted in both cases.
void stream_capsule_destructor(PyObject* capsule) noexcept {
  auto* stream =
      static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule, "arrow_array_stream"));
  if (stream == nullptr) {
    // A wrong capsule name leaves an error pending that a destructor cannot report, so it is
    // cleared.
    PyErr_Clear();
    return;
  }
  if (stream->release != nullptr) stream->release(stream);
  delete stream;
}

// ---- the Python object ------------------------------------------------------------------

struct StreamObject {
  PyObject_HEAD
  std::shared_ptr<const ArrowBatch> batch;
};

PyObject* stream_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"requested_schema", nullptr};
  PyObject* requested = nullptr;
  // The requested schema is a hint a producer may ignore; the columns keep their own types.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:__arrow_c_stream__",
                                   const_cast<char**>(keywords), &requested)) {
    return nullptr;
  }
  // Each call builds a fresh stream sharing the same batch, so the object can be read any number
  // of times.
  return guarded<PyObject*>(nullptr, [&] {
    auto stream = std::make_unique<ArrowArrayStream>();
    auto data = std::make_unique<StreamData>();
    data->batch = reinterpret_cast<StreamObject*>(self)->batch;
    *stream = ArrowArrayStream{stream_get_schema, stream_get_next, stream_last_error,
                               stream_release, data.release()};
    PyRef capsule = PyRef::steal(
        PyCapsule_New(stream.get(), "arrow_array_stream", stream_capsule_destructor));
    if (!capsule) {
      // If the capsule cannot be made, release frees the StreamData and the unique_ptr frees the
      // struct.
      stream->release(stream.get());
      throw PythonError{};
    }
    // From here the capsule owns the stream, and its destructor deletes it.
    stream.release();
    return capsule.release();
  });
}

PyMethodDef stream_methods[] = {
    {"__arrow_c_stream__",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(stream_method)),
     METH_VARARGS | METH_KEYWORDS,
     "__arrow_c_stream__($self, requested_schema=None)\n--\n\n"
     "The rows as an Arrow C stream capsule."},
    {nullptr, nullptr, 0, nullptr},
};

void stream_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // tp_free does not run C++ destructors, so the shared_ptr built by placement new is destroyed by
  // hand. The type reference each heap-type instance holds is dropped after the memory is freed.
  reinterpret_cast<StreamObject*>(self)->batch.~shared_ptr();
  type->tp_free(self);
  Py_DECREF(type);
}

PyType_Slot stream_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(stream_dealloc)},
    {Py_tp_methods, stream_methods},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE the type cannot be subclassed from Python.
PyType_Spec stream_spec = {"arborvane._ArrowRows", sizeof(StreamObject), 0, Py_TPFLAGS_DEFAULT,
                           stream_slots};

// Made on first use and kept for the life of the interpreter; it is not a module attribute.
PyTypeObject* stream_type() {
  static PyTypeObject* type = nullptr;
  if (type == nullptr) {
    // If creation fails, checked throws and `type` stays null, so the next call tries again.
    type = reinterpret_cast<PyTypeObject*>(checked(PyType_FromSpec(&stream_spec)).release());
  }
  return type;
}

}  // namespace

PyRef arrow_stream_object(std::shared_ptr<const ArrowBatch> batch) {
  AV_CHECK(batch != nullptr, "an Arrow stream has a batch");
  PyTypeObject* type = stream_type();
  // tp_alloc returns raw object memory, so the shared_ptr member is built in place with placement
  // new; stream_dealloc destroys it.
  PyRef self = checked(type->tp_alloc(type, 0));
  new (&reinterpret_cast<StreamObject*>(self.get())->batch)
      std::shared_ptr<const ArrowBatch>(std::move(batch));
  return self;
}

}  // namespace arborvane::python
