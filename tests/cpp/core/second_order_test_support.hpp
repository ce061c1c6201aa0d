/*
 * Builds seeded random BinTable fixtures for tests. One mt19937 feeds every column in turn:
 * numeric first, then binary, then canary. The same seed and column counts therefore always give
 * the same table.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "tests/cpp/core/bin_table.hpp"

namespace arborvane::core::testing {

// `rows` rows of `numeric` random numeric columns (bins below `bin_cap`), `binary` random
// binary columns and `canaries` random numeric canary columns; targets are 0.
inline BinTable random_column_table(std::size_t rows, std::size_t numeric_columns,
                                    std::size_t binary_columns, std::size_t canary_columns,
                                    std::uint64_t bin_cap, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> bin(0, static_cast<int>(bin_cap) - 1);
  std::bernoulli_distribution coin(0.4);
  auto draw = [&](bool is_binary) {
    std::vector<std::uint16_t> bins(rows);
    // Binary columns draw 1 with probability 0.4 and 0 otherwise. Numeric and canary columns draw
    // uniformly from 0 to bin_cap - 1, so bin_cap must be at least 1 for that range to be
    // non-empty.
    for (auto& b : bins) b = static_cast<std::uint16_t>(is_binary ? coin(rng) : bin(rng));
    return bins;
  };
  std::vector<BinTable::Column> columns;
  for (std::size_t f = 0; f < numeric_columns; ++f) columns.push_back(numeric(draw(false)));
  for (std::size_t f = 0; f < binary_columns; ++f) columns.push_back(binary(draw(true)));
  for (std::size_t f = 0; f < canary_columns; ++f) columns.push_back(canary(draw(false)));
  return BinTable(std::move(columns), std::vector<double>(rows, 0.0), bin_cap);
}

}  // namespace arborvane::core::testing
