#pragma once

// A model prepared for fast inference: a copy of the trained model (its preprocessing and every
// non-prediction answer), its lowered runtime, the executor with its private pool, and the fast
// form of the runtime built once. Immutable; any number of threads may predict at once.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/lib/model.hpp"
#include "core/lib/optimize_error.hpp"
#include "core/tree/predict_error.hpp"
#include "core/tree/probabilities.hpp"
#include "core/runtime/flat_forest.hpp"
#include "core/runtime/inference_executor.hpp"
#include "core/runtime/lowered_runtime.hpp"
#include "data/table.hpp"
#include "data/table_access.hpp"

namespace arborvane::core {

class OptimizedModel {
 public:
  // Also what a decoded compiled artifact is rebuilt from.
  OptimizedModel(Model model, OptimizedRuntime runtime, InferenceExecutor executor);

  const Model& model() const { return *model_; }
  const OptimizedRuntime& runtime() const { return *runtime_; }
  const InferenceExecutor& executor() const { return executor_; }
  // Whether the fast form covers this runtime (it does for every kind but multiway trees).
  bool has_fast_form() const { return flat_ != nullptr; }

  // Point predictions, one per row in row order; input errors as on Model, before any work.
  std::vector<double> predict_table(const data::TableAccess& table) const;
  std::expected<std::vector<double>, PredictError> predict_rows(
      std::vector<std::vector<double>> rows) const;
  std::expected<std::vector<double>, PredictError> predict_matrix_columns(
      std::vector<std::vector<double>> columns, std::uint64_t n_rows) const;
  std::expected<std::vector<double>, PredictError> predict_named_columns(
      std::map<std::string, std::vector<double>> columns) const;
  std::expected<std::vector<double>, PredictError> predict_sparse_binary_columns(
      std::uint64_t n_rows, std::uint64_t n_features,
      const std::vector<std::vector<std::uint64_t>>& columns) const;
  // A training table: its own bins when they are the model's, else its raw values through the
  // model's preprocessing (as on Model).
  std::expected<std::vector<double>, PredictError> predict_prepared_table(
      const data::Table& table) const;
  // A dense matrix read in place; the same outcome as predict_rows on its rows.
  std::expected<std::vector<double>, PredictError> predict_raw_matrix(
      const RawMatrix& matrix) const;

  std::expected<ProbabilityRows, PredictError> predict_proba_table(
      const data::TableAccess& table) const;
  std::expected<ProbabilityRows, PredictError> predict_proba_rows(
      std::vector<std::vector<double>> rows) const;
  std::expected<ProbabilityRows, PredictError> predict_proba_matrix_columns(
      std::vector<std::vector<double>> columns, std::uint64_t n_rows) const;
  std::expected<ProbabilityRows, PredictError> predict_proba_named_columns(
      std::map<std::string, std::vector<double>> columns) const;
  std::expected<ProbabilityRows, PredictError> predict_proba_sparse_binary_columns(
      std::uint64_t n_rows, std::uint64_t n_features,
      const std::vector<std::vector<std::uint64_t>>& columns) const;
  std::expected<ProbabilityRows, PredictError> predict_proba_prepared_table(
      const data::Table& table) const;
  std::expected<ProbabilityRows, PredictError> predict_proba_raw_matrix(
      const RawMatrix& matrix) const;

  // Everything else is the model copy's answer.
  const TrainingMetadata& training_metadata() const { return model_->training_metadata(); }
  std::optional<std::vector<double>> class_labels() const { return model_->class_labels(); }
  std::uint64_t tree_count() const { return model_->tree_count(); }
  std::uint64_t n_features() const { return model_->n_features(); }
  std::string to_ir_json() const { return model_->to_ir_json(); }
  std::string to_ir_json_pretty() const { return model_->to_ir_json_pretty(); }
  std::string serialize() const { return model_->serialize(); }
  std::string serialize_pretty() const { return model_->serialize_pretty(); }

 private:
  bool row_path_only() const;
  std::optional<PredictError> check_raw(const RawMatrix& matrix) const;
  std::uint64_t probability_width() const;

  // Shared so copies stay cheap; never modified after construction.
  std::shared_ptr<const Model> model_;
  std::shared_ptr<const OptimizedRuntime> runtime_;
  InferenceExecutor executor_;
  std::shared_ptr<const FlatForest> flat_;
};

// Copies and lowers `model` and starts an executor for min(requested, available) threads;
// requested defaults to the machine's physical core count and must not be 0.
std::expected<OptimizedModel, OptimizeError> optimize_inference(
    const Model& model, std::optional<std::uint64_t> physical_cores);

}  // namespace arborvane::core
