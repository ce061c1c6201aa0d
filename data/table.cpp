/*
 * Builds a Table from rows, feature columns, a column reader or lists of 1-positions, after
 * checking lengths. The result is Sparse when every value is binary and Dense otherwise. On the
 * dense path, DenseTable::empty sizes every slot, bin_batches fills each feature's raw column,
 * binned column and preprocessing through set_column, and add_canaries then appends shuffled
 * copies of the binned columns. Binned columns are laid out as all real features, then canary 0 of
 * each feature, then canary 1, and so on. The accessors check indices and dispatch on the table's
 * kind.
 */
#include "data/table.hpp"

#include <algorithm>
#include <memory>

#include "data/canary.hpp"
#include "platform/cancellation.hpp"
#include "platform/check.hpp"
#include "platform/cores.hpp"
#include "platform/memory.hpp"
#include "platform/parallel.hpp"
#include "platform/str_cat.hpp"

namespace arborvane::data {

// Each error alternative gets its own message; std::visit picks the one the variant holds.
std::string DenseTableError::to_string() const {
  struct Text {
    std::string operator()(const MismatchedLengths& e) const {
      return platform::str_cat("Mismatched lengths: X has ", e.x_rows, " rows while y has ",
                               e.y_values, " values.");
    }
    std::string operator()(const RaggedRow& e) const {
      return platform::str_cat("Ragged row at index ", e.row, ": expected ", e.expected,
                               " columns, found ", e.found, ".");
    }
    std::string operator()(const NonBinarySparseColumn& e) const {
      return platform::str_cat("SparseTable requires binary features, but column ", e.column,
                               " contains non-binary values.");
    }
    std::string operator()(const InvalidBins& e) const {
      return platform::str_cat("Invalid bins value ", e.value,
                               ". Expected 'auto' or an integer between 1 and ", e.max, ".");
    }
  };
  return std::visit(Text{}, error);
}

// Checks the row count against the targets first and reports that before any ragged row. Every row
// must match the first row's width; with no rows there are zero features.
std::expected<std::vector<std::vector<double>>, DenseTableError> preprocess_rows(
    std::vector<std::vector<double>> rows, std::uint64_t n_targets) {
  if (rows.size() != n_targets) {
    return std::unexpected(DenseTableError{DenseTableError::MismatchedLengths{rows.size(), n_targets}});
  }
  const std::size_t n_features = rows.empty() ? 0 : rows.front().size();
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (rows[r].size() != n_features) {
      return std::unexpected(
          DenseTableError{DenseTableError::RaggedRow{r, n_features, rows[r].size()}});
    }
  }
  // All columns are allocated at full size before any row is released, so the peak is one full
  // copy plus whatever rows remain.
  std::vector<std::vector<double>> columns(n_features, std::vector<double>(rows.size()));
  for (std::size_t r = 0; r < rows.size(); ++r) {
    for (std::size_t f = 0; f < n_features; ++f) columns[f][r] = rows[r][f];
    std::vector<double>().swap(rows[r]);  // release as we go: peak memory stays near one copy
  }
  return columns;
}

// An empty column counts as binary, because all_of holds on no values.
FeatureColumn build_feature_column(std::vector<double> values) {
  FeatureColumn column;
  if (std::all_of(values.begin(), values.end(), is_binary_value)) {
    column.kind = FeatureColumn::Kind::Binary;
    column.bits = BitVector(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) column.bits.set(i, values[i] == 1.0);
  } else {
    column.kind = FeatureColumn::Kind::Numeric;
    column.values = std::move(values);
  }
  return column;
}

namespace {

// Below this many cells a pool costs more than it saves.
constexpr std::uint64_t kParallelConstructionCells = std::uint64_t{1} << 20;

// Workers for building a large table: one per physical core, at most `max_threads` (0: no
// bound); none for small tables, one thread, or when threads cannot be started (construction
// then runs on the calling thread).
std::unique_ptr<platform::ThreadPool> construction_pool(std::uint64_t cells,
                                                        std::size_t max_threads) {
  // For example, 8 physical cores with max_threads 4 give 4 workers; fewer than 2^20 cells give no
  // pool.
  std::size_t threads = platform::physical_core_count();
  if (max_threads > 0) threads = std::min(threads, max_threads);
  if (cells < kParallelConstructionCells || threads < 2) return nullptr;
  auto pool = platform::ThreadPool::create(threads);
  return pool ? std::move(*pool) : nullptr;
}

// Also true for no columns at all, which makes a table without features sparse.
bool every_value_binary(const std::vector<std::vector<double>>& columns) {
  return std::all_of(columns.begin(), columns.end(), [](const std::vector<double>& column) {
    return std::all_of(column.begin(), column.end(), is_binary_value);
  });
}

// For 2 features and 2 canaries the order is real 0, real 1, canary(0,0), canary(1,0),
// canary(0,1), canary(1,1). Canary c of feature f sits at n_features*(1+c)+f, and add_canaries
// depends on that.
std::vector<BinnedColumnKind> binned_kinds(std::uint64_t n_features, std::uint64_t canaries) {
  if (n_features == 0) return {};  // no copies to make, however many were asked for
  std::vector<BinnedColumnKind> kinds;
  kinds.reserve(n_features * (1 + canaries));
  for (std::uint64_t f = 0; f < n_features; ++f) kinds.push_back(BinnedColumnKind::real(f));
  for (std::uint64_t c = 0; c < canaries; ++c) {
    for (std::uint64_t f = 0; f < n_features; ++f) kinds.push_back(BinnedColumnKind::canary(f, c));
  }
  return kinds;
}

std::expected<Table, DenseTableError> table_from_valid_columns(
    std::vector<std::vector<double>> columns, std::uint64_t n_rows, std::vector<double> targets,
    std::uint64_t canaries, NumericBins bins, ConstructionOptions options) {
  if (every_value_binary(columns)) {
    return SparseTable::from_columns(columns, n_rows, std::move(targets), canaries, bins);
  }
  return DenseTable::from_columns(std::move(columns), n_rows, std::move(targets), canaries, bins,
                                  options);
}

}  // namespace

std::expected<Table, DenseTableError> Table::with_options(std::vector<std::vector<double>> rows,
                                                          std::vector<double> targets,
                                                          std::uint64_t canaries,
                                                          NumericBins bins,
                                                          ConstructionOptions options) {
  // Taken before rows is moved away.
  const std::uint64_t n_rows = rows.size();
  auto columns = preprocess_rows(std::move(rows), targets.size());
  if (!columns) return std::unexpected(columns.error());
  return table_from_valid_columns(std::move(*columns), n_rows, std::move(targets), canaries, bins,
                                  options);
}

std::expected<Table, DenseTableError> Table::from_feature_columns_with_options(
    std::vector<std::vector<double>> columns, std::uint64_t n_rows, std::vector<double> targets,
    std::uint64_t canaries, NumericBins bins, ConstructionOptions options) {
  // A length mismatch with the targets is a recoverable error, but a column of the wrong size
  // fails the check.
  if (n_rows != targets.size()) {
    return std::unexpected(
        DenseTableError{DenseTableError::MismatchedLengths{n_rows, targets.size()}});
  }
  for (const auto& column : columns) {
    AV_CHECK(column.size() == n_rows, "feature columns hold one value per row");
  }
  // Without rows there is no first row to take a feature count from.
  if (n_rows == 0) columns.clear();
  return table_from_valid_columns(std::move(columns), n_rows, std::move(targets), canaries, bins,
                                  options);
}

namespace {

// Bins every column, `batch` columns per task as `fetch` reads them.
template <class Fetch>
void bin_batches(Table& table, std::uint64_t n_features, std::size_t batch, Fetch&& fetch,
                 platform::ThreadPool* pool) {
  // With a single batch, one fetch on the calling thread reads every column; the per-column
  // binning then runs in parallel. With no features, fetch is never called.
  if (batch >= n_features) {
    // One batch: read it whole here, then bin its columns side by side.
    std::vector<std::vector<double>> columns(n_features);
    if (n_features > 0) fetch(0, columns);
    platform::parallel_for(pool, n_features, [&](std::size_t f) {
      // Checking cancellation per column lets a long build stop between columns.
      platform::check_cancelled();
      DenseTable::set_column(table, f, std::move(columns[f]));
    });
    return;
  }
  // A ceiling division: 10 features in batches of 4 make 3 batches, and the last one holds 2
  // columns.
  const std::size_t batches = (n_features + batch - 1) / batch;
  // Each task reads and bins its own batch in turn, and each feature index falls in exactly one
  // batch, so every table slot is written by a single task.
  platform::parallel_for(pool, batches, [&](std::size_t b) {
    const std::size_t first = b * batch;
    std::vector<std::vector<double>> columns(std::min<std::size_t>(batch, n_features - first));
    fetch(first, columns);
    for (std::size_t i = 0; i < columns.size(); ++i) {
      platform::check_cancelled();
      DenseTable::set_column(table, first + i, std::move(columns[i]));
    }
  });
}

// A dense table whose raw columns arrive in batches: `fetch(first, columns)` fills
// `columns.size()` columns starting at feature `first`. Batches are independent: each is binned
// (and each canary shuffled) by one task, so the table is the same whatever the number of
// threads.
template <class Fetch>
Table dense_from_batches(std::uint64_t n_rows, std::uint64_t n_features, std::size_t batch,
                         Fetch&& fetch, std::vector<double> targets, std::uint64_t canaries,
                         NumericBins bins, ConstructionOptions options) {
  // Every slot is sized first, so the parallel tasks only assign into existing entries.
  Table table = DenseTable::empty(n_rows, n_features, std::move(targets), canaries, bins,
                                  options.raw);
  {
    // The pool lives only in this block, so its threads are gone before memory is released below.
    const std::unique_ptr<platform::ThreadPool> pool =
        construction_pool(n_rows * n_features, options.max_threads);
    bin_batches(table, n_features, batch, fetch, pool.get());
    // Canaries shuffle binned real columns, so they must follow the binning of all real features.
    DenseTable::add_canaries(table, pool.get());
  }
  // The raw columns and the sorts' scratch were freed on the construction threads; what the
  // caller does next (training, as a rule) allocates on its own thread and would not reuse it.
  if (n_rows * n_features * sizeof(double) >= platform::kReleaseAfterBytes) {
    platform::release_free_memory();
  }
  return table;
}

}  // namespace

// Raw columns and preprocessing get one slot per real feature; binned columns get one per kind,
// real and canary.
Table DenseTable::empty(std::uint64_t n_rows, std::uint64_t n_features,
                        std::vector<double> targets, std::uint64_t canaries, NumericBins bins,
                        RawValues raw) {
  Table table;
  table.kind_ = Table::Kind::Dense;
  table.raw_ = raw;
  table.bins_ = bins;
  table.n_rows_ = n_rows;
  table.n_features_ = n_features;
  table.canaries_ = canaries;
  table.targets_ = std::move(targets);
  table.kinds_ = binned_kinds(n_features, canaries);
  table.dense_columns_.resize(n_features);
  table.dense_binned_.resize(table.kinds_.size());
  table.preprocessing_.resize(n_features);
  return table;
}

// Fills all three slots of real feature f. A binary column's bits are copied into the binned
// column and the raw column keeps its own.
void DenseTable::set_column(Table& table, std::uint64_t f, std::vector<double> values) {
  FeatureColumn raw = build_feature_column(std::move(values));
  if (raw.kind == FeatureColumn::Kind::Binary) {
    BinnedFeatureColumn binned;
    binned.kind = BinnedFeatureColumn::Kind::Binary;
    binned.bits = raw.bits;
    table.dense_binned_[f] = std::move(binned);
    table.preprocessing_[f] = FeaturePreprocessing::binary();
  } else {
    // With Drop, the vector overload takes the values and empties raw.values, so the stored raw
    // column keeps nothing for a numeric feature. With Keep, the span overload only reads them.
    NumericBinning binning = table.raw_ == RawValues::Drop
                                 ? bin_numeric_column(std::move(raw.values), table.bins_)
                                 : bin_numeric_column(raw.values, table.bins_);
    table.dense_binned_[f] = std::move(binning.column);
    table.preprocessing_[f] = FeaturePreprocessing::numeric(std::move(binning.boundaries));
  }
  table.dense_columns_[f] = std::move(raw);
}

// Index i counts canary columns only: with 3 features, i = 4 is canary 1 of feature 1, stored at
// slot 7. Without features kinds_ is empty, so nothing runs and nothing is divided by zero.
void DenseTable::add_canaries(Table& table, platform::ThreadPool* pool) {
  const std::size_t n_features = table.n_features_;
  const std::size_t n_canary_columns = table.kinds_.size() - n_features;
  platform::parallel_for(pool, n_canary_columns, [&](std::size_t i) {
    const std::uint64_t c = i / n_features;
    const std::uint64_t f = i % n_features;
    // Reads only real column f, which bin_batches has finished.
    table.dense_binned_[n_features + i] = shuffle_canary_column(table.dense_binned_[f], c, f);
  });
}

Table DenseTable::from_columns(std::vector<std::vector<double>> columns, std::uint64_t n_rows,
                               std::vector<double> targets, std::uint64_t canaries,
                               NumericBins bins, ConstructionOptions options) {
  const std::uint64_t n_features = columns.size();
  // The batch equals the feature count, so bin_batches takes its single-batch path, and the swap
  // hands over every column at once.
  auto take = [&](std::size_t, std::vector<std::vector<double>>& out) { out.swap(columns); };
  return dense_from_batches(n_rows, n_features, n_features, take, std::move(targets), canaries,
                            bins, options);
}

// Decides sparse or dense by reading columns one at a time. Only one raw column is held during
// that test.
std::expected<Table, DenseTableError> Table::from_column_reader(
    std::uint64_t n_rows, std::uint64_t n_features, const ColumnReader& read,
    std::vector<double> targets, std::uint64_t canaries, NumericBins bins,
    ConstructionOptions options, std::size_t batch) {
  if (n_rows != targets.size()) {
    return std::unexpected(
        DenseTableError{DenseTableError::MismatchedLengths{n_rows, targets.size()}});
  }
  if (n_rows == 0) n_features = 0;  // no first row to take a feature count from
  // Sparse exactly when every value is binary: the columns are read one at a time until one
  // is not, keeping only the rows that hold 1.
  std::vector<SparseBinaryColumn> sparse(n_features);
  std::vector<double> column(n_rows);
  bool every_value_binary = true;
  // Stops at the first non-binary column, and positions are gathered only for columns found
  // binary. Rows are visited in order, so each position list ascends.
  for (std::uint64_t f = 0; f < n_features && every_value_binary; ++f) {
    platform::check_cancelled();
    std::span<double> out(column);
    read(f, std::span<const std::span<double>>(&out, 1));
    every_value_binary = std::all_of(column.begin(), column.end(), is_binary_value);
    for (std::uint64_t row = 0; every_value_binary && row < n_rows; ++row) {
      if (column[row] == 1.0) sparse[f].positions.push_back(row);
    }
  }
  std::vector<double>().swap(column);
  if (every_value_binary) {
    return SparseTable::from_sparse_columns(std::move(sparse), n_rows, std::move(targets),
                                            canaries, bins);
  }
  // The dense path reads every column again from feature 0, so the partial sparse lists are
  // dropped.
  std::vector<SparseBinaryColumn>().swap(sparse);
  // Each output column is sized to n_rows before its span is handed to read.
  auto fetch = [&](std::size_t first, std::vector<std::vector<double>>& out) {
    std::vector<std::span<double>> spans;
    for (std::vector<double>& values : out) {
      values.resize(n_rows);
      spans.emplace_back(values);
    }
    read(first, spans);
  };
  // A batch of 0 is raised to 1.
  return dense_from_batches(n_rows, n_features, std::max<std::size_t>(1, batch), fetch,
                            std::move(targets), canaries, bins, options);
}

// Rows are scanned in order, so positions ascend.
Table SparseTable::from_columns(const std::vector<std::vector<double>>& columns,
                                std::uint64_t n_rows, std::vector<double> targets,
                                std::uint64_t canaries, NumericBins bins) {
  std::vector<SparseBinaryColumn> sparse(columns.size());
  for (std::size_t f = 0; f < columns.size(); ++f) {
    for (std::size_t row = 0; row < columns[f].size(); ++row) {
      if (columns[f][row] == 1.0) sparse[f].positions.push_back(row);
    }
  }
  return from_sparse_columns(std::move(sparse), n_rows, std::move(targets), canaries, bins);
}

std::expected<Table, DenseTableError> SparseTable::from_sparse_binary_columns_with_options(
    std::uint64_t n_rows, std::uint64_t n_features,
    std::vector<std::vector<std::uint64_t>> columns, std::vector<double> targets,
    std::uint64_t canaries, NumericBins bins) {
  if (n_rows != targets.size()) {
    return std::unexpected(
        DenseTableError{DenseTableError::MismatchedLengths{n_rows, targets.size()}});
  }
  // A wrong column count is reported as a ragged row, with the column count in its row and found
  // fields.
  if (columns.size() != n_features) {
    return std::unexpected(
        DenseTableError{DenseTableError::RaggedRow{columns.size(), n_features, columns.size()}});
  }
  std::vector<SparseBinaryColumn> sparse(columns.size());
  for (std::size_t f = 0; f < columns.size(); ++f) {
    auto& positions = columns[f];
    // Sorting and removing duplicates leave positions ascending and unique. Only the last position
    // then needs checking against n_rows, and an out-of-range one is reported as a non-binary
    // column.
    std::sort(positions.begin(), positions.end());
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    if (!positions.empty() && positions.back() >= n_rows) {
      return std::unexpected(DenseTableError{DenseTableError::NonBinarySparseColumn{f}});
    }
    sparse[f].positions = std::move(positions);
  }
  return from_sparse_columns(std::move(sparse), n_rows, std::move(targets), canaries, bins);
}

// Canaries are appended after the real columns in the same order binned_kinds gives. The feature
// test matches binned_kinds, which gives no kinds without features.
Table SparseTable::from_sparse_columns(std::vector<SparseBinaryColumn> columns,
                                       std::uint64_t n_rows, std::vector<double> targets,
                                       std::uint64_t canaries, NumericBins bins) {
  Table table;
  table.kind_ = Table::Kind::Sparse;
  table.bins_ = bins;
  table.n_rows_ = n_rows;
  table.n_features_ = columns.size();
  table.canaries_ = canaries;
  table.targets_ = std::move(targets);
  table.kinds_ = binned_kinds(table.n_features_, canaries);
  table.preprocessing_.assign(table.n_features_, FeaturePreprocessing::binary());
  table.sparse_binned_ = std::move(columns);
  // Reserved to the full kinds count, so the pushes below do not reallocate.
  table.sparse_binned_.reserve(table.kinds_.size());
  for (std::uint64_t c = 0; table.n_features_ > 0 && c < canaries; ++c) {
    for (std::uint64_t f = 0; f < table.n_features_; ++f) {
      table.sparse_binned_.push_back(
          shuffle_sparse_binary_column(table.sparse_binned_[f], n_rows, c, f));
    }
  }
  return table;
}

void Table::check_row(std::uint64_t row) const {
  AV_CHECK(row < n_rows_, "row index within the table");
}

void Table::check_feature(std::uint64_t feature) const {
  AV_CHECK(feature < n_features_, "feature index within the table");
}

void Table::check_binned_feature(std::uint64_t binned_feature) const {
  AV_CHECK(binned_feature < kinds_.size(), "binned feature index within the table");
}

const std::vector<FeatureColumn>& Table::dense_columns() const {
  AV_CHECK(raw_ == RawValues::Keep, "tables read back keep their raw values");
  return dense_columns_;
}

// In a sparse table the value is 1.0 only for rows in the feature's positions. A dense table built
// with Drop keeps raw values only for binary columns, hence the check.
double Table::feature_value(std::uint64_t feature, std::uint64_t row) const {
  check_feature(feature);
  check_row(row);
  if (kind_ == Kind::Sparse) return sparse_binned_[feature].contains(row) ? 1.0 : 0.0;
  const FeatureColumn& column = dense_columns_[feature];
  AV_CHECK(raw_ == RawValues::Keep || column.kind == FeatureColumn::Kind::Binary,
           "tables read back keep their raw values");
  return column.value(row);
}

bool Table::is_binary_feature(std::uint64_t feature) const {
  check_feature(feature);
  return kind_ == Kind::Sparse || dense_columns_[feature].kind == FeatureColumn::Kind::Binary;
}

std::uint16_t Table::binned_value(std::uint64_t binned_feature, std::uint64_t row) const {
  check_binned_feature(binned_feature);
  check_row(row);
  if (kind_ == Kind::Sparse) return sparse_binned_[binned_feature].contains(row) ? 1 : 0;
  return dense_binned_[binned_feature].value(row);
}

// Only bit columns give a boolean; U8 and U16 columns give none, even when their bins are 0 and 1.
std::optional<bool> Table::binned_boolean_value(std::uint64_t binned_feature,
                                                std::uint64_t row) const {
  check_binned_feature(binned_feature);
  check_row(row);
  if (kind_ == Kind::Sparse) return sparse_binned_[binned_feature].contains(row);
  const BinnedFeatureColumn& column = dense_binned_[binned_feature];
  if (column.kind != BinnedFeatureColumn::Kind::Binary) return std::nullopt;
  return column.bits.get(row);
}

BinnedColumnKind Table::binned_column_kind(std::uint64_t binned_feature) const {
  check_binned_feature(binned_feature);
  return kinds_[binned_feature];
}

bool Table::is_binary_binned_feature(std::uint64_t binned_feature) const {
  check_binned_feature(binned_feature);
  return kind_ == Kind::Sparse ||
         dense_binned_[binned_feature].kind == BinnedFeatureColumn::Kind::Binary;
}

double Table::target_value(std::uint64_t row) const {
  check_row(row);
  return targets_[row];
}

// Dense layouts point into the table's own column storage, so a view is only usable while the
// table lives.
BinnedColumnView Table::binned_column_view(std::uint64_t binned_feature) const {
  check_binned_feature(binned_feature);
  BinnedColumnView view;
  view.n_rows = n_rows_;
  if (kind_ == Kind::Sparse) {
    view.layout = BinnedColumnView::Layout::Sparse;
    view.positions = sparse_binned_[binned_feature].positions;
    return view;
  }
  const BinnedFeatureColumn& column = dense_binned_[binned_feature];
  switch (column.kind) {
    case BinnedFeatureColumn::Kind::U8:
      view.layout = BinnedColumnView::Layout::U8;
      view.u8 = column.u8.data();
      break;
    case BinnedFeatureColumn::Kind::U16:
      view.layout = BinnedColumnView::Layout::U16;
      view.u16 = column.u16.data();
      break;
    case BinnedFeatureColumn::Kind::Binary:
      view.layout = BinnedColumnView::Layout::Bits;
      view.bits = column.bits.words().data();
      break;
  }
  return view;
}

}  // namespace arborvane::data
