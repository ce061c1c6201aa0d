#include "bindings/python/training_table.hpp"

#include <algorithm>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "bindings/python/adapters.hpp"
#include "bindings/python/allocation.hpp"
#include "bindings/python/errors.hpp"
#include "bindings/python/interrupt.hpp"
#include "bindings/python/table_type.hpp"

namespace arborvane::python {

namespace {

using TableResult = std::expected<data::Table, data::DenseTableError>;

std::uint64_t feature_count(const FeatureMatrix& matrix) {
  if (const auto* rows = std::get_if<MatrixRows>(&matrix.form)) {
    return rows->rows.empty() ? 0 : rows->rows.front().size();
  }
  return std::get<MatrixColumns>(matrix.form).columns.size();
}

// A lower bound of what the binned columns of a table take (their kinds and column records),
// so an absurd canary count fails here instead of overflowing counts inside construction.
void ensure_table_fits(std::uint64_t n_features, std::uint64_t canaries) {
  const std::string what = "A table of " + std::to_string(n_features) + " features with " +
                           std::to_string(canaries) + " canary copies";
  std::uint64_t copies = 0;
  if (__builtin_add_overflow(canaries, std::uint64_t{1}, &copies)) {
    raise_memory_error(what);
  }
  ensure_allocatable(checked_product(n_features, copies, what),
                     sizeof(data::BinnedColumnKind) + sizeof(data::SparseBinaryColumn), what);
}

std::shared_ptr<const data::Table> shared_table(TableResult result) {
  if (!result) {
    raise_core_error(result.error());
  }
  return std::make_shared<const data::Table>(std::move(*result));
}

}  // namespace

// Cells from which binning is worth a helper thread so that Ctrl-C can stop it (milliseconds
// and more); smaller tables are binned in place.
constexpr std::uint64_t kInterruptibleBinningCells = std::uint64_t{1} << 16;

// Binning and canary shuffles touch no Python object, so they run without the lock; the
// inputs are moved in and released there too.
std::shared_ptr<const data::Table> table_from_matrix(FeatureMatrix matrix,
                                                     std::vector<double> targets,
                                                     std::uint64_t canaries,
                                                     data::NumericBins bins,
                                                     data::ConstructionOptions options) {
  const std::uint64_t n_features = feature_count(matrix);
  if (matrix.n_rows() == targets.size()) {
    ensure_table_fits(n_features, canaries);
  }
  const auto build = [&]() -> TableResult {
    if (auto* rows = std::get_if<MatrixRows>(&matrix.form)) {
      return data::Table::with_options(std::move(rows->rows), std::move(targets), canaries, bins,
                                       options);
    }
    auto& columns = std::get<MatrixColumns>(matrix.form);
    return data::Table::from_feature_columns_with_options(
        std::move(columns.columns), columns.n_rows, std::move(targets), canaries, bins, options);
  };
  std::uint64_t cells = 0;
  const bool large = __builtin_mul_overflow(matrix.n_rows(), n_features, &cells) ||
                     cells >= kInterruptibleBinningCells;
  return shared_table(large ? interruptible(build) : without_gil(build));
}

namespace {

// Numeric columns binned at once per construction task when the table lets their raw values go.
// One: each task then holds one raw column beside its sort's scratch, which keeps the table
// build's peak below what training adds after it; reading a column at a time from a row-major
// array costs no measurable time at the widths we train on.
constexpr std::size_t kReadBatch = 1;

std::shared_ptr<const data::Table> table_from_array_columns(const ArrayColumns& array,
                                                            std::vector<double> targets,
                                                            std::uint64_t canaries,
                                                            data::NumericBins bins,
                                                            data::ConstructionOptions options) {
  const std::uint64_t n_rows = array.n_rows();
  const std::uint64_t n_columns = array.n_columns();
  if (n_rows == targets.size()) {
    ensure_table_fits(n_rows == 0 ? 0 : n_columns, canaries);
  }
  // A table that keeps every column reads them all in one pass over the array.
  const std::size_t batch =
      options.raw == data::RawValues::Keep ? std::max<std::size_t>(1, n_columns) : kReadBatch;
  const auto build = [&]() -> TableResult {
    return data::Table::from_column_reader(
        n_rows, n_columns,
        [&](std::uint64_t first, std::span<const std::span<double>> out) {
          array.read(first, out);
        },
        std::move(targets), canaries, bins, options, batch);
  };
  std::uint64_t cells = 0;
  const bool large = __builtin_mul_overflow(n_rows, n_columns, &cells) ||
                     cells >= kInterruptibleBinningCells;
  return shared_table(large ? interruptible(build) : without_gil(build));
}

}  // namespace

std::shared_ptr<const data::Table> table_from_sparse_columns(SparseBinaryColumns sparse,
                                                             std::vector<double> targets,
                                                             std::uint64_t canaries,
                                                             data::NumericBins bins) {
  if (sparse.n_rows == targets.size()) {
    ensure_table_fits(sparse.n_columns, canaries);
  }
  return shared_table(without_gil([&] {
    return data::SparseTable::from_sparse_binary_columns_with_options(
        sparse.n_rows, sparse.n_columns, std::move(sparse.columns), std::move(targets), canaries,
        bins);
  }));
}

namespace {

// Targets of a table built from features alone. The row count may come from a sparse
// matrix's `shape` alone, so it is checked before anything is reserved.
std::vector<double> zero_targets(std::uint64_t n_rows) {
  ensure_allocatable(n_rows, sizeof(double),
                     "Targets for " + std::to_string(n_rows) + " rows");
  return std::vector<double>(n_rows, 0.0);
}

}  // namespace

TrainingTable build_training_table(PyObject* x, PyObject* y, std::uint64_t canaries,
                                   data::NumericBins bins, data::ConstructionOptions options) {
  const bool has_y = y != nullptr && y != Py_None;
  if (is_table(x)) {
    if (has_y) {
      raise(PyExc_ValueError, "y must be omitted when x is already a Table.");
    }
    if (bins.kind == data::NumericBins::Kind::Fixed) {
      raise(PyExc_ValueError, "bins must be omitted when x is already a Table.");
    }
    return {table_of(x), std::nullopt, std::nullopt};
  }
  if (!has_y) {
    raise(PyExc_ValueError, "y is required unless x is already a Table.");
  }
  if (is_sparse_matrix(x)) {
    SparseBinaryColumns columns = extract_sparse_binary_columns(x);
    TrainingTargets targets = extract_training_targets(y);
    return {table_from_sparse_columns(std::move(columns), std::move(targets.values), canaries,
                                      bins),
            std::move(targets.labels), std::move(targets.inexact_integer)};
  }
  TrainingMatrix matrix = extract_training_matrix(x);
  TrainingTargets targets = extract_training_targets(y);
  std::shared_ptr<const data::Table> table;
  if (auto* array = std::get_if<ArrayColumns>(&matrix)) {
    table = table_from_array_columns(*array, std::move(targets.values), canaries, bins, options);
  } else {
    table = table_from_matrix(std::move(std::get<FeatureMatrix>(matrix)),
                              std::move(targets.values), canaries, bins, options);
  }
  return {std::move(table), std::move(targets.labels), std::move(targets.inexact_integer)};
}

std::shared_ptr<const data::Table> build_feature_table(PyObject* x, data::NumericBins bins) {
  if (is_sparse_matrix(x)) {
    SparseBinaryColumns columns = extract_sparse_binary_columns(x);
    std::vector<double> targets = zero_targets(columns.n_rows);
    return table_from_sparse_columns(std::move(columns), std::move(targets), 0, bins);
  }
  FeatureMatrix matrix = extract_matrix(x);
  std::vector<double> targets = zero_targets(matrix.n_rows());
  return table_from_matrix(std::move(matrix), std::move(targets), 0, bins);
}

}  // namespace arborvane::python
