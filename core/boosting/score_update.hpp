#pragma once

// Adding a newly grown tree's weighted prediction to every row's raw score, reading each row's
// bins straight from the table's columns, and spreading the rows over the pool in fixed blocks.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/tree/regressor.hpp"
#include "data/table_access.hpp"
#include "platform/parallel.hpp"

namespace arborvane::core {

// Every binned column of a table as a plain array of one width, indexed by row. Columns
// stored that way are read in place; the others (bit-packed, sparse, behind a row mapping, or
// 8-bit beside 16-bit ones) are expanded once. So scoring a training table copies nothing, and
// no second full copy of its bins is held beside it.
class ScoreColumns {
 public:
  explicit ScoreColumns(const data::TableAccess& table);

  std::size_t feature_count() const { return features_; }
  std::size_t row_count() const { return rows_; }
  // Calls f with the column pointers as `const std::uint8_t* const*` or, when some bin needs
  // it, `const std::uint16_t* const*`.
  template <class F>
  decltype(auto) visit(F&& f) const {
    return narrow_.empty() && features_ > 0 ? f(wide_.data()) : f(narrow_.data());
  }

 private:
  std::size_t rows_ = 0;
  std::size_t features_ = 0;
  std::vector<const std::uint8_t*> narrow_;
  std::vector<const std::uint16_t*> wide_;
  std::vector<std::vector<std::uint8_t>> expanded_narrow_;
  std::vector<std::vector<std::uint16_t>> expanded_wide_;
};

// raw[r] += weight * (the tree's prediction for row r), for every row r of the table `columns`
// was made from. Equals adding `weight * predict_table(table)[r]` row by row.
void add_tree_scores(const DecisionTreeRegressor& tree, const ScoreColumns& columns,
                     double weight, std::span<double> raw, platform::ThreadPool* pool);

}  // namespace arborvane::core
