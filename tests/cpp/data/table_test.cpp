/*
 * Tests Table construction from rows, from feature columns, from lists of sparse binary positions,
 * or from a column reader called in batches. The table is expected to be Sparse only when every
 * value is +0.0 or 1.0 and Dense otherwise. Canary columns are placed after the real ones as
 * seeded shuffles of their sources. Further tests cover error texts, dropping raw values, a thread
 * bound that must not change contents, column views agreeing with per-value reads, and
 * preprocessing that equals its recomputation.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <mutex>
#include <random>
#include <set>
#include <span>
#include <thread>
#include <vector>

#include "data/canary.hpp"
#include "data/table.hpp"
#include "platform/check.hpp"
#include "platform/rng.hpp"

namespace arborvane::data {
namespace {

using Rows = std::vector<std::vector<double>>;

// Gives one zero target per row plus the requested canary copies and bin setting; a construction
// error is recorded as a test failure.
Table build(Rows rows, std::uint64_t canaries = 0, NumericBins bins = NumericBins::automatic()) {
  std::vector<double> targets(rows.size(), 0.0);
  auto table = Table::with_options(std::move(rows), std::move(targets), canaries, bins);
  EXPECT_TRUE(table.has_value());
  return std::move(*table);
}

TEST(Table, ZerosAndOnesEverywhereMakeASparseTable) {
  // Column 0 is 0, 1, 1, so its sparse positions are the rows holding 1: rows 1 and 2.
  const Table sparse = build({{0, 1}, {1, 0}, {1, 1}});
  EXPECT_EQ(sparse.kind(), Table::Kind::Sparse);
  EXPECT_EQ(sparse.sparse_binned_columns()[0].positions, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_TRUE(sparse.is_binary_feature(0));
  EXPECT_EQ(sparse.feature_value(0, 0), 0.0);
  EXPECT_EQ(sparse.feature_value(1, 0), 1.0);

  // A single 0.5 makes the whole table Dense, yet column 0 still holds only zeros and ones and
  // stays binary.
  const Table dense = build({{0, 1}, {1, 0.5}, {1, 1}});
  EXPECT_EQ(dense.kind(), Table::Kind::Dense);
  EXPECT_TRUE(dense.is_binary_feature(0));
  EXPECT_FALSE(dense.is_binary_feature(1));
  EXPECT_TRUE(dense.is_binary_binned_feature(0));
  EXPECT_FALSE(dense.is_binary_binned_feature(1));
  EXPECT_EQ(dense.feature_value(1, 1), 0.5);
  // A boolean reading exists only for binary features, so numeric column 1 yields nullopt.
  EXPECT_EQ(dense.binned_boolean_value(0, 1), std::optional<bool>(true));
  EXPECT_EQ(dense.binned_boolean_value(1, 1), std::nullopt);

  // -0.0 is not +0.0, so that one value makes the table Dense.
  EXPECT_EQ(build({{-0.0}, {1.0}}).kind(), Table::Kind::Dense);
  EXPECT_EQ(build({{0.0}, {1.0}}).kind(), Table::Kind::Sparse);

  // With no rows there is no non-binary value, so the empty table is Sparse with no features.
  const Table empty = build({});
  EXPECT_EQ(empty.kind(), Table::Kind::Sparse);
  EXPECT_EQ(empty.n_rows(), 0U);
  EXPECT_EQ(empty.n_features(), 0U);
}

TEST(Table, ConstructionErrorsCarryTheirTexts) {
  struct Case {
    std::expected<Table, DenseTableError> result;
    std::string text;
  };
  std::vector<Case> cases;
  cases.push_back({Table::with_options({{1}, {2}, {3}}, {1, 2}, 0, NumericBins::automatic()),
                   "Mismatched lengths: X has 3 rows while y has 2 values."});
  cases.push_back({Table::with_options({{1, 2}, {3, 4}, {5, 6, 7}}, {1, 2, 3}, 0,
                                       NumericBins::automatic()),
                   "Ragged row at index 2: expected 2 columns, found 3."});
  // The first argument is the row count and the second the feature count. Column 4 lists position
  // 5 in a 5-row table, and this is reported as a non-binary value.
  cases.push_back({SparseTable::from_sparse_binary_columns_with_options(
                       5, 5, {{}, {}, {}, {}, {1, 5}}, {0, 0, 0, 0, 0}, 0, NumericBins::automatic()),
                   "SparseTable requires binary features, but column 4 contains non-binary values."});
  cases.push_back({SparseTable::from_sparse_binary_columns_with_options(
                       2, 3, {{0}, {1}}, {0, 0}, 0, NumericBins::automatic()),
                   "Ragged row at index 2: expected 3 columns, found 2."});
  cases.push_back({SparseTable::from_sparse_binary_columns_with_options(
                       2, 1, {{0}}, {0}, 0, NumericBins::automatic()),
                   "Mismatched lengths: X has 2 rows while y has 1 values."});
  cases.push_back({Table::from_feature_columns_with_options({{1, 2}}, 2, {0}, 0,
                                                            NumericBins::automatic()),
                   "Mismatched lengths: X has 2 rows while y has 1 values."});
  for (const Case& c : cases) {
    ASSERT_FALSE(c.result.has_value()) << c.text;
    EXPECT_EQ(c.result.error().to_string(), c.text);
  }
  // The message quotes both the requested bin count and the upper limit of 128.
  EXPECT_EQ((DenseTableError{DenseTableError::InvalidBins{129, 128}}.to_string()),
            "Invalid bins value 129. Expected 'auto' or an integer between 1 and 128.");
}

TEST(Table, SparseColumnsAreSortedAndDeduplicated) {
  // Six rows, two features and one canary copy. The unsorted, repeated positions {4, 1, 4, 0} must
  // come out as {0, 1, 4}.
  auto table = SparseTable::from_sparse_binary_columns_with_options(
      6, 2, {{4, 1, 4, 0}, {}}, std::vector<double>(6, 0.0), 1, NumericBins::automatic());
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(table->sparse_binned_columns()[0].positions, (std::vector<std::uint64_t>{0, 1, 4}));
  EXPECT_EQ(table->binned_value(0, 4), 1);
  EXPECT_EQ(table->binned_value(0, 3), 0);
  // A canary lists as many rows as its source.
  EXPECT_EQ(table->sparse_binned_columns()[2].positions.size(), 3U);
  EXPECT_TRUE(table->sparse_binned_columns()[3].positions.empty());
}

TEST(Table, BinnedFeatureLayoutPutsCanariesCopyByCopy) {
  const Table table = build({{1, 2, 3}, {4, 5, 6}, {7, 8, 9.5}, {0, 1, 0}}, 2);
  // Three features with two canary copies give 3 × (1 + 2) = 9 binned columns. Index 7 is 3 + 1 ×
  // 3 + 1, which is copy 1 of feature 1.
  EXPECT_EQ(table.binned_feature_count(), 9U);
  EXPECT_EQ(table.canaries(), 2U);
  EXPECT_EQ(table.binned_column_kind(7), BinnedColumnKind::canary(1, 1));
  EXPECT_EQ(table.binned_column_kind(2), BinnedColumnKind::real(2));
  for (std::uint64_t i = 0; i < 9; ++i) EXPECT_EQ(table.is_canary_binned_feature(i), i >= 3) << i;
  // Automatic binning reports a cap of 128, and a fixed request reports its own count.
  EXPECT_EQ(table.numeric_bin_cap(), 128U);
  EXPECT_EQ(build({{1}, {2}}, 0, NumericBins::fixed(16)).numeric_bin_cap(), 16U);
  // Indices past the end throw InternalError: binned column 9 of 9, row 4 of 4 (feature_value
  // takes the feature first, then the row), and feature 3 of 3.
  EXPECT_THROW(table.binned_value(9, 0), InternalError);
  EXPECT_THROW(table.feature_value(0, 4), InternalError);
  EXPECT_THROW(table.is_binary_feature(3), InternalError);
}

TEST(Table, CanariesAreSeededShufflesOfTheirSourceColumn) {
  Rows rows;
  for (int r = 0; r < 50; ++r) rows.push_back({r % 2 == 0 ? 1.0 : 0.0, r * 0.5, double(r % 7)});
  const Table first = build(rows, 2);
  // Building twice from the same rows must give identical canaries, because their shuffles are
  // seeded and not random per run.
  const Table second = build(rows, 2);
  EXPECT_EQ(first.dense_binned_columns(), second.dense_binned_columns());

  const std::uint64_t n = 50;
  // The seed mixes the feature index, the copy index shifted 32 bits, a fixed constant and the row
  // count shifted 16 bits.
  EXPECT_EQ(canary_seed(2, 1, n), 2ULL ^ (1ULL << 32) ^ 0xA11CE5EEDULL ^ (n << 16));
  // Position 3 + 1*3 + 2 = 8 is copy 1 of feature 2: Fisher-Yates from the last position down.
  std::vector<std::uint8_t> expected = first.dense_binned_columns()[2].u8;
  platform::ChaCha12Rng rng(canary_seed(2, 1, n));
  // Swaps each position i, from the last down to 1, with a position drawn below i + 1 from the
  // seeded generator, shuffling the source column's 8-bit bins.
  for (std::size_t i = expected.size() - 1; i >= 1; --i) {
    std::swap(expected[i], expected[rng.uniform_below(i + 1)]);
  }
  EXPECT_EQ(first.dense_binned_columns()[8].u8, expected);

  // A boolean feature's canary is boolean with as many true values.
  const BinnedFeatureColumn& boolean_canary = first.dense_binned_columns()[3];
  ASSERT_EQ(boolean_canary.kind, BinnedFeatureColumn::Kind::Binary);
  EXPECT_EQ(boolean_canary.bits.count_ones(), first.dense_binned_columns()[0].bits.count_ones());
  EXPECT_NE(boolean_canary.bits, first.dense_binned_columns()[0].bits);
}

// The same data given as rows or as columns gives the same table.
TEST(Table, ColumnsAndRowsBuildTheSameTable) {
  const Rows rows{{1, 0, 3}, {2, 1, 3}, {0.5, 1, 3}};
  auto from_rows = Table::with_options(rows, {1, 2, 3}, 1, NumericBins::fixed(4));
  auto from_columns = Table::from_feature_columns_with_options(
      {{1, 2, 0.5}, {0, 1, 1}, {3, 3, 3}}, 3, {1, 2, 3}, 1, NumericBins::fixed(4));
  ASSERT_TRUE(from_rows && from_columns);
  EXPECT_EQ(from_rows->dense_binned_columns(), from_columns->dense_binned_columns());
  EXPECT_EQ(from_rows->feature_preprocessing(), from_columns->feature_preprocessing());
  EXPECT_EQ(from_rows->targets(), from_columns->targets());

  // With zero rows, even two empty columns yield a table with no features.
  auto no_rows = Table::from_feature_columns_with_options({{}, {}}, 0, {}, 2, NumericBins::automatic());
  ASSERT_TRUE(no_rows);
  EXPECT_EQ(no_rows->n_features(), 0U);
}

// A table built for one training call lets its numeric raw values go: everything training
// reads stays the same, binary raw values are still there, and reading a dropped value is an
// internal error rather than a wrong number.
TEST(Table, DroppingRawValuesKeepsWhatTrainingReads) {
  const Rows rows{{1, 0, 3}, {2, 1, -7}, {0.5, 1, 3}, {4, 0, 2}};
  auto kept = Table::with_options(rows, {1, 2, 3, 4}, 2, NumericBins::automatic());
  auto dropped = Table::with_options(rows, {1, 2, 3, 4}, 2, NumericBins::automatic(),
                                     {.raw = RawValues::Drop});
  ASSERT_TRUE(kept && dropped);
  EXPECT_TRUE(kept->keeps_raw_values());
  EXPECT_FALSE(dropped->keeps_raw_values());
  EXPECT_EQ(kept->dense_binned_columns(), dropped->dense_binned_columns());
  EXPECT_EQ(kept->feature_preprocessing(), dropped->feature_preprocessing());
  EXPECT_EQ(kept->binned_column_kinds(), dropped->binned_column_kinds());
  EXPECT_EQ(kept->targets(), dropped->targets());
  // Feature 1 holds only 0 and 1, so its raw values survive dropping. Feature 2 is numeric, so
  // reading it throws.
  EXPECT_EQ(dropped->feature_value(1, 1), 1.0);
  EXPECT_EQ(kept->feature_value(2, 1), -7.0);
  EXPECT_THROW(dropped->feature_value(2, 1), InternalError);
  EXPECT_THROW(dropped->dense_columns(), InternalError);
}

// Reading columns in batches builds the table the columns themselves build, dense or sparse,
// whatever the batch size.
TEST(Table, ColumnReaderBuildsTheSameTableAsTheColumns) {
  // The first input is Dense (0.5, 7 and -0.0), the second holds only zeros and ones so it is
  // Sparse, and the third is Dense because of 0.25.
  const std::vector<std::vector<std::vector<double>>> inputs{
      {{1, 2, 0.5, 7}, {0, 1, 1, 0}, {3, 3, 3, 3}, {-0.0, 1, 2, 2}, {1, 1, 0, 1}},
      {{0, 1, 1, 0}, {1, 1, 1, 1}, {0, 0, 0, 0}},
      {{1, 0, 0, 1}, {0.25, 1, 1, 0}}};
  for (const auto& columns : inputs) {
    const std::uint64_t n_rows = columns.front().size();
    auto expected = Table::from_feature_columns_with_options(
        columns, n_rows, {1, 2, 3, 4}, 2, NumericBins::fixed(3));
    ASSERT_TRUE(expected);
    // The reader fills each given span with the column at index first + i, so a batch covers
    // consecutive columns starting at first.
    auto read = [&](std::uint64_t first, std::span<const std::span<double>> out) {
      for (std::size_t i = 0; i < out.size(); ++i) {
        std::copy(columns[first + i].begin(), columns[first + i].end(), out[i].begin());
      }
    };
    for (const std::size_t batch : {std::size_t{1}, std::size_t{2}, columns.size()}) {
      for (const RawValues raw : {RawValues::Keep, RawValues::Drop}) {
        auto built = Table::from_column_reader(n_rows, columns.size(), read, {1, 2, 3, 4}, 2,
                                               NumericBins::fixed(3), {.raw = raw}, batch);
        ASSERT_TRUE(built);
        EXPECT_EQ(built->kind(), expected->kind());
        EXPECT_EQ(built->dense_binned_columns(), expected->dense_binned_columns());
        EXPECT_EQ(built->sparse_binned_columns(), expected->sparse_binned_columns());
        EXPECT_EQ(built->feature_preprocessing(), expected->feature_preprocessing());
        EXPECT_EQ(built->targets(), expected->targets());
        if (raw == RawValues::Keep && built->kind() == Table::Kind::Dense) {
          for (std::uint64_t f = 0; f < columns.size(); ++f) {
            for (std::uint64_t row = 0; row < n_rows; ++row) {
              // Compares bit patterns so that -0.0 read back as +0.0 would fail, which plain
              // double equality would miss.
              EXPECT_EQ(std::bit_cast<std::uint64_t>(built->feature_value(f, row)),
                        std::bit_cast<std::uint64_t>(columns[f][row]));
            }
          }
        }
      }
    }
  }
  // With zero rows the reader must never be called, and any call fails the test.
  auto never = [](std::uint64_t, std::span<const std::span<double>>) { FAIL(); };
  auto no_rows = Table::from_column_reader(0, 3, never, {}, 2, NumericBins::automatic(),
                                           {.raw = RawValues::Drop}, 4);
  ASSERT_TRUE(no_rows);
  EXPECT_EQ(no_rows->n_features(), 0U);
  // Three rows against two targets is rejected before any column is read.
  auto mismatched = Table::from_column_reader(3, 1, never, {1, 2}, 0, NumericBins::automatic(),
                                              {.raw = RawValues::Drop}, 4);
  ASSERT_FALSE(mismatched);
  EXPECT_EQ(mismatched.error().to_string(),
            "Mismatched lengths: X has 3 rows while y has 2 values.");
}

// A table large enough to be built on a pool: one thread reads every column on the calling
// thread, and the contents are the same whatever number of threads built them.
TEST(Table, ThreadBoundLimitsConstructionButNotContents) {
  constexpr std::uint64_t kRows = 40000;
  constexpr std::uint64_t kFeatures = 32;
  std::mt19937 rng(21);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::vector<std::vector<double>> columns(kFeatures, std::vector<double>(kRows));
  for (auto& column : columns) {
    for (double& value : column) value = normal(rng);
  }
  const std::vector<double> targets(kRows, 1.0);
  std::mutex mutex;
  std::set<std::thread::id> readers;
  // Records each calling thread's id under a mutex, because several workers may call the reader at
  // once.
  auto read = [&](std::uint64_t first, std::span<const std::span<double>> out) {
    {
      const std::lock_guard lock(mutex);
      readers.insert(std::this_thread::get_id());
    }
    for (std::size_t i = 0; i < out.size(); ++i) {
      std::copy(columns[first + i].begin(), columns[first + i].end(), out[i].begin());
    }
  };
  auto build = [&](std::size_t max_threads) {
    readers.clear();
    auto table = Table::from_column_reader(kRows, kFeatures, read, targets, 2,
                                           NumericBins::automatic(),
                                           {.raw = RawValues::Drop, .max_threads = max_threads}, 1);
    EXPECT_TRUE(table);
    return std::move(*table);
  };
  // A bound of one thread keeps all reading on the calling thread.
  const Table alone = build(1);
  EXPECT_EQ(readers, std::set<std::thread::id>{std::this_thread::get_id()});
  for (const std::size_t max_threads : {std::size_t{2}, std::size_t{0}}) {
    const Table built = build(max_threads);
    // The calling thread reads the first column (is the table sparse?) and then waits while
    // the workers bin.
    readers.erase(std::this_thread::get_id());
    // A bound of 0 is expected to allow at most one reader per feature; otherwise the bound itself
    // caps the readers.
    EXPECT_LE(readers.size(), max_threads == 0 ? kFeatures : max_threads);
    EXPECT_EQ(built.dense_binned_columns(), alone.dense_binned_columns());
    EXPECT_EQ(built.feature_preprocessing(), alone.feature_preprocessing());
    EXPECT_EQ(built.binned_column_kinds(), alone.binned_column_kinds());
  }
  auto rows_table = [&](std::size_t max_threads) {
    auto table = Table::from_feature_columns_with_options(
        columns, kRows, targets, 1, NumericBins::fixed(40), {.max_threads = max_threads});
    EXPECT_TRUE(table);
    return std::move(*table);
  };
  // One canary copy with fixed(40) must produce the same binned columns on one thread or two.
  EXPECT_EQ(rows_table(1).dense_binned_columns(), rows_table(2).dense_binned_columns());
}

// Hot loops read resolved columns; they must agree with the per-value operations everywhere.
TEST(Table, ColumnViewsAgreeWithPerValueReads) {
  Rows dense_rows;
  for (int r = 0; r < 300; ++r) {
    // Column 0 alternates 0 and 1, column 1 holds 300 distinct values 1.5·r, and column 2 cycles
    // through 13 values.
    dense_rows.push_back({double(r % 2), double(r) * 1.5, double((r * 7) % 13)});
  }
  Rows sparse_rows;
  for (int r = 0; r < 40; ++r) sparse_rows.push_back({double(r % 3 == 0), double(r % 5 == 1)});
  std::vector<Table> tables;
  tables.push_back(build(dense_rows, 2));
  // fixed(400) over 300 distinct values needs more than 256 bins, which forces 16-bit storage, as
  // the next assert checks.
  tables.push_back(build(dense_rows, 1, NumericBins::fixed(400)));
  tables.push_back(build(sparse_rows, 2));
  ASSERT_EQ(tables[1].dense_binned_columns()[1].kind, BinnedFeatureColumn::Kind::U16);
  for (const Table& table : tables) {
    for (std::uint64_t f = 0; f < table.binned_feature_count(); ++f) {
      const BinnedColumnView view = table.binned_column_view(f);
      ASSERT_EQ(view.n_rows, table.n_rows());
      for (std::uint64_t row = 0; row < table.n_rows(); ++row) {
        ASSERT_EQ(view.value(row), table.binned_value(f, row)) << f << " " << row;
        const auto boolean = table.binned_boolean_value(f, row);
        // A boolean reading must exist exactly for binary binned columns and must equal whether
        // the bin is 1.
        ASSERT_EQ(boolean.has_value(), table.is_binary_binned_feature(f));
        if (boolean) {
          ASSERT_EQ(*boolean, view.value(row) == 1);
        }
      }
    }
  }
}

TEST(Table, PreprocessingComputedAtConstructionEqualsRecomputation) {
  Rows rows;
  for (int r = 0; r < 300; ++r) {
    // Column 2 mixes -0.0 and +0.0, so it is not binary. Column 3 holds only 0 and 1.
    rows.push_back({double(r % 2), double((r * 37) % 101) - 50.0, r % 3 == 0 ? -0.0 : 0.0,
                    double(r % 4 == 0)});
  }
  for (const NumericBins bins : {NumericBins::automatic(), NumericBins::fixed(3)}) {
    const Table table = build(rows, 1, bins);
    const auto preprocessing = table.feature_preprocessing();
    EXPECT_EQ(preprocessing, table.compute_feature_preprocessing());
    ASSERT_EQ(preprocessing.size(), 4U);
    EXPECT_EQ(preprocessing[0].kind, FeaturePreprocessing::Kind::Binary);
    EXPECT_EQ(preprocessing[1].kind, FeaturePreprocessing::Kind::Numeric);
  }
  const Table sparse = build({{1, 0}, {0, 0}});
  EXPECT_EQ(sparse.feature_preprocessing(), sparse.compute_feature_preprocessing());
  EXPECT_EQ(sparse.feature_preprocessing(),
            (std::vector<FeaturePreprocessing>{FeaturePreprocessing::binary(),
                                               FeaturePreprocessing::binary()}));
}

}  // namespace
}  // namespace arborvane::data

namespace arborvane::data {
namespace {

// Large tables bin their columns on several threads; each column must come out exactly as
// binning it alone would.
TEST(Table, LargeTablesEqualColumnByColumnConstruction) {
  const std::size_t n_rows = 40000;
  const std::size_t n_features = 30;
  std::vector<std::vector<double>> columns(n_features, std::vector<double>(n_rows));
  std::uint64_t state = 12345;
  for (std::size_t f = 0; f < n_features; ++f) {
    for (double& value : columns[f]) {
      // Advances a 64-bit linear congruential state so the columns are reproducible without a
      // library generator.
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      // Every fifth feature takes one bit of the state as 0 or 1, giving binary columns. The
      // others take the top 20 bits divided by 7, giving numeric columns.
      value = f % 5 == 0 ? double((state >> 40) & 1) : double(state >> 44) / 7.0;
    }
  }
  auto table = Table::from_feature_columns_with_options(columns, n_rows,
                                                        std::vector<double>(n_rows, 0.0), 2,
                                                        NumericBins::automatic());
  ASSERT_TRUE(table.has_value());
  for (std::size_t f = 0; f < n_features; ++f) {
    const BinnedFeatureColumn expected = build_binned_feature_column(columns[f], NumericBins::automatic());
    ASSERT_EQ(table->dense_binned_columns()[f], expected) << f;
    for (std::uint64_t c = 0; c < 2; ++c) {
      // Copy c of feature f sits at n_features × (1 + c) + f and must equal the shuffle of the
      // feature's own binned column.
      ASSERT_EQ(table->dense_binned_columns()[n_features * (1 + c) + f],
                shuffle_canary_column(expected, c, f))
          << f << " copy " << c;
    }
  }
  EXPECT_EQ(table->feature_preprocessing(), table->compute_feature_preprocessing());
}

}  // namespace
}  // namespace arborvane::data
