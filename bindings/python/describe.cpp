/*
 * Builds the repr texts of model and table objects as std::string and turns them into Python str.
 * A model reads as its class name, algorithm, task, tree count and type, and feature count. Then
 * come its class labels: string labels through Python's own repr, otherwise numeric labels the
 * model reports through platform::format_display, otherwise none. model_repr and table_repr fill
 * the tp_repr slots and run inside guarded, so any failure leaves a Python exception set and
 * returns nullptr.
 */
#include "bindings/python/describe.hpp"

#include <cstdint>

#include "bindings/python/errors.hpp"
#include "bindings/python/model_type.hpp"
#include "bindings/python/table_type.hpp"
#include "platform/numfmt.hpp"

namespace arborvane::python {

namespace {

// Long class lists are cut here; the count before them still tells how many there are.
constexpr std::size_t kShownClasses = 8;

// Only exactly 1 takes the singular: counted(1, "row", "rows") gives "1 row", and counted(0, ...)
// gives "0 rows".
std::string counted(std::uint64_t count, std::string_view one, std::string_view many) {
  std::string text = std::to_string(count);
  text += ' ';
  text += count == 1 ? one : many;
  return text;
}

PyRef text_object(const std::string& text) {
  return checked(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

// Python's own repr of a label, so quotes and escapes read as they would in a list of str.
std::string label_repr(const std::string& label) {
  PyRef object = text_object(label);
  PyRef repr = checked(PyObject_Repr(object.get()));
  Py_ssize_t size = 0;
  // The UTF-8 buffer belongs to repr, so it is copied into the returned string while repr is still
  // alive.
  const char* data = PyUnicode_AsUTF8AndSize(repr.get(), &size);
  if (data == nullptr) throw PythonError{};
  return std::string(data, static_cast<std::size_t>(size));
}

template <class Labels, class Show>
std::string class_list(const Labels& labels, Show&& show) {
  std::string text = counted(labels.size(), "class", "classes") + " [";
  // With 10 labels the loop shows labels 0 to 7, and the text reads "10 classes [" followed by
  // those eight and ", ...]".
  for (std::size_t i = 0; i < labels.size() && i < kShownClasses; ++i) {
    if (i > 0) text += ", ";
    text += show(labels[i]);
  }
  if (labels.size() > kShownClasses) text += ", ...";
  text += ']';
  return text;
}

}  // namespace

PyRef describe_model(std::string_view class_name, const core::Model& model,
                     const std::optional<std::vector<std::string>>& labels) {
  const core::TrainingMetadata& metadata = model.training_metadata();
  std::string text = "<";
  text += class_name;
  text += ' ';
  text += metadata.algorithm;
  text += ' ';
  text += metadata.task;
  text += ": ";
  text += std::to_string(model.tree_count());
  text += ' ';
  text += metadata.tree_type;
  text += model.tree_count() == 1 ? " tree, " : " trees, ";
  text += counted(model.n_features(), "feature", "features");
  if (labels) {
    text += ", ";
    text += class_list(*labels, label_repr);
  } else if (const auto numeric = model.class_labels()) {
    text += ", ";
    text += class_list(*numeric, platform::format_display);
  }
  text += '>';
  return text_object(text);
}

PyRef describe_table(const data::Table& table) {
  std::string text = "<arborvane.Table ";
  switch (table.kind()) {
    case data::Table::Kind::Dense:
      text += "dense: ";
      break;
    case data::Table::Kind::Sparse:
      text += "sparse: ";
      break;
  }
  text += counted(table.n_rows(), "row", "rows");
  text += ", ";
  text += counted(table.n_features(), "feature", "features");
  text += ", ";
  text += counted(table.canaries(), "canary", "canaries");
  text += '>';
  return text_object(text);
}

PyObject* model_repr(PyObject* self) {
  return guarded<PyObject*>(nullptr, [&] {
    // release hands the new str reference to CPython as the slot's result.
    return describe_model("arborvane.Model", model_of(self), labels_of(self)).release();
  });
}

PyObject* table_repr(PyObject* self) {
  return guarded<PyObject*>(nullptr, [&] { return describe_table(*table_of(self)).release(); });
}

}  // namespace arborvane::python
