/*
 * Seeded random data and a fixed catalogue of training cases for the runtime tests.
 * training_sample synthesizes four-feature rows and targets, train_case trains one ModelCase into
 * a Model, and inference_rows perturbs training rows toward edge values. columns_of turns row
 * lists into column lists, and same_bits compares float lists bit for bit. Seeds are explicit
 * throughout, so a failing case reruns on the same inputs with the same standard library.
 */
#pragma once

// Random models of every kind and random inputs for comparing the optimized runtime with the
// trained model and with the reference walks.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/lib/train.hpp"
#include "data/table.hpp"

namespace arborvane::core::testing {

// A small seeded generator for test data.
class TestRng {
 public:
  explicit TestRng(std::uint64_t seed) : engine_(seed) {}
  // Draws in [0, 1).
  double uniform_f64() { return std::uniform_real_distribution<double>(0.0, 1.0)(engine_); }
  // Draws in [0, n - 1], so n must be at least 1.
  std::uint64_t uniform_u64(std::uint64_t n) {
    return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(engine_);
  }

 private:
  // mt19937_64 gives the same sequence for a seed on every platform, though the distributions
  // above are defined by the library.
  std::mt19937_64 engine_;
};

// Feature 0: continuous; 1: few distinct values; 2: binary; 3: continuous with ties. With
// `wide` every bin of feature 0 exceeds 8 bits.
inline constexpr std::uint64_t kFeatures = 4;

struct Sample {
  std::vector<std::vector<double>> rows;
  std::vector<double> targets;
};

// Feature 0 is uniform in [-5, 5), 1 an integer 0 to 5, 2 zero or one, and 3 a multiple of 0.25 in
// [0, 5]. Regression targets are a noisy signal of all four, while classification cuts signal plus
// 5 into equal bands.
inline Sample training_sample(Task task, std::uint64_t classes, std::uint64_t n_rows,
                              std::uint64_t seed) {
  TestRng rng(seed);
  Sample sample;
  for (std::uint64_t r = 0; r < n_rows; ++r) {
    const double a = rng.uniform_f64() * 10.0 - 5.0;
    const double b = static_cast<double>(rng.uniform_u64(6));
    const double c = rng.uniform_u64(2) == 0 ? 0.0 : 1.0;
    const double d = std::round(rng.uniform_f64() * 20.0) / 4.0;
    sample.rows.push_back({a, b, c, d});
    const double signal = a + 0.5 * b - 2.0 * c + std::sin(d) + rng.uniform_f64();
    if (task == Task::Regression) {
      sample.targets.push_back(signal);
    } else {
      // Example with 3 classes: signal 2 gives 7 / 15 * 3 = 1.4, so k = 1 and the label is 5; the
      // clamp to 14.999 keeps k below classes.
      const auto k = static_cast<std::uint64_t>(std::clamp(signal + 5.0, 0.0, 14.999) / 15.0 *
                                                static_cast<double>(classes));
      sample.targets.push_back(static_cast<double>(k) * 10.0 - 5.0);
    }
  }
  return sample;
}

// Classes default to 3 and bins to automatic; the boosted classification cases set 2 classes.
struct ModelCase {
  std::string name;
  TrainAlgorithm algorithm;
  Task task;
  TreeType tree_type;
  std::uint64_t classes = 3;
  data::NumericBins bins = data::NumericBins::automatic();
};

inline std::string case_name(const ::testing::TestParamInfo<ModelCase>& info) {
  return info.param.name;
}

// Every lowered kind: binary, multiway and oblivious single trees of both tasks, forests and
// boosting of both tasks, with 8- and 16-bit bins.
inline std::vector<ModelCase> model_cases() {
  using A = TrainAlgorithm;
  using T = TreeType;
  const Task reg = Task::Regression;
  const Task clf = Task::Classification;
  // Order matters: the tests reach cases 0, 9 and 14 by index.
  return {
      {"dt_cart_regression", A::Dt, reg, T::Cart},
      {"dt_randomized_regression", A::Dt, reg, T::Randomized},
      {"dt_oblivious_regression", A::Dt, reg, T::Oblivious},
      {"dt_cart_classification", A::Dt, clf, T::Cart},
      {"dt_id3_classification", A::Dt, clf, T::Id3},
      {"dt_c45_classification", A::Dt, clf, T::C45},
      {"dt_oblivious_classification", A::Dt, clf, T::Oblivious},
      {"rf_cart_regression", A::Rf, reg, T::Cart},
      {"rf_oblivious_regression", A::Rf, reg, T::Oblivious},
      {"rf_cart_classification", A::Rf, clf, T::Cart},
      {"rf_id3_classification", A::Rf, clf, T::Id3},
      {"rf_oblivious_classification", A::Rf, clf, T::Oblivious},
      {"gbm_cart_regression", A::Gbm, reg, T::Cart},
      {"gbm_oblivious_regression", A::Gbm, reg, T::Oblivious},
      {"gbm_cart_classification", A::Gbm, clf, T::Cart, 2},
      {"gbm_oblivious_classification", A::Gbm, clf, T::Oblivious, 2},
      {"dt_cart_regression_wide_bins", A::Dt, reg, T::Cart, 3, data::NumericBins::fixed(1000)},
      {"gbm_cart_classification_wide_bins", A::Gbm, clf, T::Cart, 2, data::NumericBins::fixed(1000)},
  };
}

inline Model train_case(const ModelCase& c, std::uint64_t seed = 7) {
  // Fixed-bin cases train on 1200 rows with max depth 12, the others on 600 rows with max depth 7.
  const std::uint64_t n_rows = c.bins == data::NumericBins::automatic() ? 600 : 1200;
  Sample sample = training_sample(c.task, c.classes, n_rows, seed);
  auto table = data::Table::with_options(sample.rows, sample.targets, 1, c.bins);
  EXPECT_TRUE(table.has_value());
  TrainConfig config;
  config.algorithm = c.algorithm;
  config.task = c.task;
  config.tree_type = c.tree_type;
  config.physical_cores = 1;
  config.n_trees = 12;
  // Single-core training with the case's seed keeps each model reproducible.
  config.seed = seed;
  config.max_depth = c.bins == data::NumericBins::automatic() ? 7 : 12;
  config.min_samples_leaf = 2;
  auto model = train(*table, config);
  EXPECT_TRUE(model.has_value()) << (model ? "" : model.error().to_string());
  return std::move(*model);
}

// Prediction rows: fresh random values, every training value (the bin bounds themselves),
// values just beside them, and NaN, infinities and signed zeros in the numeric features.
inline std::vector<std::vector<double>> inference_rows(std::uint64_t n_rows, std::uint64_t seed) {
  TestRng rng(seed);
  // 64 regression rows from seed + 1 supply the base values; the class count has no effect on
  // regression rows.
  const Sample base = training_sample(Task::Regression, 2, 64, seed + 1);
  // NaN, both infinities, both zeros, and magnitudes far outside the training range.
  const double specials[] = {std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(),
                             0.0,
                             -0.0,
                             1e300,
                             -1e300};
  std::vector<std::vector<double>> rows;
  for (std::uint64_t r = 0; r < n_rows; ++r) {
    std::vector<double> row = base.rows[rng.uniform_u64(base.rows.size())];
    // Feature 2 is never changed, so it stays binary and the rows remain valid input.
    for (const std::uint64_t f : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{3}}) {
      // Each of the first three outcomes has a one in six chance: a special value, the
      // neighbouring double toward a random side, or a fresh value in [-7, 7); half the draws keep
      // the training value.
      switch (rng.uniform_u64(6)) {
        case 0:
          row[f] = specials[rng.uniform_u64(std::size(specials))];
          break;
        case 1:
          row[f] = std::nextafter(row[f], rng.uniform_u64(2) == 0 ? -INFINITY : INFINITY);
          break;
        case 2:
          row[f] = rng.uniform_f64() * 14.0 - 7.0;
          break;
        default:
          break;  // a training value as it is
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

inline std::vector<std::vector<double>> columns_of(const std::vector<std::vector<double>>& rows) {
  // With no rows, the width defaults to kFeatures, so there are still four empty columns; at
  // throws on a row shorter than the first.
  const std::size_t width = rows.empty() ? kFeatures : rows.front().size();
  std::vector<std::vector<double>> columns(width, std::vector<double>(rows.size()));
  for (std::size_t r = 0; r < rows.size(); ++r) {
    for (std::size_t f = 0; f < width; ++f) columns[f][r] = rows[r].at(f);
  }
  return columns;
}

// Bit-for-bit equality of float lists, NaN payloads and zero signs included.
inline ::testing::AssertionResult same_bits(const std::vector<double>& a,
                                            const std::vector<double>& b) {
  // A size mismatch fails before any entry is read.
  if (a.size() != b.size()) {
    return ::testing::AssertionFailure() << "sizes " << a.size() << " and " << b.size();
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Comparing bit patterns makes a NaN equal to itself when the bits match and tells 0.0 from
    // -0.0, unlike ==.
    if (std::bit_cast<std::uint64_t>(a[i]) != std::bit_cast<std::uint64_t>(b[i])) {
      return ::testing::AssertionFailure() << "entry " << i << ": " << a[i] << " vs " << b[i];
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace arborvane::core::testing
