/*
 * Checks that OptimizedModel, a trained Model paired with its lowered OptimizedRuntime and an
 * InferenceExecutor, returns exactly what the reference walks and the trained model return. This
 * holds for each case from model_cases, each input form (table, raw matrix, row lists, column
 * lists, named columns), several thread counts, and row counts around the 256-row pool and
 * 4096-row chunk boundaries. The reference walks use the row path for fewer than two rows and for
 * multiway trees, and the column-major kernels otherwise. Further tests pin input error messages,
 * sparse binary input, non-prediction calls answered from the model copy, thread-count resolution
 * and fill_chunks splitting.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include "core/lib/inference_table.hpp"
#include "core/runtime/kernels.hpp"
#include "core/runtime/optimized_model.hpp"
#include "platform/cores.hpp"
#include "platform/str_cat.hpp"
#include "tests/cpp/runtime/runtime_test_support.hpp"

namespace arborvane::core {
namespace {

using testing::columns_of;
using testing::inference_rows;
using testing::ModelCase;
using testing::same_bits;

// Builds the optimized model with a fixed thread count; a failed executor creation is recorded as
// a test failure.
OptimizedModel optimized_with_threads(const Model& model, std::uint64_t threads) {
  auto executor = InferenceExecutor::create(threads);
  EXPECT_TRUE(executor.has_value());
  return OptimizedModel(model, OptimizedRuntime::from_model(model), std::move(*executor));
}

// The two boosted kinds carry the kept differences, so the tests loosen some comparisons for them.
bool is_boosted(const OptimizedRuntime& runtime) {
  return std::holds_alternative<optimized::BoostedRegressor>(runtime.variant) ||
         std::holds_alternative<optimized::BoostedBinaryClassifier>(runtime.variant);
}

// A lowered StandardClassifier holds multiway nodes, and a forest counts if any member tree does,
// found by recursion; such models report no fast form.
bool has_multiway_tree(const OptimizedRuntime& runtime) {
  if (std::holds_alternative<optimized::StandardClassifier>(runtime.variant)) return true;
  if (const auto* forest = std::get_if<optimized::ForestClassifier>(&runtime.variant)) {
    return std::any_of(forest->trees.begin(), forest->trees.end(), has_multiway_tree);
  }
  return false;
}

// Bins the rows with the model's own preprocessing; a failed table is recorded as a test failure.
InferenceTable table_of(const Model& model, const std::vector<std::vector<double>>& rows) {
  auto table = InferenceTable::from_rows(rows, model.feature_preprocessing(), model.n_features());
  EXPECT_TRUE(table.has_value());
  return std::move(*table);
}

// The walks exactly as defined: the row path for one row (and for multiway trees), the
// column-major kernels otherwise.
std::vector<double> reference_values(const OptimizedRuntime& runtime, const InferenceTable& table,
                                     std::uint64_t n_features) {
  const bool rows_only = std::holds_alternative<optimized::StandardClassifier>(runtime.variant);
  // Zero or one row also takes the row path, so zero rows give an empty list.
  if (table.n_rows() < 2 || rows_only) {
    std::vector<double> out;
    for (std::uint64_t r = 0; r < table.n_rows(); ++r) {
      out.push_back(predict_table_row(runtime, table, r));
    }
    return out;
  }
  // A single-thread executor keeps the reference off the pool.
  const auto executor = InferenceExecutor::create(1);
  return predict_column_major_matrix(runtime, column_major_matrix(table, n_features), *executor);
}

std::vector<double> reference_probabilities(const OptimizedRuntime& runtime,
                                            const InferenceTable& table,
                                            std::uint64_t n_features) {
  const bool rows_only = std::holds_alternative<optimized::StandardClassifier>(runtime.variant);
  if (table.n_rows() < 2 || rows_only) {
    std::vector<double> out;
    for (std::uint64_t r = 0; r < table.n_rows(); ++r) {
      // Each row's class probabilities are appended in turn, giving a row-major list.
      const auto row = predict_proba_table_row(runtime, table, r);
      EXPECT_TRUE(row.has_value());
      out.insert(out.end(), row->begin(), row->end());
    }
    return out;
  }
  const auto executor = InferenceExecutor::create(1);
  const auto rows =
      predict_proba_column_major_matrix(runtime, column_major_matrix(table, n_features), *executor);
  EXPECT_TRUE(rows.has_value());
  return rows->values;
}

// A non-owning row-major view whose strides are in bytes: 8 per column and 8 times the width per
// row, e.g. 32 for four features; values must outlive the returned matrix.
RawMatrix row_major_view(const std::vector<double>& values, std::uint64_t n_rows,
                         std::uint64_t n_columns) {
  RawMatrix matrix;
  matrix.data = reinterpret_cast<const char*>(values.data());
  matrix.n_rows = n_rows;
  matrix.n_columns = n_columns;
  matrix.row_stride = static_cast<std::ptrdiff_t>(n_columns * sizeof(double));
  matrix.column_stride = sizeof(double);
  return matrix;
}

// Concatenates rows in order, the layout that row_major_view expects.
std::vector<double> flatten(const std::vector<std::vector<double>>& rows) {
  std::vector<double> flat;
  for (const auto& row : rows) flat.insert(flat.end(), row.begin(), row.end());
  return flat;
}

// Parameterized over model_cases, with one instance per trained model kind.
class EveryModelKind : public ::testing::TestWithParam<ModelCase> {};

// Every input form, thread count and size around the parallel and chunk boundaries gives the
// reference walks' results bit for bit.
TEST_P(EveryModelKind, FastPathsEqualTheReferenceWalks) {
  const Model model = testing::train_case(GetParam());
  const OptimizedRuntime runtime = OptimizedRuntime::from_model(model);
  // Multiway models must report no fast form at every thread count.
  const bool multiway = has_multiway_tree(runtime);
  for (const std::uint64_t threads : {1, 2, 8}) {
    const OptimizedModel optimized = optimized_with_threads(model, threads);
    EXPECT_EQ(optimized.has_fast_form(), !multiway);
    // 255 and 256 sit on either side of the pool threshold seen in the executor test, and 4096 and
    // 4097 on either side of a row chunk.
    for (const std::uint64_t n : {1, 2, 255, 256, 4096, 4097}) {
      SCOPED_TRACE(::testing::Message() << threads << " threads, " << n << " rows");
      // The seed follows n, so each size gets different rows.
      const auto rows = inference_rows(n, 100 + n);
      const InferenceTable table = table_of(model, rows);
      const std::vector<double> flat = flatten(rows);
      // kFeatures is 4, the width of every generated row.
      const RawMatrix raw = row_major_view(flat, n, testing::kFeatures);
      const std::vector<double> values = reference_values(runtime, table, model.n_features());

      EXPECT_TRUE(same_bits(optimized.predict_table(table), values));
      EXPECT_TRUE(same_bits(*optimized.predict_raw_matrix(raw), values));
      EXPECT_TRUE(same_bits(*optimized.predict_rows(rows), values));
      EXPECT_TRUE(same_bits(*optimized.predict_matrix_columns(columns_of(rows), n), values));
      // Regressors have no probabilities to compare.
      if (!runtime.is_classifier()) continue;
      const std::vector<double> probabilities =
          reference_probabilities(runtime, table, model.n_features());
      EXPECT_TRUE(same_bits(optimized.predict_proba_table(table)->values, probabilities));
      EXPECT_TRUE(same_bits(optimized.predict_proba_raw_matrix(raw)->values, probabilities));
      EXPECT_TRUE(same_bits(optimized.predict_proba_rows(rows)->values, probabilities));
    }
  }
}

// The optimized model answers as the trained one, but for the two kept differences of boosted
// ensembles: single rows add their terms in another order, and a probability tie at 0.5
// names the lower label.
TEST_P(EveryModelKind, PredictsAsTheTrainedModel) {
  const Model model = testing::train_case(GetParam());
  const OptimizedRuntime runtime = OptimizedRuntime::from_model(model);
  const bool boosted = is_boosted(runtime);
  for (const std::uint64_t threads : {1, 2, 8}) {
    const OptimizedModel optimized = optimized_with_threads(model, threads);
    // Zero rows are included, so every path must also return an empty answer that matches.
    for (const std::uint64_t n : {0, 1, 3, 255, 256, 4097}) {
      SCOPED_TRACE(::testing::Message() << threads << " threads, " << n << " rows");
      const auto rows = inference_rows(n, 7 * n + 1);
      const std::vector<double> expected = *model.predict_rows(rows);
      const std::vector<double> actual = *optimized.predict_rows(rows);
      // Boosted regression on one row may differ in the last bits because of summation order, so a
      // relative tolerance of 1e-12 applies; for boosted classification on one row the labels are
      // not compared at all.
      if (boosted && n == 1 && !runtime.is_classifier()) {
        EXPECT_NEAR(actual[0], expected[0], 1e-12 * (1.0 + std::abs(expected[0])));
      } else if (!boosted || n != 1) {
        EXPECT_TRUE(same_bits(actual, expected));
      }
      std::map<std::string, std::vector<double>> named;
      const auto columns = columns_of(rows);
      // Columns are named f0 to f3 by position.
      for (std::size_t f = 0; f < columns.size(); ++f) named[platform::str_cat("f", f)] = columns[f];
      if (!boosted || n != 1) {
        EXPECT_TRUE(same_bits(*optimized.predict_named_columns(named), expected));
      }
      if (!runtime.is_classifier()) {
        // Regressors refuse probabilities with a fixed message.
        EXPECT_EQ(optimized.predict_proba_rows(rows).error().to_string(),
                  "predict_proba is only available for classification models.");
        continue;
      }
      const ProbabilityRows want = *model.predict_proba_rows(rows);
      const ProbabilityRows got = *optimized.predict_proba_rows(rows);
      EXPECT_EQ(got.n_classes, want.n_classes);
      EXPECT_EQ(got.n_rows, want.n_rows);
      // For a boosted single row, only the second class's probability is compared, within 1e-12.
      if (boosted && n == 1) {
        EXPECT_NEAR(got.values[1], want.values[1], 1e-12);
      } else {
        EXPECT_TRUE(same_bits(got.values, want.values));
      }
    }
  }
}

// A training table is evaluated on its own bins, as the trained model does.
TEST_P(EveryModelKind, EvaluatesATableOnItsOwnBins) {
  const ModelCase c = GetParam();
  const Model model = testing::train_case(c);
  // 300 fresh rows from seed 99 are binned with the case's own bin setting, so the table carries
  // bins of its own.
  const auto sample = testing::training_sample(c.task, c.classes, 300, 99);
  const auto table = data::Table::with_options(sample.rows, sample.targets, 1, c.bins);
  ASSERT_TRUE(table.has_value());
  const OptimizedModel optimized = optimized_with_threads(model, 2);
  EXPECT_TRUE(same_bits(optimized.predict_table(*table), model.predict_table(*table)));
}

// The column-major kernels (row lists partitioned per 4096-row chunk, oblivious batches of
// eight in 256-row chunks, on the pool or not) give every row what the row walk gives it.
TEST_P(EveryModelKind, ChunkKernelsEqualTheRowWalk) {
  const Model model = testing::train_case(GetParam());
  const OptimizedRuntime runtime = OptimizedRuntime::from_model(model);
  // Multiway single trees are skipped, as reference_values routes them to the row walk.
  if (std::holds_alternative<optimized::StandardClassifier>(runtime.variant)) return;
  for (const std::uint64_t threads : {1, 8}) {
    const auto executor = InferenceExecutor::create(threads);
    for (const std::uint64_t n : {2, 255, 256, 257, 4096, 4097}) {
      // The seed combines n and the thread count, so the two thread counts see different rows.
      const InferenceTable table = table_of(model, inference_rows(n, n + threads));
      const ColumnMajorBinnedMatrix matrix = column_major_matrix(table, model.n_features());
      const std::vector<double> values = predict_column_major_matrix(runtime, matrix, *executor);
      std::vector<double> walked;
      for (std::uint64_t r = 0; r < n; ++r) {
        walked.push_back(predict_binned_row_from_columns(runtime, matrix, r));
      }
      if (is_boosted(runtime)) {
        // The row walk adds boosted terms in the row path's order.
        for (std::uint64_t r = 0; r < n; ++r) {
          // The tolerance is 1e-12 scaled by 1 plus the magnitude.
          EXPECT_NEAR(values[r], walked[r], 1e-12 * (1.0 + std::abs(walked[r])));
        }
      } else {
        EXPECT_TRUE(same_bits(values, walked)) << threads << " threads, " << n << " rows";
      }
    }
  }
}

// Each instance is named by the case's name field through case_name.
INSTANTIATE_TEST_SUITE_P(Runtime, EveryModelKind, ::testing::ValuesIn(testing::model_cases()),
                         testing::case_name);

TEST(OptimizedModel, ReportsInputErrorsAsTheTrainedModelBeforeAnyWork) {
  // Case 0 is the CART regression tree over four features, of which feature 2 is binary.
  const Model model = testing::train_case(testing::model_cases()[0]);
  const OptimizedModel optimized = optimized_with_threads(model, 2);
  // Failing inputs: a ragged second row, a short lone row, 0.5 and -1.0 in the binary feature, and
  // NaN in the binary feature of the third row.
  const std::vector<std::vector<std::vector<double>>> bad_rows = {
      {{1, 2, 0, 1}, {1, 2, 0}},
      {{1, 2, 0}},
      {{1, 2, 0.5, 1}},
      {{1, 2, -1.0, 1}},
      {{1, 2, 0, 1}, {1, 2, 0, 1}, {1, 2, NAN, 1}},
  };
  for (const auto& rows : bad_rows) {
    // The trained model's message is the expected text for every entry point.
    const std::string expected = model.predict_rows(rows).error().to_string();
    EXPECT_EQ(optimized.predict_rows(rows).error().to_string(), expected);
    EXPECT_EQ(optimized.predict_proba_rows(rows).error().to_string(), expected);
    // Only rectangular inputs can be given as columns or as a raw matrix.
    if (rows.front().size() == rows.back().size()) {
      const auto columns = columns_of(rows);
      EXPECT_EQ(optimized.predict_matrix_columns(columns, rows.size()).error().to_string(),
                expected);
      const std::vector<double> flat = flatten(rows);
      EXPECT_EQ(optimized.predict_raw_matrix(row_major_view(flat, rows.size(), rows.front().size()))
                    .error()
                    .to_string(),
                expected);
    }
  }
  // A raw matrix of the wrong width reads as a ragged first row.
  const std::vector<double> three{1, 2, 0};
  EXPECT_EQ(optimized.predict_raw_matrix(row_major_view(three, 1, 3)).error().to_string(),
            "Ragged inference row at index 0: expected 4 columns, found 3.");
  // Zero rows return an empty result rather than a width error.
  EXPECT_TRUE(optimized.predict_raw_matrix(row_major_view(three, 0, 3))->empty());
  // A named-column input that lacks features fails with the trained model's message.
  EXPECT_EQ(optimized.predict_named_columns({{"f0", {1}}}).error().to_string(),
            model.predict_named_columns({{"f0", {1}}}).error().to_string());
  // Sparse binary input on this model, whose feature 0 is continuous in training, fails naming
  // feature 0 at row 0.
  EXPECT_EQ(optimized.predict_sparse_binary_columns(2, 4, {{}, {1}}).error().to_string(),
            "Feature 0 at row 0 must be binary for inference, found 1.");
}

TEST(OptimizedModel, SparseBinaryInputOnABinaryModel) {
  std::vector<std::vector<double>> rows;
  std::vector<double> targets;
  for (int r = 0; r < 64; ++r) {
    // 64 rows cycle through all eight combinations of three binary features; the targets depend on
    // features 0 and 2 only.
    rows.push_back({double(r % 2), double((r / 2) % 2), double((r / 4) % 2)});
    targets.push_back(double(r % 2) * 3 + double((r / 4) % 2));
  }
  auto table = data::Table::with_options(rows, targets, 0, data::NumericBins::automatic());
  ASSERT_TRUE(table.has_value());
  // A single tree and a boosted ensemble, each trained on one core with a tree count of five.
  for (const TrainAlgorithm algorithm : {TrainAlgorithm::Dt, TrainAlgorithm::Gbm}) {
    TrainConfig config;
    config.algorithm = algorithm;
    config.physical_cores = 1;
    config.n_trees = 5;
    const Model model = *train(*table, config);
    const OptimizedModel optimized = optimized_with_threads(model, 2);
    // The same sparse columns go to both models, and only their agreement is checked.
    const std::vector<std::vector<std::uint64_t>> columns = {{0, 2}, {1}, {0, 1, 2}};
    EXPECT_TRUE(same_bits(*optimized.predict_sparse_binary_columns(3, 3, columns),
                          *model.predict_sparse_binary_columns(3, 3, columns)));
  }
}

TEST(OptimizedModel, EverythingButPredictionComesFromTheModelCopy) {
  // Case 9 is the CART random forest classifier, so the metadata reports rf.
  const Model model = testing::train_case(testing::model_cases()[9]);
  auto optimized = optimize_inference(model, 1);
  ASSERT_TRUE(optimized.has_value());
  // Equality with the source model, its serializations, counts and labels shows these answers come
  // from the held copy.
  EXPECT_EQ(optimized->model(), model);
  EXPECT_EQ(optimized->to_ir_json(), model.to_ir_json());
  EXPECT_EQ(optimized->serialize_pretty(), model.serialize_pretty());
  EXPECT_EQ(optimized->tree_count(), model.tree_count());
  EXPECT_EQ(optimized->class_labels(), model.class_labels());
  EXPECT_EQ(optimized->training_metadata().algorithm, "rf");
}

TEST(OptimizeInference, ResolvesTheThreadCount) {
  const Model model = testing::train_case(testing::model_cases()[0]);
  // available is never below 1, even if the core count reads as 0.
  const std::uint64_t available = std::max<std::size_t>(1, platform::physical_core_count());
  // Zero cores is an error that names the available count.
  EXPECT_EQ(optimize_inference(model, 0).error().to_string(),
            platform::str_cat(
                "Requested 0 physical cores, but the available physical core count is ",
                available, "."));
  EXPECT_EQ(optimize_inference(model, 1)->executor().threads(), 1U);
  EXPECT_EQ(optimize_inference(model, 1)->executor().pool(), nullptr);
  // Requests above the available count are clamped to it, and no request means all of them.
  EXPECT_EQ(optimize_inference(model, 1000)->executor().threads(), available);
  EXPECT_EQ(optimize_inference(model, std::nullopt)->executor().threads(), available);
  // The pool build error puts its reason after a fixed prefix.
  EXPECT_EQ(OptimizeError{OptimizeError::ThreadPoolBuildFailed{"no threads"}}.to_string(),
            "Failed to build inference thread pool: no threads.");
}

TEST(InferenceExecutor, ChunksRunOnThePoolFrom256Entries) {
  const auto one = InferenceExecutor::create(1);
  EXPECT_EQ(one->pool(), nullptr);
  const auto eight = InferenceExecutor::create(8);
  ASSERT_NE(eight->pool(), nullptr);
  EXPECT_EQ(eight->pool()->thread_count(), 8U);
  // The sizes straddle the 256-entry chunk size and the pool threshold.
  for (const std::size_t n : {255, 256, 257, 4097}) {
    std::vector<double> out(n, -1.0);
    // Chunks may run concurrently on the pool, so the log and flag are guarded by a mutex.
    std::mutex mutex;
    std::vector<std::pair<std::uint64_t, std::size_t>> chunks;
    bool on_caller = true;
    const auto caller = std::this_thread::get_id();
    eight->fill_chunks(out, 256, [&](std::uint64_t first, std::span<double> chunk) {
      std::lock_guard lock(mutex);
      chunks.emplace_back(first, chunk.size());
      on_caller = on_caller && std::this_thread::get_id() == caller;
      for (std::size_t j = 0; j < chunk.size(); ++j) chunk[j] = double(first + j);
    });
    // Completion order on the pool is unspecified, so sorting by first index restores the
    // sequence.
    std::sort(chunks.begin(), chunks.end());
    // Ceiling division: 4097 entries give 17 chunks, the last holding 1 entry, and 256 gives one
    // full chunk.
    EXPECT_EQ(chunks.size(), (n + 255) / 256);
    EXPECT_EQ(chunks.back().second, n % 256 == 0 ? 256 : n % 256);
    // Below 256 entries every chunk runs on the calling thread; from 256 on, at least one runs
    // elsewhere.
    EXPECT_EQ(on_caller, n < 256) << n;
    // Each entry must hold its own index, showing that every chunk's first offset and span line up
    // with the output.
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(out[i], double(i));
  }
}

}  // namespace
}  // namespace arborvane::core
