/*
 * Tests for InferenceTable, which turns prediction input given as rows, columns, named columns,
 * sparse binary columns or row-major matrix columns into binned columns using per-feature
 * preprocessing. They also test bin_for_value, the rule that maps one numeric value to a bin. The
 * checks cover the table's accessors, the binary-feature rule that values must be 0 or 1 (with
 * negative zero read as false), and the exact error texts, including which fault is reported
 * first. A final test checks that binning a whole column gives the same bin as the one-value rule
 * for every row.
 */
#include <gtest/gtest.h>

#include <bit>

#include <cmath>
#include <vector>

#include "core/lib/inference_table.hpp"

namespace arborvane::core {
namespace {

using data::FeaturePreprocessing;
using Preprocessing = std::vector<FeaturePreprocessing>;

// Three model features: binary, then numeric with bin 0 up to 2.0 and bin 1 up to 5.0, then
// binary.
const Preprocessing kMixed{FeaturePreprocessing::binary(),
                           FeaturePreprocessing::numeric({{0, 2.0}, {1, 5.0}}),
                           FeaturePreprocessing::binary()};

std::string error_text(const std::expected<InferenceTable, PredictError>& result) {
  EXPECT_FALSE(result.has_value());
  // Returns empty text when the call succeeded; the EXPECT_FALSE above has already failed the
  // test.
  return result.has_value() ? "" : result.error().to_string();
}

TEST(InferenceTable, NumericValuesTakeTheFirstBoundaryNotBelowThem) {
  const std::vector<data::NumericBinBoundary> boundaries{{0, 2.0}, {1, 5.0}};
  // 2.0 is not below the bound 2.0, so it takes bin 0. 2.5 is above 2.0, so the first bound not
  // below it is 5.0, giving bin 1. Values past every bound, NaN and infinity all fall to the last
  // boundary's bin, and an empty list gives 0.
  EXPECT_EQ(bin_for_value(boundaries, 2.0), 0);
  EXPECT_EQ(bin_for_value(boundaries, -100.0), 0);
  EXPECT_EQ(bin_for_value(boundaries, 2.5), 1);
  EXPECT_EQ(bin_for_value(boundaries, 5.0), 1);
  EXPECT_EQ(bin_for_value(boundaries, 7.0), 1);
  EXPECT_EQ(bin_for_value(boundaries, NAN), 1);
  EXPECT_EQ(bin_for_value(boundaries, INFINITY), 1);
  EXPECT_EQ(bin_for_value({}, 3.0), 0);
  // A NaN bound makes the list unsearchable; the in-order rule still holds.
  const std::vector<data::NumericBinBoundary> with_nan{{0, 1.0}, {3, 4.0}, {5, NAN}};
  // 3.0 first meets the bound 4.0, giving bin 3. 9.0 exceeds 4.0 and every comparison with NaN is
  // false, so it reaches the last entry, bin 5.
  EXPECT_EQ(bin_for_value(with_nan, 3.0), 3);
  EXPECT_EQ(bin_for_value(with_nan, 9.0), 5);
  EXPECT_EQ(bin_for_value(with_nan, NAN), 5);
}

TEST(InferenceTable, RowsBecomeBinnedColumns) {
  // Row-major input: row 0 is (1, 2.5, 0) and row 1 is (0, 9, 1). The final 3 is the feature count
  // the model expects.
  auto table = InferenceTable::from_rows({{1, 2.5, 0}, {0, 9, 1}}, kMixed, 3);
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(table->n_rows(), 2U);
  EXPECT_EQ(table->n_features(), 3U);
  EXPECT_EQ(table->binned_feature_count(), 3U);
  EXPECT_EQ(table->canaries(), 0U);
  EXPECT_EQ(table->numeric_bin_cap(), 128U);
  // Accessors take the feature first and the row second. Feature 1 of row 0 is 2.5, which lands in
  // bin 1.
  EXPECT_EQ(table->binned_value(1, 0), 1);
  EXPECT_EQ(table->feature_value(1, 1), 9.0);
  EXPECT_EQ(table->binned_boolean_value(0, 0), std::optional<bool>(true));
  // Feature 1 is numeric, so it has no boolean reading.
  EXPECT_EQ(table->binned_boolean_value(1, 0), std::nullopt);
  EXPECT_EQ(table->feature_value(2, 1), 1.0);
  EXPECT_EQ(table->target_value(1), 0.0);
  EXPECT_EQ(table->binned_column_kind(2), data::BinnedColumnKind::real(2));
  EXPECT_FALSE(table->is_canary_binned_feature(2));
  // Column views must agree with the per-cell accessor for every feature and row.
  for (std::uint64_t f = 0; f < 3; ++f) {
    const data::BinnedColumnView view = table->binned_column_view(f);
    for (std::uint64_t row = 0; row < 2; ++row) EXPECT_EQ(view.value(row), table->binned_value(f, row));
  }

  // An empty row list is accepted and gives a table with zero rows.
  auto empty = InferenceTable::from_rows({}, kMixed, 3);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->n_rows(), 0U);
}

TEST(InferenceTable, NegativeZeroInABinaryFeatureReadsAsFalse) {
  // from_columns takes one vector per feature, so column 0 is -0.0, 1.0, 0.0. -0.0 compares equal
  // to 0, so it is accepted.
  auto table = InferenceTable::from_columns({{-0.0, 1.0, 0.0}, {1, 1, 1}, {0, 0, 0}}, kMixed, 3);
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(table->binned_boolean_value(0, 0), std::optional<bool>(false));
  EXPECT_EQ(table->binned_boolean_value(0, 1), std::optional<bool>(true));
  // The stored value is +0.0, whose IEEE-754 bit pattern is all zeros, so the sign of -0.0 is not
  // kept.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(table->feature_value(0, 0)), 0U);
}

TEST(InferenceTable, MalformedInputIsReportedInOrder) {
  // Each malformed input is paired with the one message it must produce. In the sparse case {{10},
  // {}, {}}, a row index of 10 in a 10-row input is reported as 11 values.
  const std::vector<std::pair<std::expected<InferenceTable, PredictError>, std::string>> cases{
      {InferenceTable::from_rows({{0, 1, 0}, {0, 1, 0}, {0, 1}}, kMixed, 3),
       "Ragged inference row at index 2: expected 3 columns, found 2."},
      {InferenceTable::from_columns({{0}, {1}}, kMixed, 3),
       "Inference input has 2 features, but the model expects 3."},
      {InferenceTable::from_columns({{0, 0, 0, 0.5}, {1, 1, 1, 1}, {0, 0, 0, 0}}, kMixed, 3),
       "Feature 0 at row 3 must be binary for inference, found 0.5."},
      {InferenceTable::from_columns({{NAN}, {1}, {0}}, kMixed, 3),
       "Feature 0 at row 0 must be binary for inference, found NaN."},
      {InferenceTable::from_columns({{0, 1}, {1, 2}, {0}}, kMixed, 3),
       "Feature 'f2' has 1 values, expected 2."},
      {InferenceTable::from_named_columns({{"f0", {0}}, {"f1", {1}}}, kMixed, 3),
       "Missing required feature 'f2'."},
      {InferenceTable::from_named_columns({{"f0", {0}}, {"f1", {1}}, {"f2", {0}}, {"x", {1}}},
                                          kMixed, 3),
       "Unexpected feature 'x'."},
      {InferenceTable::from_named_columns(
           {{"f0", {0, 0, 0, 0}}, {"f1", {1, 1, 1, 1}}, {"f2", {0, 0, 0}}}, kMixed, 3),
       "Feature 'f2' has 3 values, expected 4."},
      {InferenceTable::from_sparse_binary_columns(10, 3, {{}, {1}, {}}, kMixed),
       "Feature 1 at row 0 must be binary for inference, found 1."},
      {InferenceTable::from_sparse_binary_columns(10, 3, {{10}, {}, {}}, kMixed),
       "Feature 'f0' has 11 values, expected 10."},
      {InferenceTable::from_sparse_binary_columns(10, 2, {{}, {}}, kMixed),
       "Inference input has 2 features, but the model expects 3."},
      {InferenceTable::from_row_major_matrix_columns({{1}, {2}}, 1, kMixed, 3),
       "Ragged inference row at index 0: expected 3 columns, found 2."},
  };
  // error_text also fails the test if any of these inputs was accepted.
  for (const auto& [result, text] : cases) EXPECT_EQ(error_text(result), text);
}

TEST(InferenceTable, NamedColumnsAcceptModelNamesInAnyFormTheParserTakes) {
  // Extra names that parse as model features pass the name check; the columns used are f0..fn.
  auto table = InferenceTable::from_named_columns(
      {{"f0", {1}}, {"f1", {3}}, {"f2", {0}}, {"f+1", {7}}}, kMixed, 3);
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(table->feature_value(1, 0), 3.0);
  // Arguments are the row count, the feature count, and per feature the row indices that are 1, in
  // any order: {2, 0} sets rows 0 and 2.
  auto sparse = InferenceTable::from_sparse_binary_columns(
      3, 1, {{2, 0}}, Preprocessing{FeaturePreprocessing::binary()});
  ASSERT_TRUE(sparse.has_value());
  EXPECT_EQ(sparse->binned_value(0, 0), 1);
  EXPECT_EQ(sparse->binned_value(0, 1), 0);
  EXPECT_EQ(sparse->binned_value(0, 2), 1);
}

TEST(InferenceTable, ErrorsHaveADebugFormWithFieldNames) {
  // debug_string names each field in order, while to_string gives the user-facing sentence.
  EXPECT_EQ((PredictError{PredictError::RaggedRows{2, 3, 2}}.debug_string()),
            "RaggedRows { row: 2, expected: 3, actual: 2 }");
  EXPECT_EQ((PredictError{PredictError::InvalidBinaryValue{0, 3, 0.5}}.debug_string()),
            "InvalidBinaryValue { feature_index: 0, row_index: 3, value: 0.5 }");
  EXPECT_EQ(PredictError{PredictError::ProbabilityPredictionRequiresClassification{}}.to_string(),
            "predict_proba is only available for classification models.");
}

}  // namespace
}  // namespace arborvane::core

namespace arborvane::core {
namespace {

// Whole columns are binned in blocks; every value must land where the one-value rule says.
TEST(InferenceTable, ColumnBinningMatchesTheOneValueRule) {
  // This builds 100 boundaries with bin indices 0, 2, …, 198 and bounds rising from -20.0 in steps
  // of 1.5 to 128.5.
  std::vector<data::NumericBinBoundary> boundaries;
  for (std::uint16_t b = 0; b < 100; ++b) boundaries.push_back({std::uint16_t(b * 2), b * 1.5 - 20.0});
  const Preprocessing preprocessing{FeaturePreprocessing::numeric(boundaries)};
  std::vector<double> values;
  // i * 7919 % 400 lies in 0..399, so values run from -60.0 to 139.5 in steps of 0.5. That puts
  // values below the first bound, between bounds and above the last one.
  for (int i = 0; i < 1000; ++i) values.push_back((i * 7919 % 400) * 0.5 - 60.0);
  // NaN, both infinities and negative zero are placed in the middle of the column, among ordinary
  // values.
  values[17] = NAN;
  values[18] = INFINITY;
  values[19] = -INFINITY;
  values[20] = -0.0;
  auto table = InferenceTable::from_columns({values}, preprocessing, 1);
  ASSERT_TRUE(table.has_value());
  for (std::size_t row = 0; row < values.size(); ++row) {
    // ASSERT stops at the first mismatching row, and the streamed row index names it.
    ASSERT_EQ(table->binned_value(0, row), bin_for_value(boundaries, values[row])) << row;
  }
}

}  // namespace
}  // namespace arborvane::core
