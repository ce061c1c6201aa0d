// One trained model read by many threads at once, and many trainings sharing one table, must
// give what a single thread gets: a model is immutable once trained and a table read-only.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/lib/model.hpp"
#include "core/lib/train.hpp"
#include "data/table.hpp"

namespace arborvane::core {
namespace {

// Both tests start this many threads and size their per-thread agreement vectors with it.
constexpr std::size_t kThreads = 8;

// Each row has three features: sin(0.37·r), the parity r % 2, and cos(r)·5 rounded to an integer
// in [-5, 5]. Rows depend only on r, so the 64 prediction rows are the first 64 of the 240
// training rows.
std::vector<std::vector<double>> feature_rows(std::size_t n_rows) {
  std::vector<std::vector<double>> rows;
  for (std::size_t r = 0; r < n_rows; ++r) {
    rows.push_back({std::sin(double(r) * 0.37), double(r % 2), std::round(std::cos(r) * 5.0)});
  }
  return rows;
}

struct Kind {
  TrainAlgorithm algorithm;
  Task task;
  TreeType tree_type;
};

// Boosting classifies two classes, the other learners three.
data::Table table_for(const Kind& kind) {
  auto rows = feature_rows(240);
  std::vector<double> targets;
  const bool third_class = kind.algorithm != TrainAlgorithm::Gbm;
  for (const auto& row : rows) {
    // For example, r = 1 gives sin(0.37) ≈ 0.362, parity 1 and round(2.70) = 3, so score ≈ 1.962.
    // That is class 2 with three classes and class 1 for boosting.
    const double score = row[0] + row[1] + 0.2 * row[2];
    targets.push_back(kind.task == Task::Regression
                          ? score
                          : double(score > 0.5) + double(third_class && score > 1.5));
  }
  // One canary and automatically chosen numeric bins, unlike the fixed 128-bin tables of the
  // classifier helpers.
  auto table = data::Table::with_options(std::move(rows), std::move(targets), 1,
                                         data::NumericBins::automatic());
  EXPECT_TRUE(table.has_value());
  return std::move(*table);
}

// Both tests compare every run with one earlier single-thread run, so seed, depth and tree count
// are fixed here; only physical_cores varies.
TrainConfig config_for(const Kind& kind, std::uint64_t threads) {
  TrainConfig config;
  config.algorithm = kind.algorithm;
  config.task = kind.task;
  config.tree_type = kind.tree_type;
  config.physical_cores = threads;
  config.max_depth = 4;
  config.n_trees = 6;
  config.seed = 11;
  // Out-of-bag computation is turned on only for random forests.
  config.compute_oob = kind.algorithm == TrainAlgorithm::Rf;
  return config;
}

// Runs `work(i)` on kThreads threads started together.
template <class Work>
void on_threads(Work work) {
  std::vector<std::thread> threads;
  // Capturing work by reference is valid because every thread is joined before on_threads returns.
  for (std::size_t i = 0; i < kThreads; ++i) threads.emplace_back([&work, i] { work(i); });
  for (std::thread& thread : threads) thread.join();
}

template <class Result, class Value>
bool holds(const Result& result, const Value& value) {
  // Reports false for an error result instead of dereferencing it.
  return result.has_value() && *result == value;
}

class ConcurrentUse : public ::testing::TestWithParam<Kind> {};

TEST_P(ConcurrentUse, ThreadsPredictingWithOneModelGetTheSingleThreadResults) {
  // The reference predictions come from a model trained with physical_cores = 1.
  const auto model = train(table_for(GetParam()), config_for(GetParam(), 1));
  ASSERT_TRUE(model.has_value()) << model.error().to_string();
  const auto rows = feature_rows(64);
  // Columns f0, f1 and f2 hold the same values as the rows, so named-column prediction must equal
  // row prediction.
  std::map<std::string, std::vector<double>> named;
  for (const auto& row : rows) {
    named["f0"].push_back(row[0]);
    named["f1"].push_back(row[1]);
    named["f2"].push_back(row[2]);
  }
  const auto values = model->predict_rows(rows);
  ASSERT_TRUE(values.has_value());
  const bool classifier = GetParam().task == Task::Classification;
  // For regression, a default-constructed std::expected holds a value-initialized ProbabilityRows.
  // The check below then passes, and the threads skip the probability comparison.
  const auto probabilities = classifier ? model->predict_proba_rows(rows)
                                        : std::expected<ProbabilityRows, PredictError>{};
  ASSERT_TRUE(probabilities.has_value());
  const std::string text = model->serialize();

  // The elements are int rather than bool because each thread writes only its own element.
  // std::vector<bool> packs neighbours into shared words, so concurrent writes to it would race.
  std::vector<int> agreed(kThreads, 0);
  on_threads([&](std::size_t i) {
    bool same = holds(model->predict_rows(rows), *values) &&
                holds(model->predict_named_columns(named), *values) && model->serialize() == text;
    if (classifier) {
      const auto again = model->predict_proba_rows(rows);
      same = same && again.has_value() && again->values == probabilities->values;
    }
    agreed[i] = same;
  });
  EXPECT_EQ(agreed, std::vector<int>(kThreads, 1));
}

TEST_P(ConcurrentUse, TrainingsSharingOneTableGetTheSingleThreadModel) {
  const data::Table table = table_for(GetParam());
  const auto expected = train(table, config_for(GetParam(), 1));
  ASSERT_TRUE(expected.has_value()) << expected.error().to_string();
  const std::string text = expected->serialize();

  std::vector<int> agreed(kThreads, 0);
  on_threads([&](std::size_t i) {
    // Half the trainings run on a pool of their own, half on their calling thread.
    const auto model = train(table, config_for(GetParam(), 1 + i % 2));
    // Identical serialized text is taken as proof of an identical model.
    agreed[i] = model.has_value() && model->serialize() == text;
  });
  EXPECT_EQ(agreed, std::vector<int>(kThreads, 1));
}

// Each algorithm is paired with both tasks, and every entry uses a different tree type for its
// task.
INSTANTIATE_TEST_SUITE_P(
    EveryAlgorithm, ConcurrentUse,
    ::testing::Values(Kind{TrainAlgorithm::Dt, Task::Classification, TreeType::C45},
                      Kind{TrainAlgorithm::Dt, Task::Regression, TreeType::Oblivious},
                      Kind{TrainAlgorithm::Rf, Task::Classification, TreeType::Cart},
                      Kind{TrainAlgorithm::Rf, Task::Regression, TreeType::Randomized},
                      Kind{TrainAlgorithm::Gbm, Task::Classification, TreeType::Oblivious},
                      Kind{TrainAlgorithm::Gbm, Task::Regression, TreeType::Cart}));

}  // namespace
}  // namespace arborvane::core
