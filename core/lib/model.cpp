/*
 * Dispatches a trained model's predictions over its variant kind and turns each raw input shape
 * into an InferenceTable binned with the model's stored preprocessing. Every raw-input predict_*
 * entry hands a builder lambda to predict_built or predict_proba_built. Those run the builder,
 * return its error unchanged, or evaluate the built table through predict_table or
 * predict_proba_table. Prepared tables skip rebinning when their preprocessing equals the model's;
 * otherwise raw_feature_columns recovers their raw values and they take the matrix-column path.
 * Training metadata is derived once, at construction, from the kind.
 */
#include "core/lib/model.hpp"

#include "core/ir/metadata_export.hpp"
#include "core/lib/inference_table.hpp"
#include "platform/check.hpp"
#include "platform/overloaded.hpp"

namespace arborvane::core {

using platform::Overloaded;

// kind_ is declared before metadata_, so it is initialized first and metadata_ is derived from the
// member rather than from the moved-from parameter.
Model::Model(Kind kind)
    : kind_(std::move(kind)),
      metadata_(ir::training_metadata(kind_)) {}

std::vector<double> Model::predict_table(const data::TableAccess& table) const {
  // Each alternative of the variant has its own predict_table, so one generic lambda serves all of
  // them and returns one value per row.
  return std::visit([&](const auto& model) { return model.predict_table(table); }, kind_);
}

std::expected<ProbabilityRows, PredictError> Model::predict_proba_table(
    const data::TableAccess& table) const {
  using Result = std::expected<ProbabilityRows, PredictError>;
  // A single regression tree has no class probabilities and yields
  // ProbabilityPredictionRequiresClassification. Forests and boosted trees return their own
  // result, which may itself be an error.
  return std::visit(
      Overloaded{
          [&](const DecisionTreeClassifier& tree) -> Result {
            // A single classifier returns a flat vector, so it is wrapped with the row count and
            // the class count as its shape: 3 rows and 2 labels describe 6 values.
            return ProbabilityRows{table.n_rows(), tree.class_labels.size(),
                                   tree.predict_proba_table(table)};
          },
          [](const DecisionTreeRegressor&) -> Result {
            return std::unexpected(
                PredictError{PredictError::ProbabilityPredictionRequiresClassification{}});
          },
          [&](const RandomForest& forest) -> Result { return forest.predict_proba_table(table); },
          [&](const GradientBoostedTrees& boosted) -> Result {
            return boosted.predict_proba_table(table);
          },
      },
      kind_);
}

std::vector<std::vector<double>> raw_feature_columns(const data::Table& table) {
  const std::uint64_t n_rows = table.n_rows();
  std::vector<std::vector<double>> columns(table.n_features());
  // Each feature becomes a column of doubles whatever its storage. Dense numeric columns are
  // copied whole, dense binary bits become 1.0 or 0.0, and sparse columns start all 0.0.
  for (std::uint64_t f = 0; f < columns.size(); ++f) {
    std::vector<double>& column = columns[f];
    switch (table.kind()) {
      case data::Table::Kind::Dense: {
        const data::FeatureColumn& source = table.dense_columns()[f];
        switch (source.kind) {
          case data::FeatureColumn::Kind::Numeric:
            column = source.values;
            break;
          case data::FeatureColumn::Kind::Binary:
            column.resize(n_rows);
            for (std::uint64_t row = 0; row < n_rows; ++row) column[row] = source.bits.get(row) ? 1.0 : 0.0;
            break;
        }
        break;
      }
      case data::Table::Kind::Sparse:
        // A sparse column lists only the rows holding 1, so every unlisted row reads as 0.0; each
        // listed position is used directly as a row index below n_rows.
        column.assign(n_rows, 0.0);
        for (const std::uint64_t row : table.sparse_binned_columns()[f].positions) column[row] = 1.0;
        break;
    }
  }
  return columns;
}

namespace {

// The model's count goes first and the table's second in FeatureCountMismatch; equal counts give
// nullopt so callers carry on.
std::optional<PredictError> width_mismatch(const Model& model, const data::Table& table) {
  if (table.n_features() == model.n_features()) return std::nullopt;
  return PredictError{PredictError::FeatureCountMismatch{model.n_features(), table.n_features()}};
}

}  // namespace

std::expected<std::vector<double>, PredictError> Model::predict_prepared_table(
    const data::Table& table) const {
  // The width is checked before preprocessing is compared, so a table with the wrong feature count
  // always gets the count error.
  if (auto error = width_mismatch(*this, table)) return std::unexpected(std::move(*error));
  // Equal preprocessing means the table's stored bins already use the model's boundaries, as for
  // its own training table, so they are evaluated without rebinning.
  if (table.feature_preprocessing() == feature_preprocessing()) return predict_table(table);
  // Otherwise the raw values are rebinned through the same matrix-column path that array input
  // takes, with the table's row count.
  return predict_matrix_columns(raw_feature_columns(table), table.n_rows());
}

std::expected<ProbabilityRows, PredictError> Model::predict_proba_prepared_table(
    const data::Table& table) const {
  if (auto error = width_mismatch(*this, table)) return std::unexpected(std::move(*error));
  if (table.feature_preprocessing() == feature_preprocessing()) return predict_proba_table(table);
  return predict_proba_matrix_columns(raw_feature_columns(table), table.n_rows());
}

// Builds the inference table first, so malformed input reports its own error before anything
// else is looked at.
template <class Input>
std::expected<std::vector<double>, PredictError> Model::predict_built(Input&& build) const {
  // The builder runs exactly once; on failure its PredictError is moved out unchanged and no
  // prediction is attempted.
  std::expected<InferenceTable, PredictError> table = build();
  if (!table) return std::unexpected(std::move(table.error()));
  // The InferenceTable lives only for this call, and predict_table reads it through the
  // TableAccess interface.
  return predict_table(*table);
}

template <class Input>
std::expected<ProbabilityRows, PredictError> Model::predict_proba_built(Input&& build) const {
  std::expected<InferenceTable, PredictError> table = build();
  if (!table) return std::unexpected(std::move(table.error()));
  return predict_proba_table(*table);
}

std::expected<std::vector<double>, PredictError> Model::predict_rows(
    std::vector<std::vector<double>> rows) const {
  // rows is captured by reference and moved into the table only when predict_built invokes the
  // lambda.
  return predict_built([&] {
    return InferenceTable::from_rows(std::move(rows), feature_preprocessing(), n_features());
  });
}

std::expected<std::vector<double>, PredictError> Model::predict_matrix_columns(
    std::vector<std::vector<double>> columns, std::uint64_t n_rows) const {
  return predict_built([&] {
    return InferenceTable::from_row_major_matrix_columns(std::move(columns), n_rows,
                                                         feature_preprocessing(), n_features());
  });
}

std::expected<std::vector<double>, PredictError> Model::predict_named_columns(
    std::map<std::string, std::vector<double>> columns) const {
  return predict_built([&] {
    return InferenceTable::from_named_columns(std::move(columns), feature_preprocessing(),
                                              n_features());
  });
}

std::expected<std::vector<double>, PredictError> Model::predict_sparse_binary_columns(
    std::uint64_t n_rows, std::uint64_t n_features,
    const std::vector<std::vector<std::uint64_t>>& columns) const {
  // The parameter n_features shadows the member function here, so the caller's count is forwarded
  // rather than the model's.
  return predict_built([&] {
    return InferenceTable::from_sparse_binary_columns(n_rows, n_features, columns,
                                                      feature_preprocessing());
  });
}

std::expected<ProbabilityRows, PredictError> Model::predict_proba_rows(
    std::vector<std::vector<double>> rows) const {
  // Same builder as predict_rows; only the evaluation differs, yielding probabilities instead of
  // point values.
  return predict_proba_built([&] {
    return InferenceTable::from_rows(std::move(rows), feature_preprocessing(), n_features());
  });
}

std::expected<ProbabilityRows, PredictError> Model::predict_proba_matrix_columns(
    std::vector<std::vector<double>> columns, std::uint64_t n_rows) const {
  return predict_proba_built([&] {
    return InferenceTable::from_row_major_matrix_columns(std::move(columns), n_rows,
                                                         feature_preprocessing(), n_features());
  });
}

std::expected<ProbabilityRows, PredictError> Model::predict_proba_named_columns(
    std::map<std::string, std::vector<double>> columns) const {
  return predict_proba_built([&] {
    return InferenceTable::from_named_columns(std::move(columns), feature_preprocessing(),
                                              n_features());
  });
}

std::expected<ProbabilityRows, PredictError> Model::predict_proba_sparse_binary_columns(
    std::uint64_t n_rows, std::uint64_t n_features,
    const std::vector<std::vector<std::uint64_t>>& columns) const {
  return predict_proba_built([&] {
    return InferenceTable::from_sparse_binary_columns(n_rows, n_features, columns,
                                                      feature_preprocessing());
  });
}

// These accessors ask the ir helpers about kind_, so the answers are those of whichever model kind
// is held.
std::optional<std::vector<double>> Model::class_labels() const { return ir::class_labels(kind_); }

std::uint64_t Model::tree_count() const { return ir::tree_count(kind_); }

std::uint64_t Model::n_features() const { return ir::n_features(kind_); }

const std::vector<data::FeaturePreprocessing>& Model::feature_preprocessing() const {
  return ir::feature_preprocessing(kind_);
}

}  // namespace arborvane::core
