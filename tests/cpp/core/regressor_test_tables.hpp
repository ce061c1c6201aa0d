/*
 * Builds seeded random training tables for regressor tests; each row holds the numeric features
 * first and the 0/1 features after them, and the target is unit noise plus terms from at most two
 * numeric features and the first binary one.
 */
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "data/table.hpp"
#include "tests/cpp/core/bin_table.hpp"

namespace arborvane::core::testing {

// A real training table of random rows: `numeric` continuous features, then `binary` 0/1
// features; targets depend on a few features plus noise.
inline data::Table random_table(std::size_t rows, std::size_t numeric, std::size_t binary,
                                std::uint64_t canaries, std::uint32_t seed,
                                data::NumericBins bins = data::NumericBins::automatic()) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::bernoulli_distribution coin(0.4);
  std::vector<std::vector<double>> x(rows);
  std::vector<double> y(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t f = 0; f < numeric; ++f) x[r].push_back(normal(rng));
    for (std::size_t f = 0; f < binary; ++f) x[r].push_back(coin(rng) ? 1.0 : 0.0);
    double target = normal(rng);
    if (numeric > 0) target += 2.0 * x[r][0];
    if (numeric > 1) target += x[r][1] * x[r][1];
    // x[r][numeric] is the first binary column, because the binary values are appended after all
    // numeric ones in every row.
    if (binary > 0) target += 1.5 * x[r][numeric];
    y[r] = target;
  }
  return *data::Table::with_options(std::move(x), std::move(y), canaries, bins);
}

}  // namespace arborvane::core::testing
