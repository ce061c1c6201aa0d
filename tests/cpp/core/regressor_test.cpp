/*
 * Exercises the regression tree learner on its CART, randomized and oblivious structures through
 * `train_regressor`, the one entry point every test here calls. Small helpers train a model and
 * unpack its structure variant, so one check can run on both a post-order node arena and a level
 * list. Parameterized suites cover exact hand-computed trees, tie-breaking, binary-feature
 * routing, seeded feature and threshold draws, target validation, internal-error texts, the loss
 * helpers, recorded metadata, thread-pool determinism, forest-sample equivalence and
 * table-versus-row prediction. No test depends on another's state.
 */
#include "core/tree/regressor.hpp"
#include "core/ir/metadata_export.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <set>
#include <string>

#include "core/forest/table_views.hpp"
#include "core/tree/second_order_bins.hpp"
#include "platform/check.hpp"
#include "tests/cpp/core/regressor_test_tables.hpp"

namespace arborvane::core {
namespace {

using regression_node::BinarySplit;
using regression_node::Leaf;
using testing::BinTable;
using testing::random_table;

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions returning
// void; a refused training shows up as a non-fatal failure here.
DecisionTreeRegressor train(const data::TableAccess& table, TreeType type, Criterion criterion,
                            const DecisionTreeOptions& options = {},
                            platform::ThreadPool* pool = nullptr) {
  auto model = train_regressor(table, type, criterion, pool, options);
  EXPECT_TRUE(model.has_value());
  return *model;
}

// std::get throws std::bad_variant_access when the model holds an oblivious tree, so callers use
// this only on CART or randomized models.
const StandardRegressionTree& standard(const DecisionTreeRegressor& model) {
  return std::get<StandardRegressionTree>(model.structure);
}

// Throws if the root is a leaf, as it is for constant targets, because std::get then finds no
// BinarySplit; nodes.at also bounds-checks the stored root index.
const BinarySplit& root_split(const DecisionTreeRegressor& model) {
  const StandardRegressionTree& tree = standard(model);
  return std::get<BinarySplit>(tree.nodes.at(tree.root));
}

// The split feature and threshold at the top of either structure.
std::pair<std::uint64_t, std::uint16_t> top_split(const DecisionTreeRegressor& model) {
  // For an oblivious tree the first level is the top split; levels.at(0) throws when no level was
  // grown.
  if (const auto* tree = std::get_if<ObliviousRegressionTree>(&model.structure)) {
    return {tree->levels.at(0).feature_index, tree->levels.at(0).threshold_bin};
  }
  const BinarySplit& split = root_split(model);
  return {split.feature_index, split.threshold_bin};
}

// Oblivious trees report their level count and standard trees their arena size, so a tree that
// never split gives 0 in the first case and 1 (the lone leaf) in the second.
std::uint64_t node_count(const DecisionTreeRegressor& model) {
  if (const auto* tree = std::get_if<ObliviousRegressionTree>(&model.structure)) {
    return tree->levels.size();
  }
  return standard(model).nodes.size();
}

// Expected trees are written in post-order, children before their parent, so the root is the last
// node; in kOneSplit the split sits at index 2 with its leaves at 0 and 1.
StandardRegressionTree tree_of(std::vector<RegressionNode> nodes) {
  const std::uint64_t root = nodes.size() - 1;
  return StandardRegressionTree{std::move(nodes), root};
}

// A plain function pointer is enough because captureless lambdas convert to it, which lets each
// ShapeCase edit its options inline.
DecisionTreeOptions with(void (*edit)(DecisionTreeOptions&)) {
  DecisionTreeOptions options;
  edit(options);
  return options;
}

struct ShapeCase {
  std::string name;
  Criterion criterion;
  DecisionTreeOptions options;
  std::vector<std::uint16_t> bins;
  std::vector<double> targets;
  StandardRegressionTree expected;

  // Gives gtest a readable label for the case instead of a byte dump of the struct.
  friend void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }
};

class RegressorShapes : public ::testing::TestWithParam<ShapeCase> {};

// Whole trees (post-order arena, statistics, gains) on four rows small enough to do by hand.
TEST_P(RegressorShapes, GrowsTheExpectedTree) {
  const ShapeCase& c = GetParam();
  // Every shape case trains on a single numeric feature whose bins are the case's bins.
  const BinTable table({testing::numeric(c.bins)}, c.targets);
  EXPECT_EQ(standard(train(table, TreeType::Cart, c.criterion, c.options)), c.expected);
}

// Targets 1, 2, 5, 6 have mean 3.5 and squared deviations summing to 6.25 + 2.25 + 2.25 + 6.25 =
// 17.
const std::vector<double> kSteps{1.0, 2.0, 5.0, 6.0};
const std::vector<std::uint16_t> kFourBins{0, 1, 2, 3};
const StandardRegressionTree kOneSplit =
    tree_of({Leaf{1.5, 2, 0.25}, Leaf{5.5, 2, 0.25}, BinarySplit{0, 1, 0, 1, 4, 17.0, 16.0, 4.25}});
// The tree grown when no split is allowed: the mean 3.5 of all four rows, with 17 / 4 = 4.25.
const StandardRegressionTree kOneLeaf = tree_of({Leaf{3.5, 4, 4.25}});

// Worked cases: a min_samples_split of 5 exceeds the 4 rows; a min_samples_split of 3 lets the
// root split but not its 2-row children; a min_samples_leaf of 3 fails every split of 4 rows on
// one side; in the zero-gain case each side of {1, 3 | 1, 3} keeps squared deviations 2, matching
// the root's 4. Under Median the root's absolute deviations sum to 2.5 + 1.5 + 1.5 + 2.5 = 8 and
// each child's to 1, giving gain 6.
INSTANTIATE_TEST_SUITE_P(
    RegressorCases, RegressorShapes,
    ::testing::Values(
        ShapeCase{"constant_targets", Criterion::Mean, {}, kFourBins, {5, 5, 5, 5},
                  tree_of({Leaf{5.0, 4, 0.0}})},
        ShapeCase{"full_depth_in_post_order", Criterion::Mean, {}, kFourBins, kSteps,
                  tree_of({Leaf{1, 1, 0}, Leaf{2, 1, 0}, BinarySplit{0, 0, 0, 1, 2, 0.5, 0.5, 0.25},
                           Leaf{5, 1, 0}, Leaf{6, 1, 0}, BinarySplit{0, 2, 3, 4, 2, 0.5, 0.5, 0.25},
                           BinarySplit{0, 1, 2, 5, 4, 17.0, 16.0, 4.25}})},
        ShapeCase{"median_full_depth", Criterion::Median, {}, kFourBins, kSteps,
                  tree_of({Leaf{1, 1, 0}, Leaf{2, 1, 0}, BinarySplit{0, 0, 0, 1, 2, 1.0, 1.0, 0.25},
                           Leaf{5, 1, 0}, Leaf{6, 1, 0}, BinarySplit{0, 2, 3, 4, 2, 1.0, 1.0, 0.25},
                           BinarySplit{0, 1, 2, 5, 4, 8.0, 6.0, 4.25}})},
        ShapeCase{"max_depth_one_allows_the_root_split", Criterion::Mean,
                  with([](DecisionTreeOptions& o) { o.max_depth = 1; }), kFourBins, kSteps,
                  kOneSplit},
        ShapeCase{"min_samples_split_above_the_rows", Criterion::Mean,
                  with([](DecisionTreeOptions& o) { o.min_samples_split = 5; }), kFourBins,
                  kSteps, kOneLeaf},
        ShapeCase{"min_samples_split_stops_the_children", Criterion::Mean,
                  with([](DecisionTreeOptions& o) { o.min_samples_split = 3; }), kFourBins,
                  kSteps, kOneSplit},
        ShapeCase{"min_samples_leaf_forbids_every_split", Criterion::Mean,
                  with([](DecisionTreeOptions& o) { o.min_samples_leaf = 3; }), kFourBins,
                  kSteps, kOneLeaf},
        ShapeCase{"zero_gain_is_not_a_split", Criterion::Mean, {}, {0, 0, 1, 1}, {1, 3, 1, 3},
                  tree_of({Leaf{2.0, 4, 1.0}})}),
    [](const auto& info) { return info.param.name; });

struct Config {
  TreeType type;
  Criterion criterion;

  friend void PrintTo(const Config& c, std::ostream* os) {
    *os << tree_type_name(c.type) << " " << criterion_name(c.criterion);
  }
};

// Joins the two names with an underscore because gtest parameter names may only hold letters,
// digits and underscores.
std::string config_name(const ::testing::TestParamInfo<Config>& info) {
  return std::string(tree_type_name(info.param.type)) + "_" +
         std::string(criterion_name(info.param.criterion));
}

// Randomized trees are left out wherever exact thresholds or ties are compared.
const auto kDeterministicConfigs = ::testing::Values(
    Config{TreeType::Cart, Criterion::Mean}, Config{TreeType::Cart, Criterion::Median},
    Config{TreeType::Oblivious, Criterion::Mean}, Config{TreeType::Oblivious, Criterion::Median});

// All six type and criterion pairs, for checks that hold whatever threshold a tree draws.
const auto kAllConfigs = ::testing::Values(
    Config{TreeType::Cart, Criterion::Mean}, Config{TreeType::Cart, Criterion::Median},
    Config{TreeType::Randomized, Criterion::Mean}, Config{TreeType::Randomized, Criterion::Median},
    Config{TreeType::Oblivious, Criterion::Mean}, Config{TreeType::Oblivious, Criterion::Median});

class RegressorTies : public ::testing::TestWithParam<Config> {};

// Features 0 and 2 both send {1, 1} left and {3, 3} right with zero remaining loss, so the
// expectation that feature 2 wins pins the tie rule to the later index.
TEST_P(RegressorTies, LaterFeatureWinsEqualGains) {
  // Features 0 and 2 split identically; feature 1 is weaker.
  const BinTable table({testing::numeric({0, 0, 1, 1}), testing::numeric({0, 1, 1, 1}),
                        testing::numeric({0, 0, 1, 1})},
                       {1, 1, 3, 3});
  const DecisionTreeRegressor model = train(table, GetParam().type, GetParam().criterion);
  // Threshold bin 0 puts bin 0 on the left, the only split that separates the two target values.
  EXPECT_EQ(top_split(model), std::make_pair(std::uint64_t{2}, std::uint16_t{0}));
}

// On kSteps the weaker feature leaves {1, 5} and {2, 6}, squared deviations 8 + 8, so its gain is
// only 17 - 16 = 1 against 16 for the stronger one.
TEST_P(RegressorTies, CanaryWinnerStopsGrowth) {
  // Feature 1 separates the targets perfectly; feature 0 less well.
  const std::vector<std::uint16_t> weaker{0, 1, 0, 1};
  const std::vector<std::uint16_t> stronger{0, 0, 1, 1};
  const BinTable plain({testing::numeric(weaker), testing::numeric(stronger)}, kSteps);
  const BinTable with_canary({testing::numeric(weaker), testing::canary(stronger)}, kSteps);
  EXPECT_EQ(top_split(train(plain, GetParam().type, GetParam().criterion)).first, 1U);
  // When the canary holds the best split, growth stops at the root: a standard tree keeps its
  // single leaf (one node) and an oblivious tree keeps no level at all.
  EXPECT_EQ(node_count(train(with_canary, GetParam().type, GetParam().criterion)),
            GetParam().type == TreeType::Oblivious ? 0U : 1U);
}

INSTANTIATE_TEST_SUITE_P(RegressorConfigs, RegressorTies, kDeterministicConfigs, config_name);

// Thresholds 0 and 1 of targets 0, 1, 2 have the same gain under both criteria.
TEST(RegressorThresholdTies, EachRuleBreaksTiesItsOwnWay) {
  // Under Mean both thresholds leave 0.5 of squared loss, 0 + 0.5 or 0.5 + 0; under Median both
  // leave an absolute deviation of 1.
  const BinTable table({testing::numeric({0, 1, 2})}, {0, 1, 2});
  // With depth 1 the arena holds exactly the left leaf, the right leaf and the root, so nodes[0]
  // and nodes[1] are the two sides.
  const DecisionTreeOptions one_split = with([](DecisionTreeOptions& o) { o.max_depth = 1; });
  struct Case {
    TreeType type;
    Criterion criterion;
    std::uint16_t threshold;
  };
  // The expectations pin CART with Mean to threshold 0 and every other pair to threshold 1.
  for (const Case& c : {Case{TreeType::Cart, Criterion::Mean, 0},
                        Case{TreeType::Cart, Criterion::Median, 1},
                        Case{TreeType::Oblivious, Criterion::Mean, 1},
                        Case{TreeType::Oblivious, Criterion::Median, 1}}) {
    // Labels any failure inside the loop with the pair being checked.
    SCOPED_TRACE(std::string(tree_type_name(c.type)) + " " + std::string(criterion_name(c.criterion)));
    EXPECT_EQ(top_split(train(table, c.type, c.criterion, one_split)).second, c.threshold);
  }
  const StandardRegressionTree mean = standard(train(table, TreeType::Cart, Criterion::Mean, one_split));
  // Threshold 0 gives left {0} and right {1, 2}, mean 1.5 and 0.25.
  EXPECT_EQ(mean.nodes[0], RegressionNode(Leaf{0.0, 1, 0.0}));
  EXPECT_EQ(mean.nodes[1], RegressionNode(Leaf{1.5, 2, 0.25}));
  const StandardRegressionTree median =
      standard(train(table, TreeType::Cart, Criterion::Median, one_split));
  // Median's threshold 1 gives left {0, 1}, median 0.5, and right {2}.
  EXPECT_EQ(median.nodes[0], RegressionNode(Leaf{0.5, 2, 0.25}));
  EXPECT_EQ(median.nodes[1], RegressionNode(Leaf{2.0, 1, 0.0}));
}

class RegressorBinary : public ::testing::TestWithParam<Config> {};

TEST_P(RegressorBinary, FalseGoesLeftTrueGoesRight) {
  // The binary feature matches the targets exactly (0 gives 1, 1 gives 5), while the numeric one
  // pairs a 1 and a 5 on each side and gains nothing.
  const BinTable table({testing::numeric({0, 1, 1, 0}), testing::binary({0, 1, 0, 1})},
                       {1, 5, 1, 5});
  const DecisionTreeRegressor model = train(table, GetParam().type, GetParam().criterion);
  EXPECT_EQ(top_split(model), std::make_pair(std::uint64_t{1}, std::uint16_t{0}));
  const std::vector<double> expected{1, 5, 1, 5};
  // Predictions reproduce the targets only if false rows go left to value 1 and true rows go right
  // to value 5.
  for (std::uint64_t row = 0; row < 4; ++row) EXPECT_EQ(model.predict_row(table, row), expected[row]);
  // Only standard trees have child nodes to inspect; oblivious trees are covered by the
  // predictions above.
  if (const auto* tree = std::get_if<StandardRegressionTree>(&model.structure)) {
    const auto& split = std::get<BinarySplit>(tree->nodes[tree->root]);
    EXPECT_EQ(std::get<Leaf>(tree->nodes[split.left_child]).value, 1.0);
    EXPECT_EQ(std::get<Leaf>(tree->nodes[split.right_child]).value, 5.0);
  }
}

INSTANTIATE_TEST_SUITE_P(RegressorConfigs, RegressorBinary, kAllConfigs, config_name);

TEST(RegressorRandomized, ThresholdsComeFromTheRowsNotTheSeed) {
  const data::Table table = random_table(300, 5, 0, 0, 7);
  for (const Criterion criterion : {Criterion::Mean, Criterion::Median}) {
    DecisionTreeOptions first;
    first.seed = 1;
    DecisionTreeOptions second;
    second.seed = 987654321;
    // Two very different seeds must give identical structures, which shows the randomized
    // threshold does not depend on the seed.
    const DecisionTreeRegressor a = train(table, TreeType::Randomized, criterion, first);
    const DecisionTreeRegressor b = train(table, TreeType::Randomized, criterion, second);
    EXPECT_EQ(a.structure, b.structure);
    // More than three nodes means growth went past a single split, so the equality covers deeper
    // draws too.
    EXPECT_GT(standard(a).nodes.size(), 3U);

    // The root threshold is the draw over the bins its feature takes, from rows 0..n-1.
    const BinarySplit& root = root_split(a);
    // The root holds every row, so the candidates are the distinct bins its feature takes over the
    // whole table, sorted by the set.
    std::set<std::uint16_t> present;
    std::vector<RowIndex> rows(table.n_rows());
    for (RowIndex r = 0; r < rows.size(); ++r) {
      rows[r] = r;
      present.insert(table.binned_value(root.feature_index, r));
    }
    const std::vector<std::uint16_t> candidates(present.begin(), present.end());
    // Recomputes the draw from the candidates, the feature index and the row list with the same
    // salt; the learner's root threshold must match it exactly.
    EXPECT_EQ(root.threshold_bin, choose_random_threshold(candidates, root.feature_index, rows,
                                                          seed_salt::kRegressionThreshold));
  }
}

// With one sampled feature per node, the root (level) can only split on the sampled one.
TEST(RegressorSampling, RootFeatureIsTheSeededSample) {
  const data::Table table = random_table(200, 6, 0, 0, 3);
  std::vector<RowIndex> rows(table.n_rows());
  for (RowIndex r = 0; r < rows.size(); ++r) rows[r] = r;
  std::set<std::uint64_t> seen;
  for (std::uint64_t seed = 0; seed < 8; ++seed) {
    DecisionTreeOptions options;
    options.max_features = 1;
    options.seed = seed;
    // The CART root is expected to take the feature drawn by node_seed over all rows, while the
    // oblivious root's draw comes from level_seed, so the two types may pick different features
    // for the same seed.
    const std::uint64_t sampled =
        sample_feature_subset(6, 1, node_seed(0, seed, seed_salt::kRegressionNode, rows))[0];
    seen.insert(sampled);
    EXPECT_EQ(top_split(train(table, TreeType::Cart, Criterion::Mean, options)).first, sampled);
    EXPECT_EQ(top_split(train(table, TreeType::Oblivious, Criterion::Mean, options)).first,
              sample_feature_subset(6, 1, level_seed(0, seed))[0]);
  }
  // Across eight seeds more than one feature must come up, so the check is not passing on a draw
  // that never changes.
  EXPECT_GT(seen.size(), 1U);
}

TEST(RegressorTargets, RefusesEmptyAndNonFiniteTargets) {
  const BinTable empty({testing::numeric({})}, {});
  const auto no_rows = train_regressor(empty, TreeType::Cart, Criterion::Mean, nullptr, {});
  ASSERT_FALSE(no_rows.has_value());
  EXPECT_TRUE(std::holds_alternative<LearnerError::EmptyTarget>(no_rows.error().error));

  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::vector<double> targets;
    std::uint64_t row;
  };
  // Each case checks that the first non-finite target is the one reported: the NaN at row 3 before
  // the inf at 4, the inf at row 0 before the NaN at 1, and -inf at row 4.
  for (const Case& c : {Case{{1, 2, 3, nan, inf}, 3}, Case{{inf, nan, 1, 2, 3}, 0},
                        Case{{1, 2, 3, 4, -inf}, 4}}) {
    const BinTable table({testing::numeric({0, 1, 2, 3, 4})}, c.targets);
    for (const TreeType type : {TreeType::Cart, TreeType::Oblivious}) {
      const auto result = train_regressor(table, type, Criterion::Median, nullptr, {});
      ASSERT_FALSE(result.has_value());
      const auto* invalid = std::get_if<LearnerError::InvalidTargetValue>(&result.error().error);
      ASSERT_NE(invalid, nullptr);
      EXPECT_EQ(invalid->row, c.row);
      // Compares bit patterns because NaN never compares equal to itself with ==.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(invalid->value),
                std::bit_cast<std::uint64_t>(c.targets[c.row]));
    }
  }
}

TEST(RegressorInvariants, StopWithTheirTexts) {
  const BinTable table({testing::numeric({0, 1, 2, 3})}, kSteps);
  // Returns the InternalError message, or "no failure" when the call finishes, so each check pins
  // the exact text of the invariant that stopped it.
  auto failure_text = [](auto&& run) -> std::string {
    try {
      run();
    } catch (const InternalError& e) {
      return e.what();
    }
    return "no failure";
  };
  // Gini and Entropy are refused both at training and in the loss helper.
  EXPECT_EQ(failure_text([&] { (void)train_regressor(table, TreeType::Cart, Criterion::Gini, nullptr, {}); }),
            "regression criterion only supports mean or median");
  EXPECT_EQ(failure_text([&] { (void)regression_loss({}, {}, Criterion::Entropy); }),
            "regression criterion only supports mean or median");

  BinTable hidden({testing::binary({0, 1, 0, 1})}, kSteps);
  // The column stays binary but no longer exposes boolean values, which training must reject.
  hidden.hide_booleans();
  EXPECT_EQ(failure_text([&] { (void)train_regressor(hidden, TreeType::Cart, Criterion::Mean, nullptr, {}); }),
            "binary feature must expose boolean values");

  // Bin 4 under a cap of 4 breaks the rule that numeric bins stay strictly below the cap.
  const BinTable past_cap({testing::numeric({0, 1, 2, 4})}, kSteps, /*bin_cap=*/4);
  EXPECT_EQ(failure_text([&] { (void)train_regressor(past_cap, TreeType::Cart, Criterion::Mean, nullptr, {}); }),
            "numeric bins stay below numeric_bin_cap");

  DecisionTreeRegressor model = train(table, TreeType::Cart, Criterion::Mean);
  // Dropping the last node removes the root of the post-order arena, so the stored root index
  // points past the end and prediction must fail.
  std::get<StandardRegressionTree>(model.structure).nodes.pop_back();
  EXPECT_EQ(failure_text([&] { (void)model.predict_row(table, 0); }),
            "tree node index within the arena");
}

TEST(RegressorLoss, MeanMedianAndEmptyRows) {
  const std::vector<double> targets{4.0, 1.0, 3.0, 2.0, 10.0};
  const std::vector<RowIndex> odd{0, 1, 2};
  const std::vector<RowIndex> even{0, 1, 2, 3};
  // Rows 0, 1, 2 hold 4, 1, 3, median 3; adding row 3's value 2 gives the even median (2 + 3) / 2
  // = 2.5; no rows give 0.
  EXPECT_EQ(median(odd, targets), 3.0);
  EXPECT_EQ(median(even, targets), 2.5);
  EXPECT_EQ(median({}, targets), 0.0);
  // Around 2.5 the squared deviations of 4, 1, 3, 2 are 2.25 + 2.25 + 0.25 + 0.25 = 5 and the
  // absolute ones 1.5 + 1.5 + 0.5 + 0.5 = 4.
  EXPECT_EQ(regression_loss(even, targets, Criterion::Mean), 5.0);    // mean 2.5
  EXPECT_EQ(regression_loss(even, targets, Criterion::Median), 4.0);  // median 2.5
  const std::vector<RowIndex> skewed{1, 3, 4};
  // Values 1, 2, 10 have median 2, so absolute deviations 1 + 0 + 8 = 9.
  EXPECT_EQ(regression_loss(skewed, targets, Criterion::Median), 9.0);  // median 2
  for (const Criterion criterion : {Criterion::Mean, Criterion::Median}) {
    const double none = regression_loss({}, targets, criterion);
    EXPECT_EQ(none, 0.0);
    // The empty loss is negative zero: EXPECT_EQ passes because -0.0 == 0.0, so only signbit tells
    // it apart.
    EXPECT_TRUE(std::signbit(none));
  }
}

TEST(RegressorMetadata, RecordsTheTreeSettings) {
  const data::Table table = random_table(50, 2, 0, 1, 5);
  DecisionTreeOptions options;
  options.max_depth = 3;
  options.min_samples_split = 4;
  options.min_samples_leaf = 2;
  options.seed = 99;
  // Expected metadata starts from defaults, so every field not set here must keep its default
  // value.
  TrainingMetadata expected;
  expected.algorithm = "dt";
  expected.task = "regression";
  expected.tree_type = "oblivious";
  expected.criterion = "median";
  expected.canaries = 1;
  expected.max_depth = 3;
  expected.min_samples_split = 4;
  expected.min_samples_leaf = 2;
  EXPECT_EQ(ir::training_metadata(train(table, TreeType::Oblivious, Criterion::Median, options)),
            expected);

  // Only max_features, tree type and criterion change; the depth and sample limits carry over from
  // the first expectation.
  options.max_features = 3;
  expected.tree_type = "randomized";
  expected.criterion = "mean";
  expected.max_features = 3;
  const DecisionTreeRegressor model = train(table, TreeType::Randomized, Criterion::Mean, options);
  EXPECT_EQ(ir::training_metadata(model), expected);
  EXPECT_EQ(model.n_features, 2U);
  EXPECT_EQ(model.canaries, 1U);
  // The model keeps the options it was trained with and the table's feature preprocessing.
  EXPECT_EQ(model.options, options);
  EXPECT_EQ(model.feature_preprocessing, table.feature_preprocessing());
}

class RegressorThreads : public ::testing::TestWithParam<Config> {};

// Parallel histogram building and scoring give the very same tree as one thread. The table is
// large enough for every step at the root to go to the pool; the wide bin setting (stored as
// 16-bit bins) does the same for Mean scoring.
TEST_P(RegressorThreads, PoolsGiveIdenticalTrees) {
  const bool mean = GetParam().criterion == Criterion::Mean;
  // Mean runs use 4096 fixed bins, the wide setting the comment above says forces parallel Mean
  // scoring; Median keeps automatic binning.
  const data::Table table =
      random_table(3000, 9, 3, 1, 21,
                   mean ? data::NumericBins::fixed(4096) : data::NumericBins::automatic());
  DecisionTreeOptions options;
  options.max_features = 12;
  options.seed = 11;
  options.max_depth = 6;
  const DecisionTreeRegressor single = train(table, GetParam().type, GetParam().criterion, options);
  // More than two nodes or levels, so the comparison covers real splits and not a bare root.
  EXPECT_GT(node_count(single), 2U);
  for (const std::size_t threads : {2U, 4U}) {
    auto pool = platform::ThreadPool::create(threads);
    ASSERT_TRUE(pool.has_value());
    // Each pool size must reproduce the single-threaded model exactly.
    EXPECT_EQ(train(table, GetParam().type, GetParam().criterion, options, pool->get()), single)
        << threads << " threads";
  }
}

INSTANTIATE_TEST_SUITE_P(RegressorConfigs, RegressorThreads, kAllConfigs, config_name);

class RegressorForestSample : public ::testing::TestWithParam<Config> {};

// A forest's trees gather their sample's bins, and targets when the forest resolved them, from
// what it resolved once for its whole table: each must be the tree grown from the sampled view
// itself, and a non-finite target is refused at the same view row.
TEST_P(RegressorForestSample, GrowsTheTreeOfTheSampledView) {
  const auto [type, criterion] = GetParam();
  const data::Table table = random_table(500, 5, 2, 0, 17);
  std::vector<double> targets(table.n_rows());
  for (std::uint64_t row = 0; row < targets.size(); ++row) targets[row] = table.target_value(row);
  // Bins are packed once for the whole table, as a forest would, and trees then read their
  // sample's rows from them.
  const PackedBins packed = PackedBins::pack(table, describe_features(table), nullptr);
  std::mt19937 rng(29);
  std::vector<std::uint64_t> rows(table.n_rows());
  // Sampling with replacement, so table rows repeat in the view.
  for (std::uint64_t& row : rows) row = rng() % table.n_rows();
  const SampledTable view(table, rows);
  DecisionTreeOptions options;
  options.max_features = 3;
  options.seed = 5;
  options.max_depth = 6;
  // The reference tree, grown straight from the sampled view without any forest help.
  const DecisionTreeRegressor own = train(view, type, criterion, options);
  EXPECT_GT(node_count(own), 2U);
  for (const bool resolved : {false, true}) {
    // Runs once with the view's own targets and once with targets resolved for the whole table;
    // both must give the reference tree.
    const ForestSample sample{&packed, rows, {}, {}, resolved ? targets : std::span<const double>{}};
    const auto forest = train_regressor(view, type, criterion, nullptr, options, &sample);
    ASSERT_TRUE(forest.has_value());
    EXPECT_EQ(*forest, own) << (resolved ? "forest targets" : "view targets");
  }

  const double nan = std::numeric_limits<double>::quiet_NaN();
  targets[rows[7]] = nan;
  // Because rows repeat, rows[7]'s table row may appear earlier in the view; the scan finds its
  // first view position, where the refusal is expected.
  std::uint64_t first = 0;
  while (rows[first] != rows[7]) ++first;
  const ForestSample sample{&packed, rows, {}, {}, targets};
  const auto refused = train_regressor(view, type, criterion, nullptr, options, &sample);
  ASSERT_FALSE(refused.has_value());
  const auto* invalid = std::get_if<LearnerError::InvalidTargetValue>(&refused.error().error);
  ASSERT_NE(invalid, nullptr);
  EXPECT_EQ(invalid->row, first);
  EXPECT_TRUE(std::isnan(invalid->value));
}

INSTANTIATE_TEST_SUITE_P(RegressorConfigs, RegressorForestSample, kAllConfigs, config_name);

class RegressorPrediction : public ::testing::TestWithParam<Config> {};

// predict_table reads resolved columns; it must agree with the per-value walk everywhere,
// on dense and sparse tables and through a row mapping.
TEST_P(RegressorPrediction, TableEqualsRowByRow) {
  const auto [type, criterion] = GetParam();
  // Compares bit patterns so that even the sign of zero or NaN payloads must agree between the two
  // prediction paths.
  auto check = [&](const data::TableAccess& train_on, const data::TableAccess& predict_on) {
    const DecisionTreeRegressor model = train(train_on, type, criterion);
    const std::vector<double> all = model.predict_table(predict_on);
    ASSERT_EQ(all.size(), predict_on.n_rows());
    for (std::uint64_t row = 0; row < all.size(); ++row) {
      ASSERT_EQ(std::bit_cast<std::uint64_t>(all[row]),
                std::bit_cast<std::uint64_t>(model.predict_row(predict_on, row)))
          << "row " << row;
    }
  };
  const data::Table dense = random_table(400, 4, 2, 1, 8);
  check(dense, dense);
  // Predicts on a second table with the same shape but other rows, so paths not seen in training
  // are exercised.
  check(dense, random_table(100, 4, 2, 1, 9));
  const data::Table sparse = random_table(300, 0, 5, 1, 4);
  ASSERT_EQ(sparse.kind(), data::Table::Kind::Sparse);
  check(sparse, sparse);

  std::vector<std::uint16_t> a, b, c;
  std::vector<double> y;
  std::vector<std::uint64_t> mapping;
  // Each target combines all three features: 1.5 per bin of a, plus 4 when b's bin exceeds 3, plus
  // c, so deeper trees use every column.
  for (std::uint16_t r = 0; r < 64; ++r) {
    a.push_back(r % 8);
    b.push_back((r * 5) % 8);
    c.push_back((r / 3) % 2);
    y.push_back((r % 8) * 1.5 + ((r * 5) % 8 > 3 ? 4.0 : 0.0) + (r / 3) % 2);
    // Two mapping entries per row: (r * 37) % 64, a permutation of 0..63 since 37 is odd, followed
    // by r itself.
    mapping.push_back((r * 37) % 64);
    mapping.push_back(r);
  }
  const BinTable mapped({testing::numeric(a), testing::numeric(b), testing::binary(c)}, y, 8,
                        mapping);
  check(mapped, mapped);
}

INSTANTIATE_TEST_SUITE_P(RegressorConfigs, RegressorPrediction, kAllConfigs, config_name);

}  // namespace
}  // namespace arborvane::core
