/*
 * Exercises the training entry point train and its helper resolve_criterion on small data::Table
 * fixtures. The tests cover which algorithm, task, tree type and criterion combinations resolve,
 * the order in which configuration errors are reported, and their exact texts. They also check the
 * magnitude and impurity limits that keep every model serializable, the oblivious depth cap, and
 * that a single decision tree ignores core count and ensemble settings. error_text both asserts
 * failure and extracts the message, so each error check is one string comparison.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "core/lib/train.hpp"
#include "data/table.hpp"
#include "platform/cores.hpp"

namespace arborvane::core {
namespace {

// Row r has features (r, r mod 3), so feature 0 is distinct per row and feature 1 cycles 0, 1, 2.
// canaries goes to with_options with automatic numeric binning. A failed build is only flagged,
// and the result is still moved out, so callers must pass input that builds.
data::Table small_table(std::vector<double> targets, std::uint64_t canaries = 1) {
  std::vector<std::vector<double>> rows;
  for (std::size_t r = 0; r < targets.size(); ++r) rows.push_back({double(r), double(r % 3)});
  auto table = data::Table::with_options(std::move(rows), std::move(targets), canaries,
                                         data::NumericBins::automatic());
  EXPECT_TRUE(table.has_value());
  return std::move(*table);
}

// If training unexpectedly succeeded, this records a failure and returns an empty string, so the
// caller's EXPECT_EQ on the text fails as well instead of reading an error that is not there.
std::string error_text(const std::expected<Model, TrainError>& result) {
  EXPECT_FALSE(result.has_value());
  return result.has_value() ? "" : result.error().to_string();
}

// Sets only the four fields that choose a learner; every other TrainConfig field keeps its
// default.
TrainConfig config(TrainAlgorithm algorithm, Task task, TreeType type, Criterion criterion) {
  TrainConfig c;
  c.algorithm = algorithm;
  c.task = task;
  c.tree_type = type;
  c.criterion = criterion;
  return c;
}

TEST(TrainEntry, CriterionResolutionFollowsTheAcceptedCombinations) {
  using A = TrainAlgorithm;
  using T = TreeType;
  using C = Criterion;
  // resolved is nullopt when the combination must be rejected.
  struct Case {
    A algorithm;
    Task task;
    T type;
    C given;
    std::optional<C> resolved;
  };
  // Per these cases, Auto picks Entropy for classification Id3 and C45, Gini for Oblivious, Mean
  // for regression Cart, and SecondOrder for any Gbm. Gbm rejects explicit Gini or Mean, and Dt
  // rejects SecondOrder.
  const Case cases[] = {
      {A::Dt, Task::Classification, T::Id3, C::Auto, C::Entropy},
      {A::Rf, Task::Classification, T::C45, C::Auto, C::Entropy},
      {A::Dt, Task::Classification, T::Oblivious, C::Auto, C::Gini},
      {A::Dt, Task::Classification, T::Cart, C::Entropy, C::Entropy},
      {A::Dt, Task::Classification, T::Id3, C::Gini, C::Gini},
      {A::Dt, Task::Classification, T::Cart, C::Mean, std::nullopt},
      {A::Dt, Task::Regression, T::Cart, C::Auto, C::Mean},
      {A::Rf, Task::Regression, T::Randomized, C::Median, C::Median},
      {A::Dt, Task::Regression, T::Id3, C::Auto, std::nullopt},
      {A::Dt, Task::Regression, T::Cart, C::Gini, std::nullopt},
      {A::Gbm, Task::Regression, T::Cart, C::Auto, C::SecondOrder},
      {A::Gbm, Task::Classification, T::Oblivious, C::Auto, C::SecondOrder},
      {A::Gbm, Task::Classification, T::Cart, C::Gini, std::nullopt},
      {A::Gbm, Task::Regression, T::Cart, C::Mean, std::nullopt},
      {A::Gbm, Task::Regression, T::Id3, C::Auto, std::nullopt},
      {A::Dt, Task::Regression, T::Cart, C::SecondOrder, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto resolved = resolve_criterion(config(c.algorithm, c.task, c.type, c.given));
    // Tree type and given criterion label each failure, because the same pair recurs under
    // different algorithms and tasks.
    SCOPED_TRACE(std::string(tree_type_name(c.type)) + " " + std::string(criterion_name(c.given)));
    // ASSERT stops on a presence mismatch, so *resolved is read only when both sides hold a
    // criterion.
    ASSERT_EQ(resolved.has_value(), c.resolved.has_value());
    if (c.resolved) {
      EXPECT_EQ(*resolved, *c.resolved);
    }
  }
}

TEST(TrainEntry, ErrorsComeInOrderWithTheirTexts) {
  const data::Table table = small_table({1, 2, 3, 4});
  // This config is wrong three ways at once. The unsupported combination must be reported ahead of
  // the zero core count and the zero max_depth.
  TrainConfig unsupported = config(TrainAlgorithm::Dt, Task::Regression, TreeType::Id3, Criterion::Auto);
  unsupported.physical_cores = 0;
  unsupported.max_depth = 0;
  EXPECT_EQ(error_text(train(table, unsupported)),
            "Unsupported training configuration: task=Regression, tree_type=Id3, criterion=Auto.");

  // With a supported combination, the core check comes next, still ahead of max_depth. The message
  // reports the detected core count clamped to at least 1.
  TrainConfig cores = config(TrainAlgorithm::Dt, Task::Regression, TreeType::Cart, Criterion::Auto);
  cores.physical_cores = 0;
  cores.max_depth = 0;
  const std::uint64_t available = std::max<std::uint64_t>(1, platform::physical_core_count());
  EXPECT_EQ(error_text(train(table, cores)),
            "Requested 0 physical cores, but the available physical core count is " +
                std::to_string(available) + ".");

  // A pointer to member lets one loop zero each optional limit in turn on an otherwise valid Dt
  // config.
  struct Limit {
    std::optional<std::uint64_t> TrainConfig::*field;
    std::string text;
  };
  const Limit limits[] = {
      {&TrainConfig::max_depth, "max_depth must be at least 1. Received 0."},
      {&TrainConfig::min_samples_split, "min_samples_split must be at least 1. Received 0."},
      {&TrainConfig::min_samples_leaf, "min_samples_leaf must be at least 1. Received 0."},
  };
  for (const Limit& limit : limits) {
    TrainConfig c = config(TrainAlgorithm::Dt, Task::Regression, TreeType::Cart, Criterion::Mean);
    c.*limit.field = 0;
    EXPECT_EQ(error_text(train(table, c)), limit.text);
  }
  // Gbm applies the same max_depth check as Dt.
  TrainConfig gbm_depth = config(TrainAlgorithm::Gbm, Task::Regression, TreeType::Cart, Criterion::Auto);
  gbm_depth.max_depth = 0;
  EXPECT_EQ(error_text(train(table, gbm_depth)),
            "max_depth must be at least 1. Received 0.");
}

TEST(TrainEntry, LearnerErrorsNameTheTask) {
  const data::Table empty = small_table({});
  const TrainConfig regression =
      config(TrainAlgorithm::Dt, Task::Regression, TreeType::Cart, Criterion::Auto);
  const TrainConfig classification =
      config(TrainAlgorithm::Dt, Task::Classification, TreeType::Cart, Criterion::Auto);
  EXPECT_EQ(error_text(train(empty, regression)), "Cannot train on an empty target vector.");
  EXPECT_EQ(error_text(train(empty, classification)), "Cannot train on an empty target vector.");
  // Rows are zero-based, so the NaN as fourth target is reported at row 3.
  EXPECT_EQ(error_text(train(small_table({1, 2, 3, NAN}), regression)),
            "Regression targets must be finite values. Found NaN at row 3.");
  EXPECT_EQ(error_text(train(small_table({INFINITY, 1}), classification)),
            "Classification targets must be finite values. Found inf at row 0.");
  // These variants are built directly to pin their texts without needing training to reach them.
  EXPECT_EQ((TrainError{TrainError::ThreadPoolBuildFailed{"no threads"}}.to_string()),
            "Failed to build training thread pool: no threads.");
  EXPECT_EQ((TrainError{TrainError::InvalidTreeCount{0}}.to_string()),
            "Random forest requires at least one tree. Received 0.");
  EXPECT_EQ((TrainError{TrainError::InvalidMaxFeatures{0}}.to_string()),
            "max_features must be at least 1 when provided as an integer. Received 0.");
}

// Every trained model must be storable: its document writes non-finite floats as null, which
// no reader takes back. Regression targets large enough to overflow the learners' sums are
// refused up front; anything else that would come out non-finite is refused after training.
TEST(TrainEntry, RefusesWhatWouldTrainAModelItsDocumentCannotStore) {
  // The bound is 1e150 divided by the row count: 1e150 / 4 = 2.5e149. The magnitude of -3e149
  // exceeds it, while the later 2e149 and -2.5e149 do not.
  const std::string too_large =
      "Regression targets are too large: 4 rows allow magnitudes up to 2.5e+149 (the row count "
      "times the largest magnitude must be at most 1e150). Found -3e+149 at row 3.";
  for (const TrainAlgorithm algorithm :
       {TrainAlgorithm::Dt, TrainAlgorithm::Rf, TrainAlgorithm::Gbm}) {
    const TrainConfig c = config(algorithm, Task::Regression, TreeType::Cart, Criterion::Auto);
    EXPECT_EQ(error_text(train(small_table({1, 2, 3, -3e149}), c)), too_large);
    // At the bound exactly, training succeeds. The model must then round-trip through serialize
    // and deserialize and give the same finite predictions.
    const auto model = train(small_table({2e149, 2e149, 2e149, -2.5e149}), c);
    ASSERT_TRUE(model.has_value());
    const auto reloaded = Model::deserialize(model->serialize());
    ASSERT_TRUE(reloaded.has_value()) << reloaded.error().to_string();
    // These inputs equal training rows 0 and 3, whose targets are 2e149 and -2.5e149.
    const std::vector<std::vector<double>> rows{{0, 0}, {3, 0}};
    const auto predicted = model->predict_rows(rows);
    ASSERT_TRUE(predicted.has_value());
    for (const double p : *predicted) EXPECT_TRUE(std::isfinite(p));
    EXPECT_EQ(reloaded->predict_rows(rows).value(), *predicted);
  }
  // Classification targets are labels, never summed.
  EXPECT_TRUE(train(small_table({0, 1e308, 0, 1e308}),
                    config(TrainAlgorithm::Dt, Task::Classification, TreeType::Cart, Criterion::Auto))
                  .has_value());

  // One kept "other" row standing for all the others multiplies its gradient by 8e299.
  std::vector<double> targets(40);
  // Targets cycle 0 to 6 over 40 rows, and the table is built with no canary columns.
  for (std::size_t r = 0; r < targets.size(); ++r) targets[r] = double(r % 7);
  TrainConfig extreme = config(TrainAlgorithm::Gbm, Task::Regression, TreeType::Cart, Criterion::Auto);
  // A fraction this small scales the kept gradients until an impurity reaches inf. The
  // post-training check then refuses the model and names the settings to change.
  extreme.other_gradient_fraction = 1e-300;
  EXPECT_EQ(error_text(train(small_table(targets, 0), extreme)),
            "Training produced a non-finite node impurity (inf); lower learning_rate or the "
            "target magnitudes, or raise other_gradient_fraction.");
}

// An oblivious tree stores 2^depth leaves whatever the row count, so its depth is capped
// before anything is allocated; other tree types grow only the nodes rows reach.
TEST(TrainEntry, ObliviousDepthIsCappedBeforeTraining) {
  // Six rows suffice because the cap depends only on max_depth, not on the data.
  const data::Table table = small_table({0, 1, 0, 1, 1, 0});
  for (const TrainAlgorithm algorithm :
       {TrainAlgorithm::Dt, TrainAlgorithm::Rf, TrainAlgorithm::Gbm}) {
    TrainConfig c = config(algorithm, Task::Classification, TreeType::Oblivious, Criterion::Auto);
    c.max_depth = 21;
    EXPECT_EQ(error_text(train(table, c)),
              "Oblivious trees support max_depth up to 20 (a tree of depth d stores 2^d leaves, "
              "reached by rows or not). Received 21.");
    // 2^40 is far past the cap; only failure is checked here, not the message.
    c.max_depth = std::uint64_t{1} << 40;
    EXPECT_FALSE(train(table, c).has_value());
    // The limit is inclusive: depth 20, and so 2^20 leaves, is accepted.
    c.max_depth = 20;
    EXPECT_TRUE(train(table, c).has_value());
  }
  TrainConfig deep_cart = config(TrainAlgorithm::Dt, Task::Regression, TreeType::Cart, Criterion::Auto);
  // Cart builds only the nodes rows reach, so a depth of 1000 trains on six rows.
  deep_cart.max_depth = 1000;
  EXPECT_TRUE(train(table, deep_cart).has_value());
}

TEST(TrainEntry, SingleTreesAreIdenticalForAnyCoreCountAndIgnoreEnsembleSettings) {
  std::mt19937_64 random(3);
  std::vector<std::vector<double>> rows;
  std::vector<double> targets;
  for (int r = 0; r < 400; ++r) {
    // a lies in 0 to 99, b in 0 to 6 and c in 0 to 1. The target floor(a / 30) + c therefore
    // ranges from 0 to 4, for example a = 95, c = 1 gives 4.
    const double a = double(random() % 100), b = double(random() % 7), c = double(random() % 2);
    rows.push_back({a, b, c});
    targets.push_back(std::floor(a / 30) + c);
  }
  auto table = data::Table::with_options(rows, targets, 2, data::NumericBins::automatic());
  ASSERT_TRUE(table.has_value());
  for (const Task task : {Task::Regression, Task::Classification}) {
    for (const TreeType type : {TreeType::Cart, TreeType::Randomized, TreeType::Oblivious,
                                TreeType::Id3, TreeType::C45}) {
      TrainConfig c = config(TrainAlgorithm::Dt, task, type, Criterion::Auto);
      // Combinations that resolve_criterion rejects, such as regression Id3, are skipped.
      if (!resolve_criterion(c)) continue;
      c.physical_cores = 1;
      const auto one = train(*table, c);
      c.physical_cores = 2;
      // The second run changes the core count, max_features (a count of 0) and the seed. A single
      // tree must ignore all three and equal the first model.
      c.max_features = MaxFeatures{MaxFeatures::Kind::Count, 0};
      c.seed = 99;
      const auto two = train(*table, c);
      ASSERT_TRUE(one && two);
      EXPECT_EQ(*one, *two) << tree_type_name(type);
      EXPECT_EQ(one->tree_count(), 1U);
      // The model reports max_depth 8 although this config never sets it.
      EXPECT_EQ(one->max_depth(), std::optional<std::uint64_t>(8));
      // Ensemble-only fields are empty for one tree, and class labels exist only for
      // classification.
      EXPECT_EQ(one->n_trees(), std::nullopt);
      EXPECT_EQ(one->seed(), std::nullopt);
      EXPECT_FALSE(one->bootstrap());
      EXPECT_EQ(one->class_labels().has_value(), task == Task::Classification);
    }
  }
}

}  // namespace
}  // namespace arborvane::core
