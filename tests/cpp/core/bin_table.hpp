/*
 * A test table that stores each column's bins per storage row and answers the TableAccess queries
 * from them, reading view rows through an optional mapping to storage rows. The constructor also
 * builds, per column, a byte copy of the bins and a bit set of its nonzero rows, which
 * binned_column_view hands out as the U8 or Bits layout. Without a mapping the row count is the
 * number of targets, so targets need one entry per storage row. Lookups use at, so an out-of-range
 * feature or row throws.
 */
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "data/table_access.hpp"

namespace arborvane::core::testing {

// The one table double of the learner tests: given directly by its bins, so a test decides
// every bin, which binned features are binary or canaries (real columns first, as in every
// training table), and whether rows go through a row mapping, as a sampling view's do.
class BinTable final : public data::TableAccess {
 public:
  struct Column {
    std::vector<std::uint16_t> bins;  // per storage row; 0/1 for a binary column
    bool binary = false;
    bool canary = false;
  };

  BinTable(std::vector<Column> columns, std::vector<double> targets, std::uint64_t bin_cap = 8,
           std::vector<std::uint64_t> mapping = {})
      : columns_(std::move(columns)),
        targets_(std::move(targets)),
        bin_cap_(bin_cap),
        mapping_(std::move(mapping)) {
    for (const Column& column : columns_) {
      // One byte per storage row, for the U8 layout of the view.
      bytes_.emplace_back(column.bins.begin(), column.bins.end());
      // One bit per storage row, set where the bin is nonzero: 65 rows take 2 words, and row 70
      // sets bit 6 of word 1.
      std::vector<std::uint64_t> words((column.bins.size() + 63) / 64, 0);
      for (std::size_t r = 0; r < column.bins.size(); ++r) {
        if (column.bins[r] != 0) words[r >> 6] |= std::uint64_t{1} << (r & 63);
      }
      words_.push_back(std::move(words));
    }
  }

  // Rows are read through `mapping` from now on (view row r is storage row mapping[r]).
  void map_rows(std::vector<std::uint64_t> mapping) { mapping_ = std::move(mapping); }
  void set_targets(std::vector<double> targets) { targets_ = std::move(targets); }
  // Binary columns answer `binned_boolean_value` with nothing, which no table may do.
  void hide_booleans() { hide_booleans_ = true; }

  std::uint64_t n_rows() const override {
    // With a mapping, the view has one row per mapping entry, whatever the storage size.
    return mapping_.empty() ? targets_.size() : mapping_.size();
  }
  std::uint64_t n_features() const override {
    return static_cast<std::uint64_t>(
        std::count_if(columns_.begin(), columns_.end(), [](const Column& c) { return !c.canary; }));
  }
  // Reports 1 when any column is a canary and 0 otherwise, however many canary columns there are.
  std::uint64_t canaries() const override { return n_features() == columns_.size() ? 0 : 1; }
  std::uint64_t numeric_bin_cap() const override { return bin_cap_; }
  // Counts canary columns too, unlike n_features.
  std::uint64_t binned_feature_count() const override { return columns_.size(); }
  double feature_value(std::uint64_t feature, std::uint64_t row) const override {
    return binned_value(feature, row);
  }
  bool is_binary_feature(std::uint64_t feature) const override {
    return columns_.at(feature).binary;
  }
  std::uint16_t binned_value(std::uint64_t feature, std::uint64_t row) const override {
    return columns_.at(feature).bins.at(storage(row));
  }
  std::optional<bool> binned_boolean_value(std::uint64_t feature,
                                           std::uint64_t row) const override {
    // Non-binary columns, and every column after hide_booleans, give no value.
    if (!columns_.at(feature).binary || hide_booleans_) return std::nullopt;
    return binned_value(feature, row) != 0;
  }
  data::BinnedColumnKind binned_column_kind(std::uint64_t feature) const override {
    return columns_.at(feature).canary ? data::BinnedColumnKind::canary(feature, 0)
                                       : data::BinnedColumnKind::real(feature);
  }
  bool is_binary_binned_feature(std::uint64_t feature) const override {
    return columns_.at(feature).binary;
  }
  double target_value(std::uint64_t row) const override { return targets_.at(storage(row)); }
  data::BinnedColumnView binned_column_view(std::uint64_t feature) const override {
    data::BinnedColumnView view;
    view.n_rows = n_rows();
    // Null rows means view rows index the storage arrays directly.
    view.rows = mapping_.empty() ? nullptr : mapping_.data();
    if (columns_.at(feature).binary) {
      view.layout = data::BinnedColumnView::Layout::Bits;
      // The bits and bytes are indexed per column in column order, the same numbering binned
      // features use.
      view.bits = words_[feature].data();
    } else {
      view.layout = data::BinnedColumnView::Layout::U8;
      view.u8 = bytes_[feature].data();
    }
    return view;
  }
  data::NumericBins numeric_bins() const override { return data::NumericBins::fixed(bin_cap_); }
  std::vector<data::FeaturePreprocessing> feature_preprocessing() const override {
    // Reports binary preprocessing for every real feature, whatever its bins.
    return std::vector<data::FeaturePreprocessing>(n_features(),
                                                   data::FeaturePreprocessing::binary());
  }

 private:
  std::uint64_t storage(std::uint64_t row) const {
    // A view row beyond the mapping throws.
    return mapping_.empty() ? row : mapping_.at(row);
  }

  std::vector<Column> columns_;
  std::vector<double> targets_;
  std::uint64_t bin_cap_;
  std::vector<std::uint64_t> mapping_;
  std::vector<std::vector<std::uint8_t>> bytes_;
  std::vector<std::vector<std::uint64_t>> words_;
  bool hide_booleans_ = false;
};

// Neither binary nor canary, by the field defaults.
inline BinTable::Column numeric(std::vector<std::uint16_t> bins) { return {std::move(bins)}; }
inline BinTable::Column binary(std::vector<std::uint16_t> bins) {
  return {std::move(bins), true, false};
}
inline BinTable::Column canary(std::vector<std::uint16_t> bins) {
  return {std::move(bins), false, true};
}
// Keeps the column's bins and binary flag, so a binary canary can be built.
inline BinTable::Column as_canary(BinTable::Column column) {
  column.canary = true;
  return column;
}

}  // namespace arborvane::core::testing
