/*
 * Serves predictions from an OptimizedModel, which holds its trained model, lowered runtime and
 * optional fast FlatForest form behind shared pointers to const, all built at construction. Every
 * input form (rows, named or sparse columns, raw matrices, prepared tables) is validated and then
 * routed either to a raw matrix view for the fast form or into an InferenceTable. predict_table
 * and predict_proba_table then pick the fast form, a column-major kernel over the lowered runtime,
 * or per-row traversal. optimize_inference copies and lowers a model and sizes the executor's
 * thread count.
 */
#include "core/runtime/optimized_model.hpp"

#include <algorithm>

#include "core/lib/inference_table.hpp"
#include "core/runtime/kernels.hpp"
#include "data/columns.hpp"
#include "platform/check.hpp"
#include "platform/cores.hpp"

namespace arborvane::core {

namespace {

std::unexpected<PredictError> requires_classification() {
  return std::unexpected(PredictError{PredictError::ProbabilityPredictionRequiresClassification{}});
}

// Column vectors of a raw matrix, for the reference path's inference table.
std::vector<std::vector<double>> raw_columns(const RawMatrix& matrix) {
  // Copies value by value through matrix.value, so any column layout the RawMatrix describes ends
  // up as contiguous per-column vectors.
  std::vector<std::vector<double>> columns(matrix.n_columns, std::vector<double>(matrix.n_rows));
  for (std::uint64_t c = 0; c < matrix.n_columns; ++c) {
    for (std::uint64_t r = 0; r < matrix.n_rows; ++r) columns[c][r] = matrix.value(r, c);
  }
  return columns;
}

// Borrows the column buffers and `starts` without copying, so both must outlive the returned
// matrix. row_stride is one double because each column vector is contiguous.
RawMatrix column_view(const std::vector<std::vector<double>>& columns,
                      std::vector<const char*>& starts, std::uint64_t n_rows) {
  // Cleared so the pointer list matches `columns` exactly when the vector is reused.
  starts.clear();
  for (const auto& column : columns) starts.push_back(reinterpret_cast<const char*>(column.data()));
  RawMatrix matrix;
  matrix.columns = starts.data();
  matrix.n_rows = n_rows;
  matrix.n_columns = columns.size();
  matrix.row_stride = sizeof(double);
  return matrix;
}

}  // namespace

// The fast form is built once here. When FlatForest::build yields nothing, flat_ stays null and
// every call uses the lowered runtime instead.
OptimizedModel::OptimizedModel(Model model, OptimizedRuntime runtime, InferenceExecutor executor)
    : model_(std::make_shared<const Model>(std::move(model))),
      runtime_(std::make_shared<const OptimizedRuntime>(std::move(runtime))),
      executor_(std::move(executor)) {
  if (auto flat = FlatForest::build(*runtime_, model_->feature_preprocessing())) {
    flat_ = std::make_shared<const FlatForest>(std::move(*flat));
  }
}

bool OptimizedModel::row_path_only() const {
  // The arena-layout classifier, used for multiway trees, is served only by per-row traversal,
  // never by the column-major kernels.
  return std::holds_alternative<optimized::StandardClassifier>(runtime_->variant);
}

// Boosted binary classifiers always report two probability columns; every other classifier reports
// one per class label.
std::uint64_t OptimizedModel::probability_width() const {
  if (std::holds_alternative<optimized::BoostedBinaryClassifier>(runtime_->variant)) return 2;
  return runtime_class_labels(*runtime_).size();
}

std::vector<double> OptimizedModel::predict_table(const data::TableAccess& table) const {
  const std::uint64_t n = table.n_rows();
  // Path order: the fast form for any non-empty input, then the column-major kernel for two or
  // more rows, then per-row traversal. Zero rows reach the row loop and produce an empty vector.
  if (flat_ != nullptr && n >= 1) {
    std::vector<double> out(n);
    flat_->predict_binned(column_major_matrix(table, model_->n_features()), out, executor_);
    return out;
  }
  if (n >= 2 && !row_path_only()) {
    return predict_column_major_matrix(*runtime_, column_major_matrix(table, model_->n_features()),
                                       executor_);
  }
  // Each row is predicted on its own, so rows can be handed to the pool independently.
  const auto row = [&](std::size_t r) { return predict_table_row(*runtime_, table, r); };
  // Short inputs and single-thread executors stay on the calling thread. For example, a one-row
  // input without the fast form always runs here.
  if (n < kParallelRowThreshold || executor_.threads() == 1) {
    std::vector<double> out(n);
    for (std::uint64_t r = 0; r < n; ++r) out[r] = row(r);
    return out;
  }
  AV_CHECK(executor_.pool() != nullptr, "thread pool exists when parallel inference is enabled");
  return executor_.pool()->parallel_map(n, row);
}

std::expected<ProbabilityRows, PredictError> OptimizedModel::predict_proba_table(
    const data::TableAccess& table) const {
  // Regression runtimes are rejected before any conversion or prediction work.
  if (!runtime_->is_classifier()) return requires_classification();
  const std::uint64_t n = table.n_rows();
  if (flat_ != nullptr && n >= 1) {
    ProbabilityRows rows{.n_rows = n, .n_classes = flat_->n_classes(), .values = {}};
    rows.values.resize(n * rows.n_classes);
    flat_->predict_proba_binned(column_major_matrix(table, model_->n_features()), rows.values,
                                executor_);
    return rows;
  }
  if (n >= 2 && !row_path_only()) {
    return predict_proba_column_major_matrix(
        *runtime_, column_major_matrix(table, model_->n_features()), executor_);
  }
  // The starting width is what a zero-row input returns. Otherwise the first row's width replaces
  // it and every later row must match it. This path never runs in parallel.
  ProbabilityRows rows{.n_rows = n, .n_classes = probability_width(), .values = {}};
  for (std::uint64_t r = 0; r < n; ++r) {
    auto row = predict_proba_table_row(*runtime_, table, r);
    // The first failing row's error is returned and the rows already computed are dropped.
    if (!row) return std::unexpected(std::move(row.error()));
    if (r == 0) rows.n_classes = row->size();
    AV_CHECK(row->size() == rows.n_classes, "probability rows of one width");
    rows.values.insert(rows.values.end(), row->begin(), row->end());
  }
  return rows;
}

// Zero rows pass without a column-count check. A wrong width is reported as ragged at row 0.
// Binary features are scanned feature by feature and must hold exactly 0 or 1, so NaN or 0.5 fails
// and the first offender is reported.
std::optional<PredictError> OptimizedModel::check_raw(const RawMatrix& matrix) const {
  if (matrix.n_rows == 0) return std::nullopt;
  const std::uint64_t n_features = model_->n_features();
  if (matrix.n_columns != n_features) {
    return PredictError{PredictError::RaggedRows{0, n_features, matrix.n_columns}};
  }
  const auto& preprocessing = model_->feature_preprocessing();
  AV_CHECK(preprocessing.size() == n_features, "validated feature count");
  for (std::uint64_t f = 0; f < n_features; ++f) {
    if (preprocessing[f].kind != data::FeaturePreprocessing::Kind::Binary) continue;
    for (std::uint64_t r = 0; r < matrix.n_rows; ++r) {
      const double value = matrix.value(r, f);
      if (!(value == 0.0 || value == 1.0)) {  // -0.0 reads as false, as in inference tables
        return PredictError{PredictError::InvalidBinaryValue{f, r, value}};
      }
    }
  }
  return std::nullopt;
}

std::expected<std::vector<double>, PredictError> OptimizedModel::predict_raw_matrix(
    const RawMatrix& matrix) const {
  // The check runs first so a bad matrix never reaches either prediction path.
  if (auto error = check_raw(matrix)) return std::unexpected(std::move(*error));
  if (matrix.n_rows == 0) return std::vector<double>{};
  // Without the fast form this goes to predict_matrix_columns, which also sees flat_ as null and
  // builds an InferenceTable. The two methods therefore never call each other back and forth.
  if (flat_ == nullptr) return predict_matrix_columns(raw_columns(matrix), matrix.n_rows);
  std::vector<double> out(matrix.n_rows);
  flat_->predict_raw(matrix, out, executor_);
  return out;
}

std::expected<ProbabilityRows, PredictError> OptimizedModel::predict_proba_raw_matrix(
    const RawMatrix& matrix) const {
  if (auto error = check_raw(matrix)) return std::unexpected(std::move(*error));
  if (!runtime_->is_classifier()) return requires_classification();
  // Zero rows go through the table path so the empty result still carries the model's probability
  // width.
  if (flat_ == nullptr || matrix.n_rows == 0) {
    return predict_proba_matrix_columns(raw_columns(matrix), matrix.n_rows);
  }
  ProbabilityRows rows{.n_rows = matrix.n_rows, .n_classes = flat_->n_classes(), .values = {}};
  rows.values.resize(matrix.n_rows * rows.n_classes);
  flat_->predict_proba_raw(matrix, rows.values, executor_);
  return rows;
}

std::expected<std::vector<double>, PredictError> OptimizedModel::predict_matrix_columns(
    std::vector<std::vector<double>> columns, std::uint64_t n_rows) const {
  // Mirrors predict_raw_matrix's condition, so the raw matrix call below always takes its fast
  // form branch.
  if (flat_ != nullptr && n_rows > 0) {
    std::vector<const char*> starts;
    // `starts` and `columns` stay alive until predict_raw_matrix has returned, as column_view
    // requires.
    return predict_raw_matrix(column_view(columns, starts, n_rows));
  }
  auto table = InferenceTable::from_row_major_matrix_columns(
      std::move(columns), n_rows, model_->feature_preprocessing(), model_->n_features());
  if (!table) return std::unexpected(std::move(table.error()));
  return predict_table(*table);
}

std::expected<ProbabilityRows, PredictError> OptimizedModel::predict_proba_matrix_columns(
    std::vector<std::vector<double>> columns, std::uint64_t n_rows) const {
  if (flat_ != nullptr && n_rows > 0) {
    std::vector<const char*> starts;
    return predict_proba_raw_matrix(column_view(columns, starts, n_rows));
  }
  auto table = InferenceTable::from_row_major_matrix_columns(
      std::move(columns), n_rows, model_->feature_preprocessing(), model_->n_features());
  if (!table) return std::unexpected(std::move(table.error()));
  return predict_proba_table(*table);
}

std::expected<std::vector<double>, PredictError> OptimizedModel::predict_rows(
    std::vector<std::vector<double>> rows) const {
  auto table = InferenceTable::from_rows(std::move(rows), model_->feature_preprocessing(),
                                         model_->n_features());
  if (!table) return std::unexpected(std::move(table.error()));
  return predict_table(*table);
}

std::expected<std::vector<double>, PredictError> OptimizedModel::predict_named_columns(
    std::map<std::string, std::vector<double>> columns) const {
  auto table = InferenceTable::from_named_columns(std::move(columns),
                                                  model_->feature_preprocessing(),
                                                  model_->n_features());
  if (!table) return std::unexpected(std::move(table.error()));
  return predict_table(*table);
}

std::expected<std::vector<double>, PredictError> OptimizedModel::predict_sparse_binary_columns(
    std::uint64_t n_rows, std::uint64_t n_features,
    const std::vector<std::vector<std::uint64_t>>& columns) const {
  auto table = InferenceTable::from_sparse_binary_columns(n_rows, n_features, columns,
                                                          model_->feature_preprocessing());
  if (!table) return std::unexpected(std::move(table.error()));
  return predict_table(*table);
}

std::expected<ProbabilityRows, PredictError> OptimizedModel::predict_proba_rows(
    std::vector<std::vector<double>> rows) const {
  auto table = InferenceTable::from_rows(std::move(rows), model_->feature_preprocessing(),
                                         model_->n_features());
  if (!table) return std::unexpected(std::move(table.error()));
  return predict_proba_table(*table);
}

std::expected<ProbabilityRows, PredictError> OptimizedModel::predict_proba_named_columns(
    std::map<std::string, std::vector<double>> columns) const {
  auto table = InferenceTable::from_named_columns(std::move(columns),
                                                  model_->feature_preprocessing(),
                                                  model_->n_features());
  if (!table) return std::unexpected(std::move(table.error()));
  return predict_proba_table(*table);
}

std::expected<ProbabilityRows, PredictError> OptimizedModel::predict_proba_sparse_binary_columns(
    std::uint64_t n_rows, std::uint64_t n_features,
    const std::vector<std::vector<std::uint64_t>>& columns) const {
  auto table = InferenceTable::from_sparse_binary_columns(n_rows, n_features, columns,
                                                          model_->feature_preprocessing());
  if (!table) return std::unexpected(std::move(table.error()));
  return predict_proba_table(*table);
}

std::expected<OptimizedModel, OptimizeError> optimize_inference(
    const Model& model, std::optional<std::uint64_t> physical_cores) {
  // At least one core is assumed even if the platform reports none. An explicit 0 is rejected, and
  // larger requests are clamped: asking for 16 on an 8-core machine gives 8 threads.
  const std::uint64_t available = std::max<std::uint64_t>(1, platform::physical_core_count());
  const std::uint64_t requested = physical_cores.value_or(available);
  if (requested == 0) {
    return std::unexpected(OptimizeError{OptimizeError::InvalidPhysicalCoreCount{0, available}});
  }
  Model copy = model;
  // The runtime is lowered from the copy before the copy is moved into the model it describes.
  OptimizedRuntime runtime = OptimizedRuntime::from_model(copy);
  auto executor = InferenceExecutor::create(std::min(requested, available));
  // Executor creation errors are passed on unchanged.
  if (!executor) return std::unexpected(std::move(executor.error()));
  return OptimizedModel(std::move(copy), std::move(runtime), std::move(*executor));
}

namespace {

// Reports both the model's feature count and the table's.
std::optional<PredictError> width_mismatch(std::uint64_t n_features, const data::Table& table) {
  if (table.n_features() == n_features) return std::nullopt;
  return PredictError{PredictError::FeatureCountMismatch{n_features, table.n_features()}};
}

}  // namespace

std::expected<std::vector<double>, PredictError> OptimizedModel::predict_prepared_table(
    const data::Table& table) const {
  if (auto error = width_mismatch(n_features(), table)) return std::unexpected(std::move(*error));
  // Matching preprocessing means the table's bins can be used as they are. Otherwise its raw
  // feature values are re-binned through the model's own preprocessing by the column path.
  if (table.feature_preprocessing() == model_->feature_preprocessing()) {
    return predict_table(table);
  }
  return predict_matrix_columns(raw_feature_columns(table), table.n_rows());
}

std::expected<ProbabilityRows, PredictError> OptimizedModel::predict_proba_prepared_table(
    const data::Table& table) const {
  if (auto error = width_mismatch(n_features(), table)) return std::unexpected(std::move(*error));
  if (table.feature_preprocessing() == model_->feature_preprocessing()) {
    return predict_proba_table(table);
  }
  return predict_proba_matrix_columns(raw_feature_columns(table), table.n_rows());
}

}  // namespace arborvane::core
