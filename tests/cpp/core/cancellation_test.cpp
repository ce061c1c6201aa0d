/*
 * Tests that a requested cancellation token, installed through a CancellationScope, makes
 * training, table binning and ensemble prediction throw platform::Cancelled. An installed but
 * unrequested token must leave trained models and their predictions equal to those trained with no
 * token. table_for builds deterministic tables from the row index, and config_for turns a learner
 * Case into a small four-tree configuration. The parameterized test runs each listed learner on
 * one thread and then on two, and a further test requests the token from another thread while
 * training runs.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "core/lib/train.hpp"
#include "data/table.hpp"
#include "platform/cancellation.hpp"

namespace arborvane::core {
namespace {

// Rows are (sin(0.37r), cos(1.91r), r mod 7). A classification target is 1 when the first two
// features sum above zero, else 0; a regression target is 3a+b. For r=0: a=0 and b=1, so the class
// is 1 and the regression target is 1.
data::Table table_for(Task task, std::size_t n_rows = 300, std::uint64_t canaries = 1) {
  std::vector<std::vector<double>> rows;
  std::vector<double> targets;
  for (std::size_t r = 0; r < n_rows; ++r) {
    const double a = std::sin(double(r) * 0.37);
    const double b = std::cos(double(r) * 1.91);
    rows.push_back({a, b, double(r % 7)});
    targets.push_back(task == Task::Classification ? double(a + b > 0.0) : a * 3.0 + b);
  }
  auto table = data::Table::with_options(std::move(rows), std::move(targets), canaries,
                                         data::NumericBins::automatic());
  // EXPECT rather than ASSERT, because gtest's fatal ASSERT macros can only be used in functions
  // returning void.
  EXPECT_TRUE(table.has_value());
  return std::move(*table);
}

struct Case {
  TrainAlgorithm algorithm;
  Task task;
  TreeType tree_type;
};

TrainConfig config_for(const Case& c, std::uint64_t threads) {
  TrainConfig config;
  config.algorithm = c.algorithm;
  config.task = c.task;
  config.tree_type = c.tree_type;
  config.physical_cores = threads;
  // Four trees keep each training short while still giving ensembles more than one tree to stop
  // between.
  config.n_trees = 4;
  return config;
}

class TrainingCancellation : public ::testing::TestWithParam<Case> {};

// Without a pool nothing but the learner's own safe points can stop it, so each learner is
// shown to have one; with a pool the workers stop too.
TEST_P(TrainingCancellation, ARequestedTokenStopsTrainingAndAnUnrequestedOneChangesNothing) {
  const data::Table table = table_for(GetParam().task);
  // Each thread count runs three trainings in turn: with no token, under a quiet token, and under
  // a requested one.
  for (const std::uint64_t threads : {1, 2}) {
    SCOPED_TRACE(threads);
    const TrainConfig config = config_for(GetParam(), threads);
    const auto plain = train(table, config);
    ASSERT_TRUE(plain.has_value()) << plain.error().to_string();

    platform::CancellationToken quiet;
    const platform::CancellationScope scope(&quiet);
    const auto watched = train(table, config);
    ASSERT_TRUE(watched.has_value());
    // Both the model and its predictions must match, so merely watching a token leaves results
    // untouched.
    EXPECT_TRUE(*watched == *plain);
    EXPECT_EQ(watched->predict_table(table), plain->predict_table(table));

    platform::CancellationToken stop;
    stop.request();
    // Opened while `scope` is still alive; the expected throw shows that the requested token is
    // the one training observes.
    const platform::CancellationScope stopped(&stop);
    EXPECT_THROW((void)train(table, config), platform::Cancelled);
  }
}

INSTANTIATE_TEST_SUITE_P(
    EveryLearner, TrainingCancellation,
    ::testing::Values(Case{TrainAlgorithm::Dt, Task::Classification, TreeType::Cart},
                      Case{TrainAlgorithm::Dt, Task::Classification, TreeType::Id3},
                      Case{TrainAlgorithm::Dt, Task::Classification, TreeType::Oblivious},
                      Case{TrainAlgorithm::Dt, Task::Regression, TreeType::Cart},
                      Case{TrainAlgorithm::Dt, Task::Regression, TreeType::Oblivious},
                      Case{TrainAlgorithm::Rf, Task::Classification, TreeType::Cart},
                      Case{TrainAlgorithm::Rf, Task::Regression, TreeType::Randomized},
                      Case{TrainAlgorithm::Gbm, Task::Classification, TreeType::Cart},
                      Case{TrainAlgorithm::Gbm, Task::Regression, TreeType::Oblivious}),
    [](const ::testing::TestParamInfo<Case>& info) {
      const Case& c = info.param;
      // Names are the algorithm name, the task word and the tree type's integer value, which keeps
      // each of the nine cases distinct.
      return std::string(algorithm_name(c.algorithm)) +
             (c.task == Task::Classification ? "Classification" : "Regression") +
             std::to_string(static_cast<int>(c.tree_type));
    });

TEST(TrainingCancellation, ARequestFromAnotherThreadStopsALongTraining) {
  const data::Table table = table_for(Task::Regression, 2000);
  TrainConfig config = config_for({TrainAlgorithm::Rf, Task::Regression, TreeType::Cart}, 2);
  config.n_trees = 1'000'000;  // far longer than anyone waits: only the request ends it
  platform::CancellationToken token;
  std::exception_ptr outcome;
  // The scope is opened on the training thread itself, and the token is captured by reference, so
  // the main thread's request reaches it.
  std::thread trainer([&] {
    const platform::CancellationScope scope(&token);
    try {
      (void)train(table, config);
    } catch (...) {
      // An exception cannot leave the thread, so it is stored and checked on the main thread after
      // join.
      outcome = std::current_exception();
    }
  });
  // Gives training time to start; a request made before training begins must still end in
  // Cancelled.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  token.request();
  trainer.join();
  // A null outcome means training returned normally, which the huge tree count rules out unless
  // cancellation failed.
  ASSERT_TRUE(outcome);
  EXPECT_THROW(std::rethrow_exception(outcome), platform::Cancelled);
}

TEST(TableCancellation, BinningStopsBetweenColumns) {
  platform::CancellationToken stop;
  stop.request();
  // The token is requested before with_options is called, so binning must notice it while building
  // columns.
  const platform::CancellationScope scope(&stop);
  std::vector<std::vector<double>> rows(50, std::vector<double>{0.5, 1.5, 2.5});
  EXPECT_THROW((void)data::Table::with_options(std::move(rows), std::vector<double>(50, 0.0), 1,
                                               data::NumericBins::automatic()),
               platform::Cancelled);
}

TEST(PredictionCancellation, EnsemblesStopBetweenTrees) {
  for (const Case c : {Case{TrainAlgorithm::Rf, Task::Regression, TreeType::Cart},
                       Case{TrainAlgorithm::Rf, Task::Classification, TreeType::Cart},
                       Case{TrainAlgorithm::Gbm, Task::Regression, TreeType::Cart}}) {
    const data::Table table = table_for(c.task, 300, 0);  // no canary stops boosting early
    TrainConfig config = config_for(c, 1);
    const auto model = train(table, config);
    ASSERT_TRUE(model.has_value());
    // At least two trees, so there is a point between trees at which prediction can stop.
    ASSERT_GE(model->tree_count(), 2u);
    platform::CancellationToken stop;
    stop.request();
    const platform::CancellationScope scope(&stop);
    EXPECT_THROW((void)model->predict_table(table), platform::Cancelled);
    if (c.task == Task::Classification) {
      EXPECT_THROW((void)model->predict_proba_table(table), platform::Cancelled);
    }
  }
}

}  // namespace
}  // namespace arborvane::core
