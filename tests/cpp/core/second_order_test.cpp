/*
 * Tests the second-order (gradient and hessian) regression tree learner: the order of its input
 * checks, trees worked out by hand, tie rules, canary stops, independence from the thread pool,
 * and internal invariants. The core is NaiveSecondOrder, a row-by-row transcription of the growth
 * rules that the learner must match exactly on random tables, row-mapped tables and sampled views.
 * Tests train through grow(), which turns a training error into a gtest failure, and read the
 * resulting variant through standard() or oblivious(). Integer gradients and hessians keep every
 * sum exact, so trees are compared with operator== and no tolerance.
 */
#include "core/tree/second_order.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <compare>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/forest/table_views.hpp"
#include "core/tree/sampling.hpp"
#include "core/tree/second_order_split.hpp"
#include "platform/check.hpp"
#include "data/table.hpp"
#include "platform/parallel.hpp"
#include "tests/cpp/core/second_order_test_support.hpp"

namespace arborvane::core {
namespace {

using testing::binary;
using testing::canary;
using testing::BinTable;
using testing::numeric;
using testing::random_column_table;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Returns a default-constructed tree after recording the failure, so a test keeps running and
// fails on its own comparisons too; a null pool trains without threads, the baseline the pool
// tests compare against.
SecondOrderTree grow(const data::TableAccess& table, const std::vector<double>& gradients,
                     const std::vector<double>& hessians, TreeType kind,
                     const SecondOrderTreeOptions& options = {},
                     platform::ThreadPool* pool = nullptr) {
  auto result = train_second_order_regressor(table, gradients, hessians, kind, pool, options);
  if (!result) {
    ADD_FAILURE() << result.error().to_string();
    return {};
  }
  return std::move(*result);
}

// std::get throws std::bad_variant_access if the tree holds the other structure, so each helper
// must match the TreeType the tree was grown with.
const StandardRegressionTree& standard(const SecondOrderTree& tree) {
  return std::get<StandardRegressionTree>(tree.tree.structure);
}
const ObliviousRegressionTree& oblivious(const SecondOrderTree& tree) {
  return std::get<ObliviousRegressionTree>(tree.tree.structure);
}
// Second-order leaves never carry a variance.
regression_node::Leaf leaf(double value, std::uint64_t count) {
  return regression_node::Leaf{.value = value, .sample_count = count, .variance = std::nullopt};
}

// The root is the index stored in root, not node 0, since children are appended before their
// parent; this throws if the root is a leaf.
const regression_node::BinarySplit& root_split(const SecondOrderTree& tree) {
  const StandardRegressionTree& nodes = standard(tree);
  return std::get<regression_node::BinarySplit>(nodes.nodes.at(nodes.root));
}

// A failed creation only records a gtest failure; the dereference that follows then has no pool to
// give.
std::unique_ptr<platform::ThreadPool> make_pool(std::size_t threads) {
  auto pool = platform::ThreadPool::create(threads);
  EXPECT_TRUE(pool.has_value());
  return std::move(*pool);
}

// ---------------------------------------------------------------------------------------------
// Validation

struct ValidationCase {
  // Case label, reused as the gtest parameter name.
  const char* name;
  std::size_t rows;
  std::vector<double> gradients;
  std::vector<double> hessians;
  double l2 = 1.0;
  double min_sum_hessian = 0.001;
  double min_gain = 0.0;
  std::string text;
};

void PrintTo(const ValidationCase& c, std::ostream* out) { *out << c.name; }

class SecondOrderValidation : public ::testing::TestWithParam<ValidationCase> {};

// Each case holds several bad inputs and names which check must fire first; both Cart and
// Oblivious must report the identical message, so validation happens before the tree kinds
// diverge.
TEST_P(SecondOrderValidation, ReportsTheFirstFailingCheck) {
  const ValidationCase& c = GetParam();
  // One numeric column of c.rows zero bins; zero rows gives the empty table case.
  const BinTable table({numeric(std::vector<std::uint16_t>(c.rows, 0))},
                          std::vector<double>(c.rows, 0.0));
  SecondOrderTreeOptions options;
  options.l2_regularization = c.l2;
  options.min_sum_hessian_in_leaf = c.min_sum_hessian;
  options.min_gain_to_split = c.min_gain;
  for (const TreeType kind : {TreeType::Cart, TreeType::Oblivious}) {
    const auto result =
        train_second_order_regressor(table, c.gradients, c.hessians, kind, nullptr, options);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string(), c.text);
  }
}

// The cases fix the check order: empty table, gradient length, hessian length, l2,
// min_sum_hessian, min_gain, then gradients and hessians row by row. For example
// NegativeL2BeforeGradients carries a NaN gradient at row 0, yet the l2 of -1 is reported, so
// options are checked before any value.
INSTANTIATE_TEST_SUITE_P(
    SecondOrder, SecondOrderValidation,
    ::testing::Values(
        ValidationCase{"EmptyTableBeforeEverything", 0, {1.0}, {}, -1.0, kNaN, kNaN,
                       "Cannot train on an empty table."},
        ValidationCase{"GradientLengthBeforeHessianLength", 3, {0.0, 0.0}, {1.0}, -1.0, 0.001,
                       0.0, "Gradient length mismatch: expected 3 values, found 2."},
        ValidationCase{"HessianLength", 3, {0.0, 0.0, 0.0}, {1, 1, 1, 1}, kNaN, 0.001, 0.0,
                       "Hessian length mismatch: expected 3 values, found 4."},
        ValidationCase{"NegativeL2BeforeGradients", 2, {kNaN, 0.0}, {1, 1}, -1.0, kNaN, 0.0,
                       "l2_regularization must be finite and non-negative. Found -1."},
        ValidationCase{"InfiniteL2", 2, {0, 0}, {1, 1}, kInf, 0.001, 0.0,
                       "l2_regularization must be finite and non-negative. Found inf."},
        ValidationCase{"NaNMinSumHessianBeforeMinGain", 2, {0, 0}, {1, 1}, 1.0, kNaN, -1.0,
                       "min_sum_hessian_in_leaf must be finite and non-negative. Found NaN."},
        ValidationCase{"NegativeMinGain", 2, {0, 0}, {1, 1}, 1.0, 0.001, -0.5,
                       "min_gain_to_split must be finite and non-negative. Found -0.5."},
        ValidationCase{"GradientsBeforeHessians", 3, {0.0, kInf, kNaN}, {-1.0, 1, 1}, 1.0, 0.001,
                       0.0, "Gradients must be finite values. Found inf at row 1."},
        ValidationCase{"NonFiniteHessian", 3, {0, 0, 0}, {1.0, 1.0, -kInf}, 1.0, 0.001, 0.0,
                       "Hessians must be finite values. Found -inf at row 2."},
        ValidationCase{"HessiansInRowOrderNegativeFirst", 2, {0, 0}, {-0.25, kNaN}, 1.0, 0.001,
                       0.0, "Hessians must be non-negative. Found -0.25 at row 0."},
        ValidationCase{"HessiansInRowOrderNonFiniteFirst", 2, {0, 0}, {kNaN, -0.25}, 1.0, 0.001,
                       0.0, "Hessians must be finite values. Found NaN at row 0."}),
    [](const ::testing::TestParamInfo<ValidationCase>& info) { return info.param.name; });

// Negative zero in every option and in two hessians must count as non-negative, so the checks
// compare values with zero rather than testing the sign bit.
TEST(SecondOrderValidation, NegativeZeroPassesEveryNonNegativityCheck) {
  const BinTable table({numeric({0, 1, 1})}, {0, 0, 0});
  SecondOrderTreeOptions options;
  options.l2_regularization = -0.0;
  options.min_sum_hessian_in_leaf = -0.0;
  options.min_gain_to_split = -0.0;
  const auto result = train_second_order_regressor(table, std::vector<double>{1.0, -1.0, 0.5},
                                                   std::vector<double>{-0.0, 1.0, -0.0},
                                                   TreeType::Cart, nullptr, options);
  EXPECT_TRUE(result.has_value());
}

// ---------------------------------------------------------------------------------------------
// Tree records on cases small enough to work out by hand

TEST(SecondOrderTree, StandardTreeHoldsNewtonStepsAndScores) {
  // Root G = 0, H = 4; the split gives (2, 2) and (-2, 2): gain 2 * 0.5 * 4 / 3.
  const BinTable table({numeric({0, 0, 1, 1})}, {0, 0, 0, 0});
  SecondOrderTreeOptions options;
  options.max_features = 5;
  options.max_depth = 3;
  options.min_samples_split = 2;
  options.min_samples_leaf = 1;
  options.seed = 77;
  // Rows 0 and 1 (bin 0) carry G = 2 and rows 2 and 3 carry G = -2, each with H = 2.
  const SecondOrderTree tree = grow(table, {1, 1, -1, -1}, {1, 1, 1, 1}, TreeType::Cart, options);

  // Children are appended before their parent, so the leaves sit at 0 and 1 and the root at 2.
  // Left is bin 0 with G = 2, H = 2 and l2 = 1: value -2 / 3 and score 0.5 * 4 / 3 = 2 / 3 per
  // side; the parent score is 0, which is also its impurity.
  const StandardRegressionTree expected{
      .nodes = {leaf(-2.0 / 3.0, 2), leaf(2.0 / 3.0, 2),
                regression_node::BinarySplit{.feature_index = 0,
                                             .threshold_bin = 0,
                                             .left_child = 0,
                                             .right_child = 1,
                                             .sample_count = 4,
                                             .impurity = 0.0,
                                             .gain = 2.0 / 3.0 + 2.0 / 3.0,
                                             .variance = 0.0}},
      .root = 2};
  EXPECT_EQ(standard(tree), expected);
  EXPECT_FALSE(tree.root_canary);
  EXPECT_EQ(tree.tree.criterion, Criterion::SecondOrder);
  EXPECT_EQ(tree.tree.algorithm, TreeType::Cart);
  // The tree keeps the shared tree options copied from the second-order options; l2 and the
  // hessian and gain limits are not among them.
  EXPECT_EQ(tree.tree.options, (DecisionTreeOptions{.max_features = 5,
                                                    .max_depth = 3,
                                                    .min_samples_split = 2,
                                                    .min_samples_leaf = 1,
                                                    .seed = 77}));
  EXPECT_EQ(tree.tree.n_features, 1U);
  EXPECT_EQ(tree.tree.canaries, 0U);
  EXPECT_EQ(tree.tree.feature_preprocessing, table.feature_preprocessing());
}

TEST(SecondOrderTree, ObliviousTreeHoldsLevelsAndLeafSteps) {
  // Feature 0 puts rows 1 and 3 (G = 2) in bin 0, gain 4 / 3; the binary column isolates row 3
  // only, gain 0.125 + 0.25 = 0.375, so feature 0 wins.
  const BinTable table({numeric({1, 0, 1, 0}), binary({0, 0, 0, 1})}, {0, 0, 0, 0});
  const SecondOrderTree tree = grow(table, {-1, 1, -1, 1}, {1, 1, 1, 1}, TreeType::Oblivious);
  const ObliviousRegressionTree& levels = oblivious(tree);
  ASSERT_EQ(levels.levels.size(), 1U);
  // Unlike a standard split, an oblivious level's impurity is the sum of its child scores, here
  // equal to the gain because the parent score is 0.
  EXPECT_EQ(levels.levels[0], (ObliviousLevel{.feature_index = 0,
                                              .sample_count = 4,
                                              .impurity = 2.0 / 3.0 + 2.0 / 3.0,
                                              .gain = 2.0 / 3.0 + 2.0 / 3.0,
                                              .threshold_bin = 0}));
  EXPECT_EQ(levels.leaf_values, (std::vector<double>{-2.0 / 3.0, 2.0 / 3.0}));
  EXPECT_EQ(levels.leaf_sample_counts, (std::vector<std::uint64_t>{2, 2}));
  EXPECT_EQ(levels.leaf_variances,
            (std::vector<std::optional<double>>{std::nullopt, std::nullopt}));
  EXPECT_EQ(tree.tree.algorithm, TreeType::Oblivious);
}

TEST(SecondOrderTree, NodeWithoutHessianIsALeaf) {
  // Splitting would separate the gradients perfectly, but H = 0 stops the root.
  const BinTable table({numeric({0, 0, 1, 1})}, {0, 0, 0, 0});
  struct Case {
    double l2;
    double value;
  };
  // With H = 0 the root value is -G / l2 for G = 4: -4 for l2 = 1, -8 for l2 = 0.5, and 0 when l2
  // = 0 leaves no positive denominator.
  for (const Case c : {Case{1.0, -4.0}, Case{0.0, 0.0}, Case{0.5, -8.0}}) {
    SecondOrderTreeOptions options;
    options.l2_regularization = c.l2;
    options.min_sum_hessian_in_leaf = 0.0;
    for (const TreeType kind : {TreeType::Cart, TreeType::Randomized}) {
      const SecondOrderTree tree = grow(table, {3, 3, -1, -1}, {0, 0, 0, 0}, kind, options);
      // Randomized trees also use the standard node structure.
      ASSERT_EQ(standard(tree).nodes.size(), 1U) << c.l2;
      EXPECT_EQ(standard(tree).nodes[0],
                RegressionNode(leaf(c.value, 4)));
    }
  }
}

TEST(SecondOrderTree, ZeroHessiansWithUnitL2GiveMinusGradientSums) {
  // Oblivious growth has no hessian stop: leaves are -G and the level scores 0.5 * G^2.
  const BinTable table({numeric({0, 0, 1, 1})}, {0, 0, 0, 0});
  SecondOrderTreeOptions options;
  options.min_sum_hessian_in_leaf = 0.0;
  const SecondOrderTree tree =
      grow(table, {3, 3, -1, -1}, {0, 0, 0, 0}, TreeType::Oblivious, options);
  const ObliviousRegressionTree& levels = oblivious(tree);
  ASSERT_EQ(levels.levels.size(), 1U);
  // Bin 0 holds G = 6 and bin 1 G = -2, each with H = 0 and l2 = 1: scores 18 and 2 minus the
  // parent's 0.5 * 16 = 8, and leaves -6 and 2.
  EXPECT_EQ(levels.levels[0].gain, 18.0 + 2.0 - 8.0);
  EXPECT_EQ(levels.levels[0].impurity, 18.0 + 2.0);
  EXPECT_EQ(levels.leaf_values, (std::vector<double>{-6.0, 2.0}));
}

TEST(SecondOrderTree, MaxDepthZeroGivesOneLeaf) {
  const BinTable table({numeric({0, 1, 2, 3})}, {0, 0, 0, 0});
  SecondOrderTreeOptions options;
  options.max_depth = 0;
  const std::vector<double> gradients{1, 1, -1, 3};  // G = 4, H = 4: V = -4 / 5
  for (const TreeType kind : {TreeType::Cart, TreeType::Randomized}) {
    const SecondOrderTree tree = grow(table, gradients, {1, 1, 1, 1}, kind, options);
    // max_depth 0 stops the root before any split search, for both standard kinds.
    EXPECT_EQ(standard(tree), (StandardRegressionTree{
                                  .nodes = {leaf(-0.8, 4)},
                                  .root = 0}));
  }
  const SecondOrderTree tree = grow(table, gradients, {1, 1, 1, 1}, TreeType::Oblivious, options);
  EXPECT_EQ(oblivious(tree), (ObliviousRegressionTree{.levels = {},
                                                      .leaf_values = {-0.8},
                                                      .leaf_sample_counts = {4},
                                                      .leaf_variances = {std::nullopt}}));
}

TEST(SecondOrderTree, FeatureWithOneBinNeverSplits) {
  // Every row sits in bin 2; with fewer than two observed bins there is no threshold that
  // separates rows, for any of the three kinds.
  const BinTable table({numeric({2, 2, 2, 2})}, {0, 0, 0, 0});
  for (const TreeType kind : {TreeType::Cart, TreeType::Randomized, TreeType::Oblivious}) {
    const SecondOrderTree tree = grow(table, {5, 5, -5, -5}, {1, 1, 1, 1}, kind);
    if (kind == TreeType::Oblivious) {
      EXPECT_TRUE(oblivious(tree).levels.empty());
    } else {
      EXPECT_EQ(standard(tree).nodes.size(), 1U);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Ties

TEST(SecondOrderTies, CartTakesTheLowestBinObliviousTheHighest) {
  // Thresholds 0 and 1 give the same gain: 0.25 + 1/6 either way.
  const BinTable table({numeric({0, 1, 2})}, {0, 0, 0});
  SecondOrderTreeOptions options;
  options.max_depth = 1;
  const std::vector<double> gradients{1, 0, -1};
  const std::vector<double> hessians{1, 1, 1};
  const SecondOrderTree cart = grow(table, gradients, hessians, TreeType::Cart, options);
  // Cart replaces its best bin only on a strictly greater gain, so the first (lowest) tied
  // threshold stays.
  EXPECT_EQ(root_split(cart).threshold_bin, 0);
  const SecondOrderTree level = grow(table, gradients, hessians, TreeType::Oblivious, options);
  ASSERT_EQ(oblivious(level).levels.size(), 1U);
  // The oblivious search accepts equal totals as it scans bins upward, so the last (highest) tied
  // threshold wins.
  EXPECT_EQ(oblivious(level).levels[0].threshold_bin, 1);
}

TEST(SecondOrderTies, EqualFeaturesGoToTheLaterCandidate) {
  const std::vector<std::uint16_t> pattern{0, 0, 1, 1};
  struct Case {
    BinTable::Column first;
    BinTable::Column second;
  };
  for (const Case& c : {Case{numeric(pattern), numeric(pattern)},
                        Case{binary(pattern), numeric(pattern)},
                        Case{numeric(pattern), binary(pattern)}}) {
    const BinTable table({c.first, c.second}, {0, 0, 0, 0});
    SecondOrderTreeOptions options;
    options.max_depth = 1;
    const std::vector<double> gradients{2, 2, -1, -1};
    const std::vector<double> hessians{1, 1, 1, 1};
    // Features are compared with a greater-or-equal test in index order, so of two identical
    // splits the later feature wins, whether each column is binary or numeric.
    EXPECT_EQ(root_split(grow(table, gradients, hessians, TreeType::Cart, options)).feature_index,
              1U);
    const SecondOrderTree level = grow(table, gradients, hessians, TreeType::Oblivious, options);
    ASSERT_EQ(oblivious(level).levels.size(), 1U);
    EXPECT_EQ(oblivious(level).levels[0].feature_index, 1U);
  }
}

// ---------------------------------------------------------------------------------------------
// Canary columns

// Feature `split` separates the gradient signs (root gain 204.8); `refine` gains nothing at the
// root but splits each half further (gain 4.27 per half).
const std::vector<std::uint16_t> kSplitBins{0, 0, 0, 0, 1, 1, 1, 1};
// Splits each half of kSplitBins again while giving G = 0 on both sides at the root.
const std::vector<std::uint16_t> kRefineBins{0, 0, 1, 1, 0, 0, 1, 1};
const std::vector<double> kCanaryGradients{12, 12, 4, 4, -12, -12, -4, -4};
const std::vector<double> kUnitHessians(8, 1.0);

TEST(SecondOrderCanary, CanaryWinningTheRootStopsWithTheFlag) {
  // The canary column holds the strongest root split, so growth stops at once and root_canary is
  // set; the single leaf has G = 0, hence value 0.
  const BinTable table({numeric(kRefineBins), canary(kSplitBins)}, std::vector<double>(8, 0));
  const SecondOrderTree tree = grow(table, kCanaryGradients, kUnitHessians, TreeType::Cart);
  EXPECT_TRUE(tree.root_canary);
  EXPECT_EQ(standard(tree), (StandardRegressionTree{
                                .nodes = {leaf(0.0, 8)},
                                .root = 0}));

  const SecondOrderTree level = grow(table, kCanaryGradients, kUnitHessians, TreeType::Oblivious);
  EXPECT_TRUE(level.root_canary);
  EXPECT_TRUE(oblivious(level).levels.empty());
  EXPECT_EQ(oblivious(level).leaf_sample_counts, (std::vector<std::uint64_t>{8}));
}

TEST(SecondOrderCanary, CanaryWinningDeeperStopsOnlyThereWithoutTheFlag) {
  // Without a canary the tree splits twice more: root, two splits and four leaves make seven
  // nodes.
  const BinTable real({numeric(kSplitBins), numeric(kRefineBins)}, std::vector<double>(8, 0));
  const BinTable with_canary({numeric(kSplitBins), canary(kRefineBins)},
                                std::vector<double>(8, 0));

  EXPECT_EQ(standard(grow(real, kCanaryGradients, kUnitHessians, TreeType::Cart)).nodes.size(),
            7U);
  // The canary wins inside each half, so both children become leaves (three nodes) and root_canary
  // stays false because the stop is below the root.
  const SecondOrderTree tree = grow(with_canary, kCanaryGradients, kUnitHessians, TreeType::Cart);
  EXPECT_FALSE(tree.root_canary);
  ASSERT_EQ(standard(tree).nodes.size(), 3U);
  EXPECT_EQ(root_split(tree).feature_index, 0U);

  EXPECT_EQ(oblivious(grow(real, kCanaryGradients, kUnitHessians, TreeType::Oblivious))
                .levels.size(),
            2U);
  // The oblivious tree stops after its first level when the canary wins the second, again without
  // the flag.
  const SecondOrderTree level =
      grow(with_canary, kCanaryGradients, kUnitHessians, TreeType::Oblivious);
  EXPECT_FALSE(level.root_canary);
  ASSERT_EQ(oblivious(level).levels.size(), 1U);
  EXPECT_EQ(oblivious(level).levels[0].feature_index, 0U);
}

// ---------------------------------------------------------------------------------------------
// A literal transcription of the growth rules, reading the table value by value and counting
// every side from rows. With integer gradients and hessians every sum is exact, so it must
// agree bit for bit with the histogram learner and its subtracted histograms.

bool at_least(double a, double b) { return std::strong_order(a, b) >= 0; }

// Keeps row ids in buffer_ and partitions ranges of it in place, like the learner; every gain is
// recounted from rows rather than from histograms, so any disagreement points at the learner's
// histogram or subtraction paths.
class NaiveSecondOrder {
 public:
  // Holds a reference to the table, which must outlive this object; the gradient and hessian
  // vectors are indexed by table row, as are the buffer entries.
  NaiveSecondOrder(const data::TableAccess& table, std::vector<double> gradients,
                   std::vector<double> hessians, TreeType kind, SecondOrderTreeOptions options)
      : table_(table),
        g_(std::move(gradients)),
        h_(std::move(hessians)),
        kind_(kind),
        options_(options) {
    for (RowIndex r = 0; r < table.n_rows(); ++r) buffer_.push_back(r);
  }

  // Cart and Randomized share grow_node and differ only in score_node; root_canary_ is set during
  // growth and copied out last.
  SecondOrderTree grow() {
    SecondOrderTree result;
    if (kind_ == TreeType::Oblivious) {
      result.tree.structure = grow_oblivious();
    } else {
      StandardRegressionTree tree;
      tree.root = grow_node(tree, 0, buffer_.size(), 0);
      result.tree.structure = tree;
    }
    result.root_canary = root_canary_;
    return result;
  }

 private:
  // Gradient, hessian and row sums for each side of one candidate threshold.
  struct Sides {
    double left_g = 0.0, left_h = 0.0, right_g = 0.0, right_h = 0.0;
    std::uint64_t left_n = 0, right_n = 0;
  };

  // Structure score 0.5 * G^2 / (H + l2); a non-positive denominator, as with H = 0 and l2 = 0,
  // scores 0 instead of dividing.
  double score(double g, double h) const {
    const double d = h + options_.l2_regularization;
    return d > 0.0 ? 0.5 * g * g / d : 0.0;
  }
  // Newton step -G / (H + l2) with the same zero-denominator rule, e.g. G = 4, H = 4, l2 = 1 gives
  // -0.8.
  double value(double g, double h) const {
    const double d = h + options_.l2_regularization;
    return d > 0.0 ? -g / d : 0.0;
  }

  // A binary feature sends false rows left and ignores the threshold; a numeric feature sends bins
  // at or below the threshold left.
  bool goes_left(std::uint64_t feature, RowIndex row, std::uint16_t threshold) const {
    if (table_.is_binary_binned_feature(feature)) {
      return !*table_.binned_boolean_value(feature, row);
    }
    return table_.binned_value(feature, row) <= threshold;
  }

  // Sums in the order of rows; with integer inputs the order cannot change the result.
  Sides sides(std::uint64_t feature, std::span<const RowIndex> rows,
              std::uint16_t threshold) const {
    Sides s;
    for (const RowIndex row : rows) {
      if (goes_left(feature, row, threshold)) {
        s.left_g += g_[row], s.left_h += h_[row], ++s.left_n;
      } else {
        s.right_g += g_[row], s.right_h += h_[row], ++s.right_n;
      }
    }
    return s;
  }

  // A threshold is usable only when both sides reach min_sum_hessian_in_leaf and min_samples_leaf;
  // otherwise it has no gain at all rather than a gain of zero.
  std::optional<double> gain(const Sides& s) const {
    if (!(s.left_h >= options_.min_sum_hessian_in_leaf &&
          s.right_h >= options_.min_sum_hessian_in_leaf &&
          s.left_n >= options_.min_samples_leaf && s.right_n >= options_.min_samples_leaf)) {
      return std::nullopt;
    }
    return score(s.left_g, s.left_h) + score(s.right_g, s.right_h) -
           score(s.left_g + s.right_g, s.left_h + s.right_h);
  }

  // Distinct bins present in these rows, ascending because they pass through std::set.
  std::vector<std::uint16_t> observed(std::uint64_t feature, std::span<const RowIndex> rows) const {
    std::set<std::uint16_t> bins;
    for (const RowIndex row : rows) bins.insert(table_.binned_value(feature, row));
    return {bins.begin(), bins.end()};
  }

  // Binary features try only threshold 0; Randomized draws one observed bin seeded by feature and
  // rows and keeps it or nothing; Cart tries every observed bin and keeps the first strictly
  // greater gain.
  std::optional<SplitChoice> score_node(std::uint64_t f,
                                                      std::span<const RowIndex> rows) const {
    if (table_.is_binary_binned_feature(f)) {
      const std::optional<double> g = gain(sides(f, rows, 0));
      if (!g) return std::nullopt;
      return SplitChoice{f, *g, 0};
    }
    const std::vector<std::uint16_t> bins = observed(f, rows);
    if (kind_ == TreeType::Randomized) {
      const auto threshold =
          choose_random_threshold(bins, f, rows, seed_salt::kRegressionThreshold);
      if (!threshold) return std::nullopt;
      const std::optional<double> g = gain(sides(f, rows, *threshold));
      if (!g) return std::nullopt;
      return SplitChoice{f, *g, *threshold};
    }
    if (bins.size() < 2) return std::nullopt;
    std::optional<SplitChoice> best;
    for (const std::uint16_t b : bins) {
      const std::optional<double> g = gain(sides(f, rows, b));
      if (g && (!best || std::strong_order(*g, best->gain) > 0)) {
        best = SplitChoice{f, *g, b};
      }
    }
    return best;
  }

  // Sides are decided for rows at their starting positions, then a single swap pass moves left
  // rows forward and returns the first right index. Left rows keep their order but right rows may
  // not: [a R, b R, c L] becomes [c, b, a]. Child node seeds fold rows in buffer order, so this
  // order feeds later sampling.
  std::size_t partition(std::size_t begin, std::size_t end, const SplitChoice& c) {
    std::size_t left = begin;
    std::vector<bool> sides_of;
    for (std::size_t i = begin; i < end; ++i) {
      sides_of.push_back(goes_left(c.feature_index, buffer_[i], c.threshold_bin));
    }
    for (std::size_t i = begin; i < end; ++i) {
      if (sides_of[i - begin]) std::swap(buffer_[left++], buffer_[i]);
    }
    return left;
  }

  // With no max_features every feature is a candidate in index order and the seed is never read.
  std::vector<std::uint64_t> candidates(std::uint64_t seed) const {
    const std::uint64_t count = table_.binned_feature_count();
    if (!options_.max_features) return sample_feature_subset(count, count, 0);
    return sample_feature_subset(count, *options_.max_features, seed);
  }

  // Returns the index of the subtree root; each child subtree is appended before its parent, so
  // parents always follow their children in nodes.
  std::uint64_t grow_node(StandardRegressionTree& tree, std::size_t begin, std::size_t end,
                          std::uint64_t depth) {
    // The span covers buffer_[begin, end), which later partitions reorder, so it is only read
    // before partition is called.
    const std::span<const RowIndex> rows(buffer_.data() + begin, end - begin);
    double g = 0.0, h = 0.0;
    for (const RowIndex row : rows) g += g_[row], h += h_[row];
    auto append_leaf = [&] {
      tree.nodes.push_back(leaf(value(g, h), rows.size()));
      return tree.nodes.size() - 1;
    };
    // A node without positive hessian mass is a leaf even when a split would separate the
    // gradients perfectly.
    if (h <= 0.0 || rows.empty() || depth >= options_.max_depth ||
        rows.size() < options_.min_samples_split) {
      return append_leaf();
    }
    std::optional<SplitChoice> best;
    for (const std::uint64_t f :
         candidates(node_seed(depth, options_.seed, seed_salt::kRegressionNode, rows))) {
      const auto choice = score_node(f, rows);
      // The greater-or-equal comparison lets the later feature win an exact tie.
      if (choice && (!best || at_least(choice->gain, best->gain))) best = choice;
    }
    // Gain must be strictly above min_gain_to_split, so with the default 0 a zero-gain split
    // becomes a leaf.
    if (!best || best->gain <= options_.min_gain_to_split) return append_leaf();
    if (table_.is_canary_binned_feature(best->feature_index)) {
      // A canary stops only this node; the flag is raised only for the root and is never cleared.
      root_canary_ = root_canary_ || depth == 0;
      return append_leaf();
    }
    const std::size_t middle = partition(begin, end, *best);
    const std::uint64_t left = grow_node(tree, begin, middle, depth + 1);
    const std::uint64_t right = grow_node(tree, middle, end, depth + 1);
    tree.nodes.push_back(regression_node::BinarySplit{.feature_index = best->feature_index,
                                                      .threshold_bin = best->threshold_bin,
                                                      .left_child = left,
                                                      .right_child = right,
                                                      .sample_count = rows.size(),
                                                      .impurity = score(g, h),
                                                      .gain = best->gain,
                                                      .variance = 0.0});
    return tree.nodes.size() - 1;
  }

  // One threshold serves every partition of the level, so each bin's gains are summed across
  // partitions; a bin counts if any partition accepts it.
  std::optional<SplitChoice> score_level(
      std::uint64_t f, const std::vector<std::pair<std::size_t, std::size_t>>& parts) const {
    const double min_gain = options_.min_gain_to_split;
    if (table_.is_binary_binned_feature(f)) {
      double total = 0.0;
      bool counted = false;
      for (const auto& [begin, end] : parts) {
        const std::span<const RowIndex> rows(buffer_.data() + begin, end - begin);
        if (const std::optional<double> g = gain(sides(f, rows, 0))) total += *g, counted = true;
      }
      // The binary total needs at least one accepting partition and must exceed min_gain_to_split
      // before it competes.
      if (!counted || !(total > min_gain)) return std::nullopt;
      return SplitChoice{f, total, 0};
    }
    // Totals are indexed by bin, which assumes bins stay below numeric_bin_cap, the invariant
    // BinPastTheCapStops checks on the learner.
    std::vector<double> totals(table_.numeric_bin_cap(), 0.0);
    std::vector<bool> valid(table_.numeric_bin_cap(), false);
    for (const auto& [begin, end] : parts) {
      const std::span<const RowIndex> rows(buffer_.data() + begin, end - begin);
      const std::vector<std::uint16_t> bins = observed(f, rows);
      // A partition with a single observed bin contributes to no threshold.
      if (bins.size() < 2) continue;
      for (const std::uint16_t b : bins) {
        if (const std::optional<double> g = gain(sides(f, rows, b))) {
          totals[b] += *g;
          valid[b] = true;
        }
      }
    }
    std::optional<SplitChoice> best;
    for (std::uint16_t b = 0; b < totals.size(); ++b) {
      // Bins are scanned upward with a greater-or-equal test, so the highest bin wins a tied
      // total.
      if (valid[b] && totals[b] > min_gain && (!best || at_least(totals[b], best->gain))) {
        best = SplitChoice{f, totals[b], b};
      }
    }
    return best;
  }

  // Keeps one buffer range per leaf; each level splits every range with the same feature and
  // threshold, appending left then right, so the range count doubles and may include empty ranges.
  ObliviousRegressionTree grow_oblivious() {
    ObliviousRegressionTree tree;
    std::vector<std::pair<std::size_t, std::size_t>> parts{{0, buffer_.size()}};
    for (std::uint64_t level = 0; level < options_.max_depth; ++level) {
      // A level is tried only while some partition still has min_samples_split rows.
      if (std::none_of(parts.begin(), parts.end(), [&](const auto& p) {
            return p.second - p.first >= options_.min_samples_split;
          })) {
        break;
      }
      std::optional<SplitChoice> best;
      for (const std::uint64_t f : candidates(level_seed(level, options_.seed))) {
        const auto choice = score_level(f, parts);
        if (choice && (!best || at_least(choice->gain, best->gain))) best = choice;
      }
      if (!best || best->gain <= options_.min_gain_to_split) break;
      if (table_.is_canary_binned_feature(best->feature_index)) {
        // An assignment is enough: the loop breaks right after, so this runs at most once per
        // tree.
        root_canary_ = level == 0;
        break;
      }
      std::vector<std::pair<std::size_t, std::size_t>> next;
      double impurity = 0.0;
      for (const auto& [begin, end] : parts) {
        const std::size_t middle = partition(begin, end, *best);
        for (const auto& part : {std::pair{begin, middle}, std::pair{middle, end}}) {
          const auto [g, h] = sums(part);
          impurity += score(g, h);
          next.push_back(part);
        }
      }
      // Level impurity sums the child scores of all new partitions, and its sample count is always
      // the whole table.
      parts = next;
      tree.levels.push_back(ObliviousLevel{.feature_index = best->feature_index,
                                           .sample_count = table_.n_rows(),
                                           .impurity = impurity,
                                           .gain = best->gain,
                                           .threshold_bin = best->threshold_bin});
    }
    // Leaf values are computed once growth stops, in partition order, with no variance.
    for (const auto& part : parts) {
      const auto [g, h] = sums(part);
      tree.leaf_values.push_back(value(g, h));
      tree.leaf_sample_counts.push_back(part.second - part.first);
      tree.leaf_variances.push_back(std::nullopt);
    }
    return tree;
  }

  // G and H of one buffer range, reading rows through buffer_.
  std::pair<double, double> sums(const std::pair<std::size_t, std::size_t>& part) const {
    double g = 0.0, h = 0.0;
    for (std::size_t i = part.first; i < part.second; ++i) g += g_[buffer_[i]], h += h_[buffer_[i]];
    return {g, h};
  }

  const data::TableAccess& table_;
  std::vector<double> g_;
  std::vector<double> h_;
  TreeType kind_;
  SecondOrderTreeOptions options_;
  // Row ids in their current partition order; starts as 0 .. n_rows - 1.
  std::vector<RowIndex> buffer_;
  bool root_canary_ = false;
};

struct OracleCase {
  const char* name;
  TreeType kind;
  std::optional<std::uint64_t> max_features;
  bool mapped;  // the table is read through a row mapping with repeated rows
};

void PrintTo(const OracleCase& c, std::ostream* out) { *out << c.name; }

class SecondOrderOracle : public ::testing::TestWithParam<OracleCase> {};

// Six seeds vary the table, the row mapping and the size limits; hessians are drawn from 0..3, so
// some nodes reach H = 0 and take the no-hessian stop.
TEST_P(SecondOrderOracle, AgreesWithTheLiteralRules) {
  const OracleCase& c = GetParam();
  for (std::uint32_t seed = 1; seed <= 6; ++seed) {
    BinTable table = random_column_table(400, 4, 2, 2, 6, seed);
    std::mt19937 rng(seed * 7919);
    if (c.mapped) {
      // 300 rows drawn with repetition from the 400, so the same row can sit in several places.
      std::vector<std::uint64_t> mapping(300);
      std::uniform_int_distribution<std::uint64_t> row(0, 399);
      for (auto& r : mapping) r = row(rng);
      table.map_rows(std::move(mapping));
    }
    // Gradients follow two real features plus noise, so trees grow several levels.
    std::uniform_int_distribution<int> noise(-3, 3);
    std::uniform_int_distribution<int> hessian(0, 3);
    std::vector<double> g(table.n_rows());
    std::vector<double> h(table.n_rows());
    for (std::size_t r = 0; r < g.size(); ++r) {
      g[r] = noise(rng) + 2.0 * table.binned_value(0, r) - 5.0 * table.binned_value(4, r);
      h[r] = hessian(rng);
    }

    SecondOrderTreeOptions options;
    options.max_features = c.max_features;
    options.max_depth = 6;
    // min_samples_split runs 3..5 and min_samples_leaf 1..4 across the seeds.
    options.min_samples_split = 3 + seed % 3;
    options.min_samples_leaf = 1 + seed % 4;
    options.seed = 1000 + seed;
    const SecondOrderTree expected = NaiveSecondOrder(table, g, h, c.kind, options).grow();
    const SecondOrderTree actual = grow(table, g, h, c.kind, options);
    EXPECT_EQ(actual.tree.structure, expected.tree.structure) << "seed " << seed;
    EXPECT_EQ(actual.root_canary, expected.root_canary) << "seed " << seed;
  }
}

INSTANTIATE_TEST_SUITE_P(
    SecondOrder, SecondOrderOracle,
    ::testing::Values(OracleCase{"Cart", TreeType::Cart, std::nullopt, false},
                      OracleCase{"CartSampled", TreeType::Cart, 3, false},
                      OracleCase{"CartMapped", TreeType::Cart, 5, true},
                      OracleCase{"Randomized", TreeType::Randomized, std::nullopt, false},
                      OracleCase{"RandomizedMapped", TreeType::Randomized, 3, true},
                      OracleCase{"Oblivious", TreeType::Oblivious, std::nullopt, false},
                      OracleCase{"ObliviousSampled", TreeType::Oblivious, 3, false},
                      OracleCase{"ObliviousMapped", TreeType::Oblivious, 4, true}),
    [](const ::testing::TestParamInfo<OracleCase>& info) { return info.param.name; });

// Real training tables: 16-bit bins, sparse binary columns, each also through a sampling view
// (the way boosting hands rows to the learner).
struct TableCase {
  const char* name;
  bool sparse;
  bool sampled;
};

void PrintTo(const TableCase& c, std::ostream* out) { *out << c.name; }

class SecondOrderOracleTables : public ::testing::TestWithParam<TableCase> {};

TEST_P(SecondOrderOracleTables, AgreesWithTheLiteralRules) {
  const TableCase& c = GetParam();
  std::mt19937 rng(21);
  std::uniform_int_distribution<int> value(0, 599);
  // 700 rows of five features, values 0..599 when dense or 0/1 when sparse.
  std::vector<std::vector<double>> rows(700);
  for (auto& row : rows) {
    for (int f = 0; f < 5; ++f) row.push_back(c.sparse ? value(rng) % 2 : value(rng));
  }
  // One canary column and 400 fixed numeric bins; the asserts confirm the learner is fed the
  // sparse and 16-bit layouts being tested.
  const data::Table table = *data::Table::with_options(
      rows, std::vector<double>(rows.size(), 0.0), 1, data::NumericBins::fixed(400));
  ASSERT_EQ(table.kind(), c.sparse ? data::Table::Kind::Sparse : data::Table::Kind::Dense);
  ASSERT_EQ(table.binned_column_view(0).layout, c.sparse ? data::BinnedColumnView::Layout::Sparse
                                                         : data::BinnedColumnView::Layout::U16);
  std::vector<std::uint64_t> sample(500);
  // 500 row indices drawn with repetition, as a boosting round might sample them.
  for (auto& r : sample) r = rng() % rows.size();
  const SampledTable view(table, sample);
  const data::TableAccess& seen = c.sampled ? static_cast<const data::TableAccess&>(view) : table;

  std::uniform_int_distribution<int> noise(-3, 3);
  std::vector<double> g(seen.n_rows());
  std::vector<double> h(seen.n_rows());
  for (std::size_t r = 0; r < g.size(); ++r) {
    const double signal = c.sparse ? 4 * seen.binned_value(0, r) + 3 * seen.binned_value(1, r)
                                   : seen.binned_value(0, r) / 100;
    g[r] = noise(rng) + 4.0 * signal;
    // Hessians cycle through 1, 2, 3, so none is zero here.
    h[r] = 1 + r % 3;
  }
  for (const TreeType kind : {TreeType::Cart, TreeType::Randomized, TreeType::Oblivious}) {
    SecondOrderTreeOptions options;
    options.max_depth = 5;
    options.seed = 3;
    const SecondOrderTree expected = NaiveSecondOrder(seen, g, h, kind, options).grow();
    const SecondOrderTree actual = grow(seen, g, h, kind, options);
    EXPECT_EQ(actual.tree.structure, expected.tree.structure) << tree_type_name(kind);
    EXPECT_EQ(actual.root_canary, expected.root_canary) << tree_type_name(kind);
    // More than three nodes or more than one level shows the tree grew past a single split, so the
    // equality above is not trivially met.
    const bool grew = std::visit(
        [](const auto& tree) {
          if constexpr (std::is_same_v<std::decay_t<decltype(tree)>, StandardRegressionTree>) {
            return tree.nodes.size() > 3;
          } else {
            return tree.levels.size() > 1;
          }
        },
        actual.tree.structure);
    EXPECT_TRUE(grew) << tree_type_name(kind);  // the comparison covers real growth
  }
}

INSTANTIATE_TEST_SUITE_P(
    SecondOrder, SecondOrderOracleTables,
    ::testing::Values(TableCase{"WideBins", false, false}, TableCase{"WideBinsSampled", false, true},
                      TableCase{"Sparse", true, false}, TableCase{"SparseSampled", true, true}),
    [](const ::testing::TestParamInfo<TableCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// Threads, pieces and invariants

TEST(SecondOrderThreads, SameTreeForAnyPool) {
  // Wide enough that histograms, scoring and oblivious levels all take the parallel paths.
  BinTable table = random_column_table(700, 280, 12, 20, 128, 5);
  std::mt19937 rng(11);
  std::normal_distribution<double> gradient(0.0, 2.0);
  std::uniform_real_distribution<double> hessian(0.05, 2.0);
  std::vector<double> g(table.n_rows());
  std::vector<double> h(table.n_rows());
  for (std::size_t r = 0; r < g.size(); ++r) g[r] = gradient(rng), h[r] = hessian(rng);
  // Each pool must reproduce the tree grown without one exactly, including the sampled-features
  // case.
  const auto two = make_pool(2);
  const auto four = make_pool(4);
  for (const TreeType kind : {TreeType::Cart, TreeType::Randomized, TreeType::Oblivious}) {
    for (const std::optional<std::uint64_t> max_features : {std::optional<std::uint64_t>{},
                                                            std::optional<std::uint64_t>{100}}) {
      SecondOrderTreeOptions options;
      options.max_features = max_features;
      options.max_depth = 6;
      options.seed = 99;
      const SecondOrderTree alone = grow(table, g, h, kind, options);
      EXPECT_EQ(grow(table, g, h, kind, options, two.get()).tree, alone.tree);
      EXPECT_EQ(grow(table, g, h, kind, options, four.get()).tree, alone.tree);
    }
  }
}

// Enough rows that the nodes below the top of a tree grow as tasks on the pool, each into its
// own arena, and that an oblivious level counts and splits its partitions side by side; the
// tree must be the one grown on one thread, node for node.
TEST(SecondOrderThreads, LargeTableGivesTheSameTreeOnAPool) {
  // 40000 rows over eight features, so subtrees and oblivious partitions are large enough to run
  // as pool tasks.
  BinTable table = random_column_table(40000, 6, 2, 0, 64, 8);
  std::mt19937 rng(4);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::uniform_real_distribution<double> hessian(0.1, 1.5);
  std::vector<double> g(table.n_rows());
  std::vector<double> h(table.n_rows());
  for (std::size_t r = 0; r < g.size(); ++r) {
    g[r] = noise(rng) + 0.1 * table.binned_value(0, r) - 0.05 * table.binned_value(3, r);
    h[r] = hessian(rng);
  }
  const auto two = make_pool(2);
  const auto three = make_pool(3);
  for (const TreeType kind : {TreeType::Cart, TreeType::Randomized, TreeType::Oblivious}) {
    for (const std::optional<std::uint64_t> max_features :
         {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{3}}) {
      SecondOrderTreeOptions options;
      options.max_features = max_features;
      options.max_depth = 9;
      options.min_samples_leaf = 5;
      options.seed = 7;
      const SecondOrderTree alone = grow(table, g, h, kind, options);
      if (kind == TreeType::Oblivious) {
        // These depth and size floors make sure the trees are large enough to reach the parallel
        // growth being compared.
        ASSERT_GE(oblivious(alone).levels.size(), 5U);
      } else {
        ASSERT_GT(standard(alone).nodes.size(), 100U) << tree_type_name(kind);
      }
      EXPECT_EQ(grow(table, g, h, kind, options, two.get()).tree, alone.tree);
      EXPECT_EQ(grow(table, g, h, kind, options, three.get()).tree, alone.tree);
    }
  }
}

// A histogram bin with a nonzero count is an observed bin; the histogram draw must match the
// row-based sampler on the same feature and rows, including empty row lists and empty bin sets.
TEST(SecondOrderPieces, RandomThresholdDrawsAsTheSharedSampler) {
  std::mt19937 rng(3);
  for (int trial = 0; trial < 200; ++trial) {
    std::vector<RowIndex> rows(rng() % 50);
    for (auto& r : rows) r = static_cast<RowIndex>(rng() % 100000);
    std::vector<BinSums> bins(16);
    std::vector<std::uint16_t> observed;
    for (std::uint16_t b = 0; b < bins.size(); ++b) {
      if (rng() % 3 == 0) {
        bins[b].count = 1;
        observed.push_back(b);
      }
    }
    const std::uint64_t feature = rng() % 40;
    EXPECT_EQ(second_order::random_threshold(bins, feature, rows.size(),
                                             second_order::RowFold::of(rows)),
              choose_random_threshold(observed, feature, rows, seed_salt::kRegressionThreshold));
  }
}

TEST(SecondOrderPieces, TotalOrderMatchesTheStandardLibrary) {
  // The list covers both NaN signs, both zeros and the smallest denormal, where a plain >
  // comparison and std::strong_order disagree.
  const std::vector<double> values{-kNaN, -kInf, -1.0, -0.0, 0.0, 5e-324, 1.0, kInf, kNaN};
  for (const double a : values) {
    for (const double b : values) {
      EXPECT_EQ(second_order::total_order_greater(a, b), std::strong_order(a, b) > 0)
          << a << " vs " << b;
    }
  }
}

// A binary column whose booleans are hidden breaks an invariant, so training throws InternalError
// instead of returning an error value.
TEST(SecondOrderInvariants, BinaryColumnWithoutBooleansStops) {
  BinTable table({binary({0, 1, 0, 1})}, {0, 0, 0, 0});
  table.hide_booleans();
  try {
    grow(table, {1, -1, 1, -1}, {1, 1, 1, 1}, TreeType::Cart);
    FAIL() << "expected an internal error";
  } catch (const InternalError& e) {
    EXPECT_STREQ(e.what(), "binary feature must expose boolean values");
  }
}

TEST(SecondOrderInvariants, BinPastTheCapStops) {
  // The third argument sets numeric_bin_cap to 4 while one row holds bin 6; Cart and Oblivious
  // must both refuse it with the same message.
  const BinTable table({numeric({0, 1, 6, 1})}, {0, 0, 0, 0}, 4);
  for (const TreeType kind : {TreeType::Cart, TreeType::Oblivious}) {
    try {
      grow(table, {1, -1, 1, -1}, {1, 1, 1, 1}, kind);
      FAIL() << "expected an internal error";
    } catch (const InternalError& e) {
      EXPECT_STREQ(e.what(), "numeric bins stay below numeric_bin_cap");
    }
  }
}

}  // namespace
}  // namespace arborvane::core
