#include "bindings/python/errors.hpp"

#include <exception>
#include <new>
#include <string>

#include "platform/cancellation.hpp"
#include "platform/check.hpp"

namespace arborvane::python {

namespace {

// When even the message cannot be made, its own exception (MemoryError) stays set.
void set_error(PyObject* type, std::string_view message) {
  PyRef text = PyRef::steal(PyUnicode_DecodeUTF8(
      message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  if (text) {
    PyErr_SetObject(type, text.get());
  }
}

}  // namespace

void raise(PyObject* type, std::string_view message) {
  set_error(type, message);
  throw PythonError{};
}

void refuse_input(PyObject* type, std::string_view message) {
  set_error(type, message);
  throw RefusedInput{};
}

void raise_memory_error(std::string_view what) {
  std::string message(what);
  message += " does not fit in memory.";
  raise(PyExc_MemoryError, message);
}

namespace {

void set_runtime_error(const char* text) {
  PyErr_SetString(PyExc_RuntimeError, text);
}

}  // namespace

void set_python_error_from_current_exception() noexcept {
  try {
    throw;
  } catch (const PythonError&) {
    if (PyErr_Occurred() == nullptr) {
      set_runtime_error("internal error: a Python error was reported but none is set");
    }
  } catch (const platform::Cancelled&) {
    // Work is only cancelled for an interrupt, whose own exception is raised where it was
    // noticed; should a cancellation ever arrive here, it still reads as one.
    PyErr_SetNone(PyExc_KeyboardInterrupt);
  } catch (const InternalError& error) {
    set_runtime_error(error.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& error) {
    set_runtime_error(error.what());
  } catch (...) {
    set_runtime_error("internal error: unknown C++ exception");
  }
}

}  // namespace arborvane::python
