/*
 * Converts the binding functions' Python arguments into C++ values. On failure, each function
 * leaves a Python exception pending and throws PythonError. TypeErrors are rewritten or formatted
 * so that their message names the argument.
 */
#include "bindings/python/arguments.hpp"

#include <string>

#include "bindings/python/errors.hpp"
#include "bindings/python/numpy_api.hpp"

namespace arborvane::python {

namespace {

// Replaces the pending TypeError by one whose message names the argument.
[[noreturn]] void raise_argument_type_error(const char* name) {
  // The pending error is normalized so that its value is an exception instance, and held in PyRefs
  // so the references are released when throwing. The message becomes, for example, "argument 'n':
  // 'str' object cannot be interpreted as an integer".
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  PyRef owned_type = PyRef::steal(type);
  PyRef owned_value = PyRef::steal(value);
  PyRef owned_traceback = PyRef::steal(traceback);
  PyRef original = checked(PyObject_Str(owned_value.get()));
  PyRef message = checked(PyUnicode_FromFormat("argument '%s': %U", name, original.get()));
  PyErr_SetObject(PyExc_TypeError, message.get());
  throw PythonError{};
}

}  // namespace

bool is_bool_object(PyObject* value) {
  return PyBool_Check(value) || PyArray_IsScalar(value, Bool);
}

std::uint64_t unsigned_argument(PyObject* value, const char* name) {
  // True and False are ints to Python, but never a count or a size here.
  if (is_bool_object(value)) argument_type_error(name, "an integer", value);
  PyRef index = PyRef::steal(PyNumber_Index(value));
  if (!index) {
    // Only a TypeError is rewritten; any other error propagates as it is.
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      raise_argument_type_error(name);
    }
    throw PythonError{};
  }
  const unsigned long long result = PyLong_AsUnsignedLongLong(index.get());
  // A negative int raises OverflowError here; -1 is an error only when an error is pending.
  if (result == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) {
    throw PythonError{};
  }
  return result;
}

void argument_type_error(const char* name, const char* expected, PyObject* value) {
  PyErr_Format(PyExc_TypeError, "argument '%s': must be %s, not %.200s", name, expected,
               Py_TYPE(value)->tp_name);
  throw PythonError{};
}

std::string string_argument(PyObject* value, const char* name, const char* fallback) {
  // Null means the argument was omitted.
  if (value == nullptr) return fallback;
  if (!PyUnicode_Check(value)) argument_type_error(name, "str", value);
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value, &size);
  if (data == nullptr) throw PythonError{};
  return std::string(data, static_cast<std::size_t>(size));
}

bool bool_argument(PyObject* value, const char* name) {
  if (value == nullptr) return false;
  if (!PyBool_Check(value)) argument_type_error(name, "bool", value);
  return value == Py_True;
}

}  // namespace arborvane::python
