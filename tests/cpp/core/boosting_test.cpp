/*
 * Checks gradient boosting from configuration to prediction: the order and text of its validation
 * errors, the encoding of two classes and the base score, GOSS counts and ordering, how trees are
 * fitted, early stopping when a canary wins the root, independence from the pool, the reported
 * metadata, and raw scores, labels and probabilities. Helpers build random normal tables or small
 * BinTables, and train() turns a training error into a test failure. Several tests rebuild by hand
 * what training must do (derivatives at the base score, the GOSS sample of an iteration, weighted
 * derivatives, leaf steps) and require the model to match exactly.
 */
#include "core/boosting/gradient_boosting.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <compare>
#include <cstdint>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "core/boosting/goss.hpp"
#include "core/bootstrap/bootstrap.hpp"
#include "core/forest/table_views.hpp"
#include "core/lib/model.hpp"
#include "core/ir/metadata_export.hpp"
#include "data/table.hpp"
#include "platform/parallel.hpp"
#include "platform/rng.hpp"
#include "tests/cpp/core/second_order_test_support.hpp"

namespace arborvane::core {
namespace {

using testing::binary;
using testing::canary;
using testing::BinTable;
using testing::numeric;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// Per the seed test below, leaving the seed unset trains the same trees as this value.
constexpr std::uint64_t kDefaultSeed = 2953150189ULL;

// Only the algorithm, task and tree type are set. Every other setting keeps TrainConfig's default.
TrainConfig boosting_config(Task task, TreeType tree_type = TreeType::Cart) {
  TrainConfig config;
  config.algorithm = TrainAlgorithm::Gbm;
  config.task = task;
  config.tree_type = tree_type;
  return config;
}

// On a training error this records the error text as a failure and returns a default-constructed
// model, so the calling test goes on and its later checks fail against the empty model.
GradientBoostedTrees train(const data::TableAccess& table, const TrainConfig& config,
                           platform::ThreadPool* pool = nullptr) {
  auto model = GradientBoostedTrees::train(table, config, pool);
  if (!model) {
    ADD_FAILURE() << model.error().to_string();
    return {};
  }
  return std::move(*model);
}

// Requires a StandardRegressionTree structure, since std::get throws otherwise. The root's
// sample_count is read from whichever node alternative the root holds.
std::uint64_t root_sample_count(const DecisionTreeRegressor& model) {
  const auto& tree = std::get<StandardRegressionTree>(model.structure);
  return std::visit([](const auto& node) { return node.sample_count; }, tree.nodes.at(tree.root));
}

// Random rows of `features` normal features; targets follow the first two features (classes
// 2.0 and 5.0 for classification).
data::Table random_table(std::size_t rows, std::size_t features, std::uint64_t canaries,
                         std::uint32_t seed, Task task) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::vector<std::vector<double>> x(rows);
  std::vector<double> y(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t f = 0; f < features; ++f) x[r].push_back(normal(rng));
    // Needs at least two features. The signal is 2 * x0 + x1^2 plus noise.
    const double signal = 2.0 * x[r][0] + x[r][1] * x[r][1] + 0.3 * normal(rng);
    // Classification thresholds the signal at 1.0, so the labels are 5.0 above it and 2.0 at or
    // below it.
    y[r] = task == Task::Regression ? signal : (signal > 1.0 ? 5.0 : 2.0);
  }
  return *data::Table::with_options(std::move(x), std::move(y), canaries,
                                    data::NumericBins::automatic());
}

// Builds a pool with the given number of threads. EXPECT_TRUE records a failure if creation
// returns no value.
std::unique_ptr<platform::ThreadPool> make_pool(std::size_t threads) {
  auto pool = platform::ThreadPool::create(threads);
  EXPECT_TRUE(pool.has_value());
  return std::move(*pool);
}

// ---------------------------------------------------------------------------------------------
// Errors

struct ErrorCase {
  const char* name;
  Task task;
  std::vector<double> targets;
  std::optional<double> learning_rate;
  std::optional<double> top;
  std::optional<double> other;
  std::string text;
};

// Makes gtest print a case by its name instead of dumping its fields.
void PrintTo(const ErrorCase& c, std::ostream* out) { *out << c.name; }

class BoostingErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(BoostingErrors, ReportsTheFirstFailingCheck) {
  const ErrorCase& c = GetParam();
  // One numeric feature with every bin 0 and one row per target, so the row count follows the
  // targets. An empty target list gives an empty table.
  const BinTable table({numeric(std::vector<std::uint16_t>(c.targets.size(), 0))}, c.targets);
  TrainConfig config = boosting_config(c.task);
  config.learning_rate = c.learning_rate;
  config.top_gradient_fraction = c.top;
  config.other_gradient_fraction = c.other;
  const auto model = GradientBoostedTrees::train(table, config, nullptr);
  ASSERT_FALSE(model.has_value());
  EXPECT_EQ(model.error().to_string(), c.text);
}

// Shared prefix of the other-fraction message. Each case appends the other fraction it was given.
const std::string kOtherText =
    "other_gradient_fraction must be in the interval [0, 1), and top_gradient_fraction + "
    "other_gradient_fraction must be at most 1. Found ";

// The cases fix the check order: empty targets, then learning rate, then top fraction, then other
// fraction and the sum, then finite targets, then class count. A case with several bad settings
// reports only the earliest, for example a zero learning rate alongside bad fractions.
INSTANTIATE_TEST_SUITE_P(
    Boosting, BoostingErrors,
    ::testing::Values(
        ErrorCase{"EmptyTableFirst", Task::Regression, {}, 0.0, 1.5, -1.0,
                  "Cannot train on an empty target vector."},
        ErrorCase{"ZeroLearningRateBeforeFractions", Task::Regression, {1, 2}, 0.0, 1.5, 2.0,
                  "learning_rate must be finite and greater than 0. Found 0."},
        ErrorCase{"NegativeLearningRate", Task::Regression, {1, 2}, -0.5, {}, {},
                  "learning_rate must be finite and greater than 0. Found -0.5."},
        ErrorCase{"NaNLearningRate", Task::Regression, {1, 2}, kNaN, {}, {},
                  "learning_rate must be finite and greater than 0. Found NaN."},
        ErrorCase{"InfiniteLearningRate", Task::Regression, {1, 2}, kInf, {}, {},
                  "learning_rate must be finite and greater than 0. Found inf."},
        ErrorCase{"ZeroTopFraction", Task::Regression, {1, 2}, {}, 0.0, -1.0,
                  "top_gradient_fraction must be in the interval (0, 1]. Found 0."},
        ErrorCase{"TopFractionAboveOne", Task::Regression, {1, 2}, {}, 1.5, {},
                  "top_gradient_fraction must be in the interval (0, 1]. Found 1.5."},
        ErrorCase{"OtherFractionOne", Task::Regression, {1, 2}, {}, 0.0001, 1.0,
                  kOtherText + "1."},
        ErrorCase{"NegativeOtherFraction", Task::Regression, {1, 2}, {}, {}, -0.1,
                  kOtherText + "-0.1."},
        ErrorCase{"FractionsAddingPastOne", Task::Regression, {1, 2}, {}, 0.7, 0.4,
                  kOtherText + "0.4."},
        ErrorCase{"FractionsBeforeTargets", Task::Classification, {kNaN}, {}, 0.7, 0.4,
                  kOtherText + "0.4."},
        ErrorCase{"NonFiniteRegressionTarget", Task::Regression, {1, 2, kNaN, kInf}, {}, {}, {},
                  "Boosting targets must be finite values. Found NaN at row 2."},
        ErrorCase{"NonFiniteClassTargetBeforeClassCount", Task::Classification, {1, -kInf, 2, 3},
                  {}, {}, {}, "Boosting targets must be finite values. Found -inf at row 1."},
        ErrorCase{"OneClass", Task::Classification, {4, 4, 4}, {}, {}, {},
                  "Gradient boosting currently supports binary classification only. Found 1 "
                  "classes."},
        ErrorCase{"ThreeClasses", Task::Classification, {1, 2, 1, 3, 2}, {}, {}, {},
                  "Gradient boosting currently supports binary classification only. Found 3 "
                  "classes."}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return info.param.name; });

// Wrapping the learner's error inside a BoostingError leaves the learner's text unchanged.
TEST(BoostingErrors, LearnerErrorsKeepTheirText) {
  const BoostingError error{BoostingError::SecondOrder{
      SecondOrderRegressionTreeError{SecondOrderRegressionTreeError::NegativeHessian{-2.5, 7}}}};
  EXPECT_EQ(error.to_string(), "Hessians must be non-negative. Found -2.5 at row 7.");
}

// ---------------------------------------------------------------------------------------------
// Targets and base scores

TEST(BoostingTargets, TwoClassesAreEncodedByOrder) {
  // The labels are sorted ascending to [2, 5], and rows with the higher label encode as 1. Three
  // of four rows are positive, so the base score is log(0.75 / 0.25) = log 3. No trees are needed
  // for that.
  const BinTable table({numeric({0, 0, 0, 0})}, {5.0, 2.0, 5.0, 5.0});
  const auto targets = binary_classification_targets(table);
  ASSERT_TRUE(targets.has_value());
  EXPECT_EQ(targets->class_labels, (std::vector<double>{2.0, 5.0}));
  EXPECT_EQ(targets->encoded, (std::vector<double>{1.0, 0.0, 1.0, 1.0}));

  TrainConfig config = boosting_config(Task::Classification);
  config.n_trees = 0;
  const GradientBoostedTrees model = train(table, config);
  EXPECT_EQ(model.class_labels, (std::vector<double>{2.0, 5.0}));
  EXPECT_DOUBLE_EQ(model.base_score, std::log(0.75 / 0.25));
}

TEST(BoostingTargets, ClassesAreDistinctBitPatterns) {
  // 0.0 and -0.0 compare equal but count as two classes by bit pattern. -0.0 orders first, so it
  // is the lower label and the +0.0 rows encode as 1.
  const BinTable table({numeric({0, 0, 0})}, {0.0, -0.0, 0.0});
  const auto targets = binary_classification_targets(table);
  ASSERT_TRUE(targets.has_value());
  ASSERT_EQ(targets->class_labels.size(), 2U);
  EXPECT_TRUE(std::signbit(targets->class_labels[0]));
  EXPECT_FALSE(std::signbit(targets->class_labels[1]));
  EXPECT_EQ(targets->encoded, (std::vector<double>{1.0, 0.0, 1.0}));
  // With no rows there are zero classes, which fails the two-class check.
  const BinTable none({}, {});
  EXPECT_EQ(binary_classification_targets(none).error().to_string(),
            "Gradient boosting currently supports binary classification only. Found 0 classes.");
}

TEST(BoostingTargets, EqualRegressionTargetsLeaveNothingToFit) {
  const BinTable table({numeric({0, 1, 2, 3, 0, 1}), binary({0, 1, 0, 1, 1, 0})},
                          std::vector<double>(6, 3.25));
  TrainConfig config = boosting_config(Task::Regression);
  config.n_trees = 5;
  // Every row is sampled for every tree, so no tree sees a subset.
  config.top_gradient_fraction = 1.0;
  config.other_gradient_fraction = 0.0;
  const GradientBoostedTrees model = train(table, config);
  EXPECT_EQ(model.base_score, 3.25);
  // All five trees are kept even though each one only adds zero.
  ASSERT_EQ(model.trees.size(), 5U);
  for (const DecisionTreeRegressor& tree : model.trees) {
    const auto& nodes = std::get<StandardRegressionTree>(tree.structure).nodes;
    ASSERT_EQ(nodes.size(), 1U);
    // EXPECT_EQ compares with ==, so a -0.0 leaf passes against 0.0.
    EXPECT_EQ(std::get<regression_node::Leaf>(nodes[0]).value, 0.0);  // -0 / (6 + 1)
  }
  EXPECT_EQ(model.predict_table(table), std::vector<double>(6, 3.25));
}

// ---------------------------------------------------------------------------------------------
// Gradient-based one-side sampling

TEST(BoostingGoss, SelectionWorkedOutByHand) {
  const std::vector<double> gradients{0.5, -3.0, 1.0, 3.0, -0.5, 2.0, 0.0, -2.0, 1.0, -0.0};
  std::vector<std::uint64_t> candidates(10);
  std::iota(candidates.begin(), candidates.end(), std::uint64_t{0});
  const std::uint64_t seed = 12345;
  // Ten rows, with the top fraction at 0.2 and the other fraction at 0.3.
  const GossSample sample = select_goss_rows(candidates, gradients, {0.2, 0.3}, seed);

  // |g| descending, lower row first among equals: 1 3 | 5 7 2 8 0 4 6 9. Top: ceil(0.2 * 10).
  // Others: ceil(0.3 * 8) = 3 of the shuffled remainder.
  std::vector<std::uint64_t> rest{5, 7, 2, 8, 0, 4, 6, 9};
  // Reproduces the selection's shuffle: ChaCha12 over the eight remainder rows, seeded from the
  // seed XORed with a fixed constant. The first three shuffled rows are kept.
  platform::ChaCha12Rng rng(seed ^ 0x5D1781ED3ECB4F0FULL);
  rng.shuffle(std::span<std::uint64_t>(rest));
  EXPECT_EQ(sample.rows, (std::vector<std::uint64_t>{1, 3, rest[0], rest[1], rest[2]}));
  EXPECT_EQ(sample.top_count, 2U);
  // The weight on the sampled others is (1 - 0.2) / 0.3, about 2.667.
  EXPECT_EQ(sample.other_weight, (1.0 - 0.2) / 0.3);

  // The candidates' order and the seed's other users do not matter; the seed does.
  const std::vector<std::uint64_t> scrambled{9, 2, 4, 0, 7, 1, 8, 3, 6, 5};
  EXPECT_EQ(select_goss_rows(scrambled, gradients, {0.2, 0.3}, seed).rows, sample.rows);
}

TEST(BoostingGoss, CountsFollowTheFractions) {
  // Expected counts: top = max(1, ceil(top * n)) capped at n, and other = ceil(other * (n - top))
  // capped at n - top. For n = 7 with {0.3, 0.5}: ceil(2.1) = 3 top, then ceil(0.5 * 4) = 2. For n
  // = 3 with {0.001, 0.999}: the top count is raised to 1, then ceil(1.998) = 2.
  struct Case {
    std::size_t n;
    GossFractions fractions;
    std::uint64_t top;
    std::uint64_t other;
  };
  for (const Case& c : {Case{10, {0.2, 0.1}, 2, 1}, Case{10, {1.0, 0.0}, 10, 0},
                        Case{10, {0.05, 0.0}, 1, 0}, Case{7, {0.3, 0.5}, 3, 2},
                        Case{1, {0.2, 0.1}, 1, 0}, Case{10, {0.5, 0.5}, 5, 3},
                        Case{3, {0.001, 0.999}, 1, 2}}) {
    std::vector<std::uint64_t> rows(c.n);
    std::iota(rows.begin(), rows.end(), std::uint64_t{0});
    std::vector<double> gradients(c.n);
    // sin(r) gives the ten rows distinct magnitudes, so only the counts are under test here.
    for (std::size_t r = 0; r < c.n; ++r) gradients[r] = std::sin(static_cast<double>(r));
    const GossSample sample = select_goss_rows(rows, gradients, c.fractions, 3);
    EXPECT_EQ(sample.top_count, c.top) << c.n << " " << c.fractions.top;
    EXPECT_EQ(sample.rows.size(), c.top + c.other) << c.n << " " << c.fractions.other;
  }
}

TEST(BoostingGoss, OrderMatchesAStableSortOracle) {
  // Many ties, both zeros, extremes; candidates with repeats as a bootstrap draws them.
  const std::vector<double> values{-2.0, -1.0, -0.0, 0.0, 1.0, 2.0, 1e300, -1e-300, 5e-324,
                                   -5e-324, 0.25, -0.25};
  std::mt19937 rng(8);
  // Either every row once in ascending order, or n plus up to 99 draws with replacement, so
  // repeated and missing rows both occur.
  for (const bool ascending : {true, false}) {
    for (int trial = 0; trial < 20; ++trial) {
      const std::size_t n_rows = 1 + rng() % 3000;
      std::vector<double> gradients(n_rows);
      for (double& g : gradients) g = values[rng() % values.size()];
      std::vector<std::uint64_t> candidates(ascending ? n_rows : n_rows + rng() % 100);
      for (std::size_t i = 0; i < candidates.size(); ++i) {
        candidates[i] = ascending ? i : rng() % n_rows;
      }
      std::vector<std::uint64_t> expected = candidates;
      // Sorting the ids first makes ties, repeated ids included, come out in ascending row order.
      // That fixes the exact sequence the function must return.
      std::sort(expected.begin(), expected.end());
      std::stable_sort(expected.begin(), expected.end(), [&](std::uint64_t a, std::uint64_t b) {
        return std::strong_order(std::fabs(gradients[a]), std::fabs(gradients[b])) > 0;
      });
      EXPECT_EQ(order_by_absolute_gradient(candidates, gradients), expected);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Training

TEST(BoostingTraining, FirstTreeIsFittedToTheSampledDerivatives) {
  // Grows a one-tree model, rebuilds its first iteration by hand, and requires the tree to be
  // identical, for both tasks, with and without bootstrap.
  for (const Task task : {Task::Regression, Task::Classification}) {
    for (const bool bootstrap : {false, true}) {
      const data::Table table = random_table(600, 4, 1, 3, task);
      TrainConfig config = boosting_config(task);
      config.n_trees = 1;
      config.max_depth = 4;
      config.seed = 42;
      config.bootstrap = bootstrap;
      config.top_gradient_fraction = 0.3;
      config.other_gradient_fraction = 0.2;
      config.max_features = MaxFeatures{MaxFeatures::Kind::Count, 3};
      const GradientBoostedTrees model = train(table, config);
      ASSERT_EQ(model.trees.size(), 1U);

      // Derivatives of every row at the base score, then the sample of iteration 0.
      std::vector<double> targets(table.targets());
      // Classification derivatives use the 0/1 encoding, not the raw labels 2 and 5.
      if (task == Task::Classification) targets = binary_classification_targets(table)->encoded;
      std::vector<double> g(targets.size());
      std::vector<double> h(targets.size());
      for (std::size_t r = 0; r < g.size(); ++r) {
        if (task == Task::Regression) {
          // Squared loss: gradient = score - target, hessian 1. The logistic branch uses p -
          // target and p(1 - p), floored at 1e-12.
          g[r] = model.base_score - targets[r];
          h[r] = 1.0;
        } else {
          const double p = sigmoid(model.base_score);
          g[r] = p - targets[r];
          h[r] = std::max(p * (1.0 - p), 1e-12);
        }
      }
      // Iteration 0's seed from tree_seed drives the bootstrap draw, the GOSS selection and the
      // tree's own options alike.
      const std::uint64_t seed = tree_seed(0, 42);
      std::vector<std::uint64_t> candidates(table.n_rows());
      std::iota(candidates.begin(), candidates.end(), std::uint64_t{0});
      if (bootstrap) candidates = BootstrapSampler{table.n_rows()}.sample_with_oob(seed).rows;
      const GossSample sample = select_goss_rows(candidates, g, {0.3, 0.2}, seed);
      std::vector<double> sample_g;
      std::vector<double> sample_h;
      for (std::size_t i = 0; i < sample.rows.size(); ++i) {
        // Top rows keep their derivatives. Sampled others have both gradient and hessian
        // multiplied by other_weight.
        const double weight = i < sample.top_count ? 1.0 : sample.other_weight;
        sample_g.push_back(i < sample.top_count ? g[sample.rows[i]] : g[sample.rows[i]] * weight);
        sample_h.push_back(i < sample.top_count ? h[sample.rows[i]] : h[sample.rows[i]] * weight);
      }
      // The view follows the sample's order, so position i of the view pairs with sample_g[i] and
      // sample_h[i].
      const SampledTable view(table, sample.rows);
      // Mirrors the training config: 3 features from the Count setting, depth 4, split 2, leaf 1.
      // Everything else keeps its default.
      SecondOrderTreeOptions options;
      options.max_features = 3;
      options.max_depth = 4;
      options.min_samples_split = 2;
      options.min_samples_leaf = 1;
      options.seed = seed;
      const auto expected =
          train_second_order_regressor(view, sample_g, sample_h, TreeType::Cart, nullptr, options);
      ASSERT_TRUE(expected.has_value());
      EXPECT_EQ(model.trees[0], expected->tree) << bootstrap;
    }
  }
}

TEST(BoostingTraining, FractionsDecideHowManyRowsEachTreeSees) {
  // 500 rows, so the fractions give whole counts.
  const data::Table table = random_table(500, 3, 1, 4, Task::Regression);
  struct Case {
    double top;
    double other;
    std::uint64_t rows;
  };
  // {1.0, 0.0} sees all 500 rows and {0.3, 0.0} sees ceil(150) = 150. {0.2, 0.1} sees 100 top rows
  // plus ceil(0.1 * 400) = 40 others.
  for (const Case& c : {Case{1.0, 0.0, 500}, Case{0.3, 0.0, 150}, Case{0.2, 0.1, 100 + 40}}) {
    TrainConfig config = boosting_config(Task::Regression);
    config.n_trees = 4;
    config.top_gradient_fraction = c.top;
    config.other_gradient_fraction = c.other;
    config.max_features = MaxFeatures{MaxFeatures::Kind::All, 0};
    const GradientBoostedTrees model = train(table, config);
    ASSERT_EQ(model.trees.size(), 4U);
    // The root's sample count is the number of rows the tree was grown on, duplicates included.
    for (const DecisionTreeRegressor& tree : model.trees) EXPECT_EQ(root_sample_count(tree), c.rows) << c.top;
  }
}

TEST(BoostingTraining, UnsampledLeafStepsFollowTheLoss) {
  // One leaf per tree over every row: the step is -sum(g) / (sum(h) + 1) at the current score.
  const std::vector<double> labels{1, 0, 0, 1, 1, 1, 0, 1};
  const BinTable table({numeric({0, 1, 2, 3, 4, 5, 6, 7})}, labels);
  for (const Task task : {Task::Regression, Task::Classification}) {
    TrainConfig config = boosting_config(task);
    config.n_trees = 3;
    // Depth 0 gives each tree a single leaf covering every row.
    config.max_depth = 0;
    config.learning_rate = 0.5;
    config.top_gradient_fraction = 1.0;
    config.other_gradient_fraction = 0.0;
    const GradientBoostedTrees model = train(table, config);
    ASSERT_EQ(model.trees.size(), 3U);
    // raw replays the model's score: it starts at the base score, and each tree adds 0.5 times its
    // step.
    double raw = model.base_score;
    for (const DecisionTreeRegressor& tree : model.trees) {
      double g = 0.0;
      double h = 0.0;
      for (const double y : labels) {
        // Regression predicts the raw score itself. Classification applies sigmoid before taking
        // the difference from the label.
        const double p = task == Task::Regression ? raw : sigmoid(raw);
        g += p - y;
        h += task == Task::Regression ? 1.0 : std::max(p * (1.0 - p), 1e-12);
      }
      const auto& leaves = std::get<StandardRegressionTree>(tree.structure).nodes;
      const double step = std::get<regression_node::Leaf>(leaves.at(0)).value;
      EXPECT_NEAR(step, -g / (h + 1.0), 1e-12);
      raw += 0.5 * step;
    }
    // Each tree's weight is the learning rate.
    EXPECT_EQ(model.tree_weights, (std::vector<double>{0.5, 0.5, 0.5}));
    // Every tree is a single leaf, so every row has the same raw score and row 0 stands for all of
    // them.
    EXPECT_NEAR(model.raw_scores(table)[0], raw, 1e-12);
  }
}

// Real features f0 and f1 and a canary column, balanced and independent over 1000 rows; the
// targets weigh them so that the canary wins the root once the real signal is used up.
BinTable canary_race(double weight_f0, double weight_f1) {
  // f0 is bit 0 of r, f1 is bit 1 and the canary is bit 2. The target adds the weighted f0 and f1
  // to the canary bit, so the canary carries an effect of 1.
  std::vector<std::uint16_t> f0(1000), f1(1000), noise(1000);
  std::vector<double> y(1000);
  for (std::size_t r = 0; r < 1000; ++r) {
    f0[r] = r & 1;
    f1[r] = (r >> 1) & 1;
    noise[r] = (r >> 2) & 1;
    y[r] = weight_f0 * f0[r] + weight_f1 * f1[r] + noise[r];
  }
  return BinTable({binary(f0), binary(f1), canary(noise)}, y);
}

TEST(BoostingTraining, CanaryAtTheRootEndsTrainingWithTheTreesSoFar) {
  struct Case {
    double weight_f0;
    double weight_f1;
    std::size_t trees;
  };
  // Weights 0/0 let the canary win the first root, so no trees are kept. With 100/0, f0 wins one
  // tree before the canary takes over. With 100/10, f0 and then f1 each win before the canary.
  for (const Case& c : {Case{0.0, 0.0, 0}, Case{100.0, 0.0, 1}, Case{100.0, 10.0, 2}}) {
    const BinTable table = canary_race(c.weight_f0, c.weight_f1);
    TrainConfig config = boosting_config(Task::Regression);
    config.n_trees = 10;
    config.max_depth = 1;
    // A learning rate of 1 with all rows sampled means each depth-1 tree removes most of its split
    // feature's effect before the next root is chosen.
    config.learning_rate = 1.0;
    config.top_gradient_fraction = 1.0;
    config.other_gradient_fraction = 0.0;
    config.max_features = MaxFeatures{MaxFeatures::Kind::All, 0};
    const GradientBoostedTrees model = train(table, config);
    ASSERT_EQ(model.trees.size(), c.trees) << c.weight_f0 << " " << c.weight_f1;
    EXPECT_EQ(model.tree_weights.size(), c.trees);
    // The reported tree count matches the trees kept, not the ten requested.
    const TrainingMetadata metadata = ir::training_metadata(model);
    EXPECT_EQ(metadata.n_trees, c.trees);
    if (c.trees == 0) {
      // With no trees, every prediction is the base score, and the depth, split and leaf settings
      // are reported as absent.
      EXPECT_EQ(model.predict_table(table), std::vector<double>(1000, model.base_score));
      EXPECT_FALSE(metadata.max_depth.has_value());
      EXPECT_FALSE(metadata.min_samples_split.has_value());
      EXPECT_FALSE(metadata.min_samples_leaf.has_value());
    }
  }
}

TEST(BoostingTraining, FitsItsTrainingData) {
  for (const TreeType type : {TreeType::Cart, TreeType::Randomized, TreeType::Oblivious}) {
    const data::Table regression = random_table(2000, 5, 1, 6, Task::Regression);
    // Every feature is a candidate: a sampled root that misses the real signal would let a
    // canary column end training after a few trees.
    TrainConfig config = boosting_config(Task::Regression, type);
    config.n_trees = 40;
    config.max_depth = 4;
    config.max_features = MaxFeatures{MaxFeatures::Kind::All, 0};
    const GradientBoostedTrees model = train(regression, config);
    const std::vector<double> predicted = model.predict_table(regression);
    double residual = 0.0;
    double total = 0.0;
    for (std::size_t r = 0; r < predicted.size(); ++r) {
      // Residual sum of squares against the spread around the base score. The model must explain
      // over 70% of it.
      residual += std::pow(predicted[r] - regression.targets()[r], 2);
      total += std::pow(model.base_score - regression.targets()[r], 2);
    }
    EXPECT_LT(residual, 0.3 * total) << tree_type_name(type);

    const data::Table classes = random_table(2000, 5, 1, 7, Task::Classification);
    config.task = Task::Classification;
    // Resetting these to empty uses the defaults for the classifier.
    config.n_trees = {};
    config.max_depth = {};
    const GradientBoostedTrees classifier = train(classes, config);
    const std::vector<double> labels = classifier.predict_table(classes);
    // Counts rows whose predicted label equals the target exactly. More than 1800 of 2000 must
    // match.
    const auto correct = std::inner_product(
        labels.begin(), labels.end(), classes.targets().begin(), std::size_t{0}, std::plus<>(),
        [](double a, double b) { return a == b ? std::size_t{1} : std::size_t{0}; });
    EXPECT_GT(correct, 1800U) << tree_type_name(type);
  }
}

// Serial, 2-thread and 4-thread training must give models that compare equal, for every task, tree
// type and bootstrap setting.
TEST(BoostingTraining, SameModelForAnyPool) {
  const auto two = make_pool(2);
  const auto four = make_pool(4);
  for (const Task task : {Task::Regression, Task::Classification}) {
    const data::Table table = random_table(3000, 6, 1, 9, task);
    for (const TreeType type : {TreeType::Cart, TreeType::Randomized, TreeType::Oblivious}) {
      for (const bool bootstrap : {false, true}) {
        TrainConfig config = boosting_config(task, type);
        config.n_trees = 12;
        config.max_depth = 5;
        config.bootstrap = bootstrap;
        config.seed = 17;
        const GradientBoostedTrees alone = train(table, config);
        ASSERT_FALSE(alone.trees.empty());
        EXPECT_TRUE(train(table, config, two.get()) == alone) << tree_type_name(type);
        EXPECT_TRUE(train(table, config, four.get()) == alone) << tree_type_name(type);
      }
    }
  }
}

// A table hands boosting its targets array; a view stores none and has every target read.
TEST(BoostingTraining, SameModelWhetherTheTableStoresItsTargetsOrNot) {
  for (const Task task : {Task::Regression, Task::Classification}) {
    const data::Table table = random_table(1500, 5, 1, 12, task);
    std::vector<std::uint64_t> every_row(table.n_rows());
    std::iota(every_row.begin(), every_row.end(), std::uint64_t{0});
    // A view over every row in order presents the same data but stores no targets, so training
    // must read each target through the view.
    const SampledTable view(table, every_row);
    ASSERT_EQ(table.stored_targets().size(), table.n_rows());
    ASSERT_TRUE(view.stored_targets().empty());
    TrainConfig config = boosting_config(task);
    config.n_trees = 8;
    config.max_depth = 4;
    EXPECT_TRUE(train(view, config) == train(table, config));
  }
}

// Leaving the seed unset trains the same trees as kDefaultSeed, and another seed changes them.
// Metadata reports a seed only when one was set.
TEST(BoostingTraining, DefaultSeedIsUsedButNotReported) {
  const data::Table table = random_table(800, 4, 1, 10, Task::Classification);
  TrainConfig config = boosting_config(Task::Classification, TreeType::Randomized);
  config.n_trees = 6;
  config.bootstrap = true;
  const GradientBoostedTrees unseeded = train(table, config);
  config.seed = kDefaultSeed;
  const GradientBoostedTrees seeded = train(table, config);
  config.seed = kDefaultSeed + 1;
  const GradientBoostedTrees other = train(table, config);
  EXPECT_TRUE(unseeded.trees == seeded.trees);
  EXPECT_FALSE(other.trees == seeded.trees);
  EXPECT_FALSE(ir::training_metadata(unseeded).seed.has_value());
  EXPECT_EQ(ir::training_metadata(seeded).seed, kDefaultSeed);
}

TEST(BoostingTraining, MetadataDescribesTheEnsemble) {
  const data::Table table = random_table(400, 3, 2, 12, Task::Classification);
  TrainConfig config = boosting_config(Task::Classification, TreeType::Oblivious);
  config.n_trees = 3;
  config.max_depth = 3;
  config.min_samples_split = 4;
  config.min_samples_leaf = 2;
  config.learning_rate = 0.25;
  config.bootstrap = true;
  config.seed = 5;
  const GradientBoostedTrees model = train(table, config);
  ASSERT_EQ(model.trees.size(), 3U);

  TrainingMetadata expected;
  expected.algorithm = "gbm";
  expected.task = "classification";
  expected.tree_type = "oblivious";
  expected.criterion = "second_order";
  // The table was built with 2 canaries per feature.
  expected.canaries = 2;
  expected.compute_oob = false;
  expected.max_depth = 3;
  expected.min_samples_split = 4;
  expected.min_samples_leaf = 2;
  expected.n_trees = 3;
  expected.max_features = 9;  // by default every column: three features and their six canaries
  expected.seed = 5;
  expected.class_labels = std::vector<double>{2.0, 5.0};
  expected.learning_rate = 0.25;
  expected.bootstrap = true;
  // Neither fraction was set, yet they are reported as 0.2 and 0.1.
  expected.top_gradient_fraction = 0.2;
  expected.other_gradient_fraction = 0.1;
  EXPECT_EQ(ir::training_metadata(model), expected);
  // The model copies the table's preprocessing. n_features counts the three real features, not
  // their canary columns.
  EXPECT_EQ(model.feature_preprocessing, table.feature_preprocessing());
  EXPECT_EQ(model.n_features, 3U);
}

TEST(BoostingTraining, MaxFeaturesCountsCanaryColumns) {
  // Seven real features and three canary columns: ten binned features.
  std::vector<BinTable::Column> columns;
  for (int f = 0; f < 7; ++f) columns.push_back(numeric({0, 1}));
  for (int f = 0; f < 3; ++f) columns.push_back(canary({1, 0}));
  const BinTable table(columns, {0.0, 1.0});
  const BinTable two_features({numeric({0, 1}), numeric({1, 1})}, {0.0, 1.0});
  using Kind = MaxFeatures::Kind;
  struct Case {
    const BinTable* table;
    Task task;
    MaxFeatures max_features;
    std::uint64_t resolved;
  };
  // By default boosting sees every binned column; explicit settings keep their meaning.
  for (const Case& c : {Case{&table, Task::Regression, {Kind::Auto, 0}, 10},
                        Case{&table, Task::Classification, {Kind::Auto, 0}, 10},
                        Case{&table, Task::Regression, {Kind::All, 0}, 10},
                        Case{&table, Task::Regression, {Kind::Sqrt, 0}, 3},
                        Case{&table, Task::Classification, {Kind::Third, 0}, 3},
                        Case{&table, Task::Regression, {Kind::Count, 4}, 4},
                        Case{&table, Task::Regression, {Kind::Count, 50}, 10},
                        Case{&table, Task::Regression, {Kind::Count, 0}, 1},
                        Case{&two_features, Task::Regression, {Kind::Auto, 0}, 2},
                        Case{&two_features, Task::Regression, {Kind::Third, 0}, 1}}) {
    TrainConfig config = boosting_config(c.task);
    // With no trees, only the max_features resolution is exercised.
    config.n_trees = 0;
    config.max_features = c.max_features;
    EXPECT_EQ(train(*c.table, config).max_features, c.resolved);
  }
}

// ---------------------------------------------------------------------------------------------
// Prediction

GradientBoostedTrees untrained_classifier(double base_score) {
  // Has no trees, so every row's raw score is base_score. Labels 2.0 and 5.0 are lower and higher.
  GradientBoostedTrees model;
  model.task = Task::Classification;
  model.class_labels = std::vector<double>{2.0, 5.0};
  model.base_score = base_score;
  return model;
}

TEST(BoostingPrediction, RawScoreZeroPredictsTheHigherLabel) {
  const BinTable table({numeric({0})}, {0.0});
  struct Case {
    double raw;
    double label;
  };
  // A zero raw score of either sign picks the higher label. Any negative score, even -1e-12, picks
  // the lower label.
  for (const Case c : {Case{0.0, 5.0}, Case{-0.0, 5.0}, Case{-1e-12, 2.0}, Case{1e-12, 5.0},
                       Case{-40.0, 2.0}}) {
    EXPECT_EQ(untrained_classifier(c.raw).predict_table(table), std::vector<double>{c.label})
        << c.raw;
  }
}

TEST(BoostingPrediction, ProbabilityPairsAgreeWithLabels) {
  const data::Table table = random_table(500, 4, 1, 13, Task::Classification);
  TrainConfig config = boosting_config(Task::Classification);
  config.n_trees = 10;
  const GradientBoostedTrees model = train(table, config);
  const auto probabilities = model.predict_proba_table(table);
  ASSERT_TRUE(probabilities.has_value());
  EXPECT_EQ(probabilities->n_rows, 500U);
  EXPECT_EQ(probabilities->n_classes, 2U);
  const std::vector<double> labels = model.predict_table(table);
  const std::vector<double> raw = model.raw_scores(table);
  for (std::size_t r = 0; r < 500; ++r) {
    // Probabilities are stored row by row, two per row: the lower label's, then the higher
    // label's.
    const double low = probabilities->values[2 * r];
    const double high = probabilities->values[2 * r + 1];
    // The higher label's probability must equal sigmoid of the raw score exactly. The pair must
    // sum to 1 within a few ulps, and the label follows probability >= 0.5.
    EXPECT_EQ(high, sigmoid(raw[r]));
    EXPECT_DOUBLE_EQ(low + high, 1.0);
    EXPECT_EQ(labels[r], high >= 0.5 ? 5.0 : 2.0);
  }
  // A base score of 0 with no trees gives exactly 0.5 for the higher label.
  EXPECT_EQ(untrained_classifier(0.0).predict_proba_table(table)->values.at(1), 0.5);
}

TEST(BoostingPrediction, RawScoresAreTheTreeByTreeSum) {
  for (const TreeType type : {TreeType::Cart, TreeType::Oblivious}) {
    const data::Table table = random_table(700, 5, 0, 17, Task::Regression);
    TrainConfig config = boosting_config(Task::Regression, type);
    config.n_trees = 12;
    GradientBoostedTrees model = train(table, config);
    ASSERT_FALSE(model.trees.empty());
    // A tree whose arena lists its root first (as a document may): root 0, leaves 1 and 2.
    DecisionTreeRegressor root_first = model.trees.front();
    StandardRegressionTree nodes;
    nodes.nodes = {regression_node::BinarySplit{0, 40, 1, 2, 700, 1.0, 0.5, 1.0},
                   regression_node::Leaf{-3.0, 350, std::nullopt},
                   regression_node::Leaf{4.5, 350, std::nullopt}};
    nodes.root = 0;
    root_first.structure = nodes;
    model.trees.emplace_back(root_first);
    // The added tree takes weight 0.25, unlike the trained trees.
    model.tree_weights.push_back(0.25);

    // Oracle: the base score plus each tree's weight times its prediction, accumulated tree by
    // tree in model order.
    std::vector<double> expected(table.n_rows(), model.base_score);
    for (std::size_t t = 0; t < model.trees.size(); ++t) {
      const std::vector<double> values = model.trees[t].predict_table(table);
      for (std::size_t r = 0; r < expected.size(); ++r) {
        expected[r] += model.tree_weights[t] * values[r];
      }
    }
    const std::vector<double> raw = model.raw_scores(table);
    ASSERT_EQ(raw.size(), expected.size());
    for (std::size_t r = 0; r < raw.size(); ++r) {
      // Compared by bit pattern, so the kernel must add in the same order. A difference in the
      // sign of zero or in NaN bits would fail.
      ASSERT_EQ(std::bit_cast<std::uint64_t>(raw[r]), std::bit_cast<std::uint64_t>(expected[r]))
          << "row " << r;
    }
  }
}

TEST(BoostingPrediction, RegressionHasNoProbabilities) {
  const data::Table table = random_table(50, 2, 1, 14, Task::Regression);
  TrainConfig config = boosting_config(Task::Regression);
  config.n_trees = 2;
  const auto probabilities = train(table, config).predict_proba_table(table);
  // A regression model has no class probabilities, so the call returns the classification-only
  // error instead of values.
  ASSERT_FALSE(probabilities.has_value());
  EXPECT_TRUE(std::holds_alternative<PredictError::ProbabilityPredictionRequiresClassification>(
      probabilities.error().error));
}

}  // namespace
}  // namespace arborvane::core
