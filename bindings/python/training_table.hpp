#pragma once

// Building core training tables from Python features and targets, for `Table(...)` and
// `train(...)`.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bindings/python/adapters.hpp"
#include "bindings/python/py_ref.hpp"
#include "data/table.hpp"

namespace arborvane::python {

struct TrainingTable {
  std::shared_ptr<const data::Table> table;
  // The class labels when the targets were strings; target i names labels[i].
  std::optional<std::vector<std::string>> labels;
  // The first integer target float64 could not hold exactly, as text (see TrainingTargets).
  std::optional<std::string> inexact_integer;
};

// The table `train(x, y, canaries=..., bins=...)` learns from. `x` may be a Table (shared
// as is; then `y` must be absent and `bins` automatic), a sparse matrix, or any feature matrix.
// `y` null or None means absent. Construction errors raise ValueError with their text. The
// options say whether a table built here keeps its numeric raw values after binning (a table
// made for one training call never reads them again) and how many threads may build it.
TrainingTable build_training_table(PyObject* x, PyObject* y, std::uint64_t canaries,
                                   data::NumericBins bins, data::ConstructionOptions options);

// A table of features alone: every target 0.0 and no canary columns. `x` is not a Table.
std::shared_ptr<const data::Table> build_feature_table(PyObject* x, data::NumericBins bins);

// Tables from features already read. Construction errors raise ValueError with their text; a
// canary count whose columns cannot fit raises MemoryError before anything is built.
std::shared_ptr<const data::Table> table_from_matrix(
    FeatureMatrix matrix, std::vector<double> targets, std::uint64_t canaries,
    data::NumericBins bins, data::ConstructionOptions options = {});
std::shared_ptr<const data::Table> table_from_sparse_columns(SparseBinaryColumns sparse,
                                                             std::vector<double> targets,
                                                             std::uint64_t canaries,
                                                             data::NumericBins bins);

}  // namespace arborvane::python
