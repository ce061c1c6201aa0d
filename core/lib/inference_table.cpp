/*
 * Turns prediction input, given as columns, rows, a row-major matrix, named columns or sparse
 * binary positions, into a column table matching a model's feature preprocessing. Each entry point
 * reshapes its input into one column per feature and ends in from_columns_of, which checks counts
 * and lengths, stores binary features as 0/1 bytes and numeric features both raw and binned
 * through FeatureBinner. The accessors then serve values, bins and column views by feature and
 * row, asserting both are in range; target values are always 0.0 since prediction input carries no
 * target.
 */
#include "core/lib/inference_table.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <span>

#include "platform/check.hpp"
#include "platform/str_cat.hpp"

namespace arborvane::core {

namespace {

using data::FeaturePreprocessing;
using data::NumericBinBoundary;

std::string feature_name(std::uint64_t index) { return platform::str_cat("f", index); }

// "f" followed by an unsigned decimal number (a leading "+" allowed) below `n_features`.
bool names_model_feature(const std::string& name, std::uint64_t n_features) {
  // A name needs "f" and at least one more character, so "f" alone or "g1" fail at once.
  if (name.size() < 2 || name[0] != 'f') return false;
  const char* first = name.data() + 1;
  const char* last = name.data() + name.size();
  if (*first == '+') ++first;
  // After the optional plus there must be a digit, so "f+" or "fx" fail before parsing.
  if (first == last || *first < '0' || *first > '9') return false;
  std::uint64_t index = 0;
  const auto [end, error] = std::from_chars(first, last, index);
  // The rest must be all digits, fit in uint64 and index a feature: with 3 features "f2" and
  // "f+02" pass, while "f3" and "f2x" do not.
  return error == std::errc() && end == last && index < n_features;
}

// Bins values of one numeric feature. No value is ever at most a NaN bound, so "the first
// bound not below the value" is the first such bound among the others, which ascend: a
// branch-free binary search over a flat array of them finds it. NaN values, and values above
// every bound, take the bin of the last boundary.
class FeatureBinner {
 public:
  explicit FeatureBinner(const std::vector<NumericBinBoundary>& boundaries) {
    if (boundaries.empty()) return;
    // The fallback is the bin of the last boundary even when that boundary's bound is NaN.
    fallback_ = boundaries.back().bin;
    bounds_.reserve(boundaries.size());
    bins_.reserve(boundaries.size() + 1);
    for (const NumericBinBoundary& b : boundaries) {
      // NaN bounds are dropped; the rest keep list order, which the search assumes ascends.
      if (std::isnan(b.upper_bound)) continue;
      bounds_.push_back(b.upper_bound);
      bins_.push_back(b.bin);
    }
    bins_.push_back(fallback_);  // position bounds_.size(): above every bound
  }

  // Bins of a whole column. Searches run in lockstep over blocks of values: every search over
  // the same bounds takes the same steps, so the blocks' independent compare chains overlap
  // instead of each search waiting on its own loads.
  void bin_column(std::span<const double> values, std::span<std::uint16_t> bins) const {
    constexpr std::size_t kBlock = 16;
    std::size_t row = 0;
    // With zero or one bound the blocked search is skipped and every value goes through bin() in
    // the tail loop.
    if (bounds_.size() > 1) {
      const double* bounds = bounds_.data();
      const std::size_t n_bounds = bounds_.size();
      // Only whole blocks of 16 are searched here; leftover rows fall to the scalar loop below.
      for (; row + kBlock <= values.size(); row += kBlock) {
        std::size_t position[kBlock] = {};
        // Each step moves a position past the lower half when that half's last bound is below the
        // value. With bounds 1, 2, 3, 4 and value 2.5: half 2 checks bound 2, below, so position
        // 2; then half 1 checks bound 3, not below, so position stays 2.
        for (std::size_t length = n_bounds; length > 1;) {
          const std::size_t half = length / 2;
          for (std::size_t k = 0; k < kBlock; ++k) {
            position[k] += bounds[position[k] + half - 1] < values[row + k] ? half : 0;
          }
          length -= half;
        }
        for (std::size_t k = 0; k < kBlock; ++k) {
          const double value = values[row + k];
          // The last compare settles the remaining candidate: bound 3 is not below 2.5, so index 2
          // and bound 3's bin. A value above every bound reaches index n_bounds, the fallback
          // slot.
          const std::size_t index = position[k] + (bounds[position[k]] < value);
          // NaN compares false everywhere and would end at index 0, so it is given the fallback
          // here.
          bins[row + k] = std::isnan(value) ? fallback_ : bins_[index];
        }
      }
    }
    for (; row < values.size(); ++row) bins[row] = bin(values[row]);
  }

  std::uint16_t bin(double value) const {
    // With no usable bound every value takes the fallback, which is 0 when there are no boundaries
    // at all.
    if (bounds_.empty() || std::isnan(value)) return fallback_;
    const double* first = bounds_.data();
    std::size_t length = bounds_.size();
    while (length > 1) {
      const std::size_t half = length / 2;
      first = first[half - 1] < value ? first + half : first;
      length -= half;
    }
    // Same result as the blocked search: the first bound not below the value, or the fallback past
    // the end; a value equal to a bound takes that bound's bin.
    return bins_[static_cast<std::size_t>(first - bounds_.data()) + (*first < value)];
  }

 private:
  std::vector<double> bounds_;       // the bounds that are not NaN, in list order
  std::vector<std::uint16_t> bins_;  // their bins, then the fallback
  std::uint16_t fallback_ = 0;       // the last boundary's bin; 0 without boundaries
};

}  // namespace

std::uint16_t bin_for_value(const std::vector<NumericBinBoundary>& boundaries, double value) {
  return FeatureBinner(boundaries).bin(value);
}

std::expected<InferenceTable, PredictError> InferenceTable::from_columns(
    std::vector<std::vector<double>> columns, const Preprocessing& preprocessing,
    std::uint64_t n_features) {
  // The row count is taken from the first column; from_columns_of then refuses any column of
  // another length.
  const std::uint64_t n_rows = columns.empty() ? 0 : columns.front().size();
  return from_columns_of(std::move(columns), n_rows, preprocessing, n_features);
}

std::expected<InferenceTable, PredictError> InferenceTable::from_columns_of(
    std::vector<std::vector<double>> columns, std::uint64_t n_rows,
    const Preprocessing& preprocessing, std::uint64_t n_features) {
  if (columns.size() != n_features) {
    return std::unexpected(PredictError{PredictError::FeatureCountMismatch{n_features, columns.size()}});
  }
  // A preprocessing size that differs from n_features is asserted, not returned as a PredictError.
  AV_CHECK(preprocessing.size() == n_features, "validated feature count");

  InferenceTable table;
  table.n_rows_ = n_rows;
  // All four per-feature vectors are sized to the feature count; each feature fills only those its
  // kind uses and leaves the others empty.
  table.is_binary_.resize(n_features);
  table.raw_.resize(n_features);
  table.booleans_.resize(n_features);
  table.bins_.resize(n_features);
  for (std::uint64_t j = 0; j < n_features; ++j) {
    std::vector<double>& values = columns[j];
    // Lengths are checked as each column is reached, so earlier columns may already be converted
    // when an error returns; that partial table is dropped.
    if (values.size() != n_rows) {
      return std::unexpected(
          PredictError{PredictError::ColumnLengthMismatch{feature_name(j), n_rows, values.size()}});
    }
    const FeaturePreprocessing& feature = preprocessing[j];
    switch (feature.kind) {
      case FeaturePreprocessing::Kind::Binary: {
        std::vector<std::uint8_t> booleans(n_rows);
        for (std::uint64_t row = 0; row < n_rows; ++row) {
          // -0.0 equals 0.0 and reads as false; only training keeps it apart (it makes a
          // column numeric there), so a binary feature never has to refuse it here.
          if (!(values[row] == 0.0 || values[row] == 1.0)) {
            return std::unexpected(
                PredictError{PredictError::InvalidBinaryValue{j, row, values[row]}});
          }
          // Only 0.0 and 1.0 are accepted, with -0.0 read as 0; 0.5 or NaN fails naming the
          // feature and row.
          booleans[row] = values[row] == 1.0 ? 1 : 0;
        }
        table.is_binary_[j] = true;
        table.booleans_[j] = std::move(booleans);
        break;
      }
      case FeaturePreprocessing::Kind::Numeric: {
        const FeatureBinner binner(feature.boundaries);
        std::vector<std::uint16_t> bins(n_rows);
        binner.bin_column(values, bins);
        table.bins_[j] = std::move(bins);
        // Raw values are kept beside the bins, and feature_value returns them for numeric
        // features.
        table.raw_[j] = std::move(values);
        break;
      }
    }
  }
  return table;
}

std::expected<InferenceTable, PredictError> InferenceTable::from_rows(
    std::vector<std::vector<double>> rows, const Preprocessing& preprocessing,
    std::uint64_t n_features) {
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (rows[r].size() != n_features) {
      return std::unexpected(PredictError{PredictError::RaggedRows{r, n_features, rows[r].size()}});
    }
  }
  // Transposes rows into columns, freeing each row right after its copy so both copies are not
  // held in full at once; ragged rows are refused before any copying.
  std::vector<std::vector<double>> columns(n_features, std::vector<double>(rows.size()));
  for (std::size_t r = 0; r < rows.size(); ++r) {
    for (std::uint64_t j = 0; j < n_features; ++j) columns[j][r] = rows[r][j];
    std::vector<double>().swap(rows[r]);
  }
  return from_columns_of(std::move(columns), rows.size(), preprocessing, n_features);
}

std::expected<InferenceTable, PredictError> InferenceTable::from_row_major_matrix_columns(
    std::vector<std::vector<double>> columns, std::uint64_t n_rows,
    const Preprocessing& preprocessing, std::uint64_t n_features) {
  // With no rows the given columns are ignored and an empty table is built, so a zero-row matrix
  // never fails on its column count.
  if (n_rows == 0) return from_rows({}, preprocessing, n_features);
  if (columns.size() != n_features) {
    // A wrong column count is reported as row 0 having the wrong width, since every row of the
    // matrix shares that width.
    return std::unexpected(PredictError{PredictError::RaggedRows{0, n_features, columns.size()}});
  }
  for (const auto& column : columns) {
    AV_CHECK(column.size() == n_rows, "matrix columns hold one value per row");
  }
  return from_columns_of(std::move(columns), n_rows, preprocessing, n_features);
}

std::expected<InferenceTable, PredictError> InferenceTable::from_named_columns(
    std::map<std::string, std::vector<double>> columns, const Preprocessing& preprocessing,
    std::uint64_t n_features) {
  // With a differing count, names are checked one by one to report which one is missing or
  // unexpected; with an equal count the loop below still catches any missing name, and then none
  // can be extra.
  if (columns.size() != n_features) {
    for (std::uint64_t j = 0; j < n_features; ++j) {
      if (!columns.contains(feature_name(j))) {
        return std::unexpected(PredictError{PredictError::MissingFeature{feature_name(j)}});
      }
    }
    for (const auto& [name, values] : columns) {
      if (!names_model_feature(name, n_features)) {
        return std::unexpected(PredictError{PredictError::UnexpectedFeature{name}});
      }
    }
  }
  // The first entry in key order sets the expected row count; with "f0" and "f10", "f0" sorts
  // first.
  const std::uint64_t expected_rows = columns.empty() ? 0 : columns.begin()->second.size();
  std::vector<std::vector<double>> ordered(n_features);
  for (std::uint64_t j = 0; j < n_features; ++j) {
    const std::string name = feature_name(j);
    const auto it = columns.find(name);
    if (it == columns.end()) {
      return std::unexpected(PredictError{PredictError::MissingFeature{name}});
    }
    if (it->second.size() != expected_rows) {
      return std::unexpected(
          PredictError{PredictError::ColumnLengthMismatch{name, expected_rows, it->second.size()}});
    }
    // Columns are moved out of the map into feature order, f0 first.
    ordered[j] = std::move(it->second);
  }
  return from_columns(std::move(ordered), preprocessing, n_features);
}

std::expected<InferenceTable, PredictError> InferenceTable::from_sparse_binary_columns(
    std::uint64_t n_rows, std::uint64_t n_features,
    const std::vector<std::vector<std::uint64_t>>& columns, const Preprocessing& preprocessing) {
  // Here the count is checked against preprocessing's size, reported as model count first, then
  // the given count.
  if (n_features != preprocessing.size()) {
    return std::unexpected(
        PredictError{PredictError::FeatureCountMismatch{preprocessing.size(), n_features}});
  }
  // Fewer lists than features pass this assertion but are then refused by the column count check
  // in from_columns_of.
  AV_CHECK(columns.size() <= preprocessing.size(), "validated feature count");
  std::vector<std::vector<double>> expanded(columns.size());
  for (std::uint64_t j = 0; j < columns.size(); ++j) {
    // A list on a non-binary feature is refused as if row 0 held 1.0, the value that column would
    // carry.
    if (preprocessing[j].kind != FeaturePreprocessing::Kind::Binary) {
      return std::unexpected(PredictError{PredictError::InvalidBinaryValue{j, 0, 1.0}});
    }
    for (const std::uint64_t position : columns[j]) {
      // Positions are validated before the column is filled; one at or past n_rows is reported as
      // a column of length position + 1.
      if (position >= n_rows) {
        return std::unexpected(
            PredictError{PredictError::ColumnLengthMismatch{feature_name(j), n_rows, position + 1}});
      }
    }
    expanded[j].assign(n_rows, 0.0);
    // Listed positions become 1.0 and the rest 0.0; a repeated position just sets 1.0 again.
    for (const std::uint64_t position : columns[j]) expanded[j][position] = 1.0;
  }
  return from_columns_of(std::move(expanded), n_rows, preprocessing, n_features);
}

void InferenceTable::check_cell(std::uint64_t feature, std::uint64_t row) const {
  AV_CHECK(feature < is_binary_.size(), "feature index within the table");
  AV_CHECK(row < n_rows_, "row index within the table");
}

double InferenceTable::feature_value(std::uint64_t feature, std::uint64_t row) const {
  check_cell(feature, row);
  // Binary features read back as 0.0 or 1.0 from their bytes; numeric ones return the original
  // value.
  return is_binary_[feature] ? static_cast<double>(booleans_[feature][row]) : raw_[feature][row];
}

bool InferenceTable::is_binary_feature(std::uint64_t feature) const {
  AV_CHECK(feature < is_binary_.size(), "feature index within the table");
  return is_binary_[feature];
}

std::uint16_t InferenceTable::binned_value(std::uint64_t binned_feature, std::uint64_t row) const {
  check_cell(binned_feature, row);
  // For binary features the bin is the 0/1 byte itself, so both kinds share this one accessor.
  return is_binary_[binned_feature] ? booleans_[binned_feature][row] : bins_[binned_feature][row];
}

std::optional<bool> InferenceTable::binned_boolean_value(std::uint64_t binned_feature,
                                                         std::uint64_t row) const {
  check_cell(binned_feature, row);
  // A numeric feature has no boolean value and gives nullopt rather than an error.
  if (!is_binary_[binned_feature]) return std::nullopt;
  return booleans_[binned_feature][row] != 0;
}

data::BinnedColumnKind InferenceTable::binned_column_kind(std::uint64_t binned_feature) const {
  AV_CHECK(binned_feature < is_binary_.size(), "binned feature index within the table");
  // Each column is a real feature here, with its binned index equal to its feature index.
  return data::BinnedColumnKind::real(binned_feature);
}

bool InferenceTable::is_binary_binned_feature(std::uint64_t binned_feature) const {
  return is_binary_feature(binned_feature);
}

double InferenceTable::target_value(std::uint64_t row) const {
  AV_CHECK(row < n_rows_, "row index within the table");
  // Prediction input has no target, so every in-range row reads 0.0.
  return 0.0;
}

data::BinnedColumnView InferenceTable::binned_column_view(std::uint64_t binned_feature) const {
  AV_CHECK(binned_feature < is_binary_.size(), "binned feature index within the table");
  data::BinnedColumnView view;
  view.n_rows = n_rows_;
  // The view holds pointers into this table's own vectors and must not outlive the table.
  if (is_binary_[binned_feature]) {
    view.layout = data::BinnedColumnView::Layout::U8;
    view.u8 = booleans_[binned_feature].data();
  } else {
    view.layout = data::BinnedColumnView::Layout::U16;
    view.u16 = bins_[binned_feature].data();
  }
  return view;
}

}  // namespace arborvane::core
