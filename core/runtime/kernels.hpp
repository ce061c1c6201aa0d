#pragma once

// The evaluation of a lowered runtime exactly as its walks are defined: the row path (one row
// of a table at a time), the column-major matrix path with its chunk kernels, and how forests
// and boosted ensembles combine their members. This is the reference every faster evaluation
// is compared with bit for bit, and the evaluation of runtimes the fast form does not cover.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "core/tree/predict_error.hpp"
#include "core/tree/probabilities.hpp"
#include "core/runtime/inference_executor.hpp"
#include "core/runtime/lowered_runtime.hpp"
#include "data/table_access.hpp"

namespace arborvane::core {

// Rows per chunk of the binary-layout regressor kernel and of the oblivious kernel.
inline constexpr std::size_t kBinaryRegressorChunk = 4096;
inline constexpr std::size_t kObliviousChunk = 256;

// Row path: one row of a table in the model's binned layout.
double predict_table_row(const OptimizedRuntime& runtime, const data::TableAccess& table,
                         std::uint64_t row);
std::expected<std::vector<double>, PredictError> predict_proba_table_row(
    const OptimizedRuntime& runtime, const data::TableAccess& table, std::uint64_t row);

// The same walks reading one row of a column-major matrix.
double predict_binned_row_from_columns(const OptimizedRuntime& runtime,
                                       const ColumnMajorBinnedMatrix& matrix, std::uint64_t row);
std::expected<std::vector<double>, PredictError> predict_proba_binned_row_from_columns(
    const OptimizedRuntime& runtime, const ColumnMajorBinnedMatrix& matrix, std::uint64_t row);

// Matrix path: every row of the matrix, chunked on the executor where the kernels allow.
std::vector<double> predict_column_major_matrix(const OptimizedRuntime& runtime,
                                                const ColumnMajorBinnedMatrix& matrix,
                                                const InferenceExecutor& executor);
std::expected<ProbabilityRows, PredictError> predict_proba_column_major_matrix(
    const OptimizedRuntime& runtime, const ColumnMajorBinnedMatrix& matrix,
    const InferenceExecutor& executor);

// Chunk kernels: rows [first_row, first_row + out.size()) of the matrix into `out`.
void predict_binary_regressor_column_major_matrix(const optimized::BinaryRegressor& tree,
                                                  const ColumnMajorBinnedMatrix& matrix,
                                                  std::uint64_t first_row, std::span<double> out);
void predict_oblivious_column_major_matrix(const optimized::ObliviousRegressor& tree,
                                           const ColumnMajorBinnedMatrix& matrix,
                                           std::uint64_t first_row, std::span<double> out);

// The matrix of a table's first `n_features` binned features: booleans as 0/1 bytes, numeric
// bins through compact_binned_column.
ColumnMajorBinnedMatrix column_major_matrix(const data::TableAccess& table,
                                            std::uint64_t n_features);

// The label a probability row names (largest entry, lowest position among equals).
double label_of(std::span<const double> probabilities, const std::vector<double>& class_labels);

// The class labels of a classifier runtime; empty for a regressor.
const std::vector<double>& runtime_class_labels(const OptimizedRuntime& runtime);

}  // namespace arborvane::core
