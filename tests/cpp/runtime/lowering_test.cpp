/*
 * Lowering tests for OptimizedRuntime::from_model: small regression and classification trees are
 * built by hand as post-order node arenas with a root index, then lowered, and the resulting
 * variant is inspected or run. The checks cover where binary splits place their children, how a
 * multiway split becomes a bin-indexed child table with fallback probabilities, when compact
 * columns use 8-bit storage, and that ensembles lower each member. They also check that
 * OptimizedModel's fast form, which may compare raw values instead of bins, agrees bit for bit
 * with predict_table_row on the inference table's bins.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/lib/inference_table.hpp"
#include "core/runtime/kernels.hpp"
#include "core/runtime/optimized_model.hpp"
#include "tests/cpp/runtime/runtime_test_support.hpp"

namespace arborvane::core {
namespace {

using testing::same_bits;
namespace rn = regression_node;
namespace cn = classifier_node;

// A regression leaf with the given value and row count; the third field is always 0.0 in these
// tests.
rn::Leaf leaf(double value, std::uint64_t samples) { return {value, samples, 0.0}; }

// Children are indices into the same node arena handed to regressor; in these tests a split always
// sits after the nodes it names, as in a post-order arena.
rn::BinarySplit split(std::uint64_t feature, std::uint16_t threshold, std::uint64_t left,
                      std::uint64_t right, std::uint64_t samples) {
  rn::BinarySplit s;
  s.feature_index = feature;
  s.threshold_bin = threshold;
  s.left_child = left;
  s.right_child = right;
  s.sample_count = samples;
  return s;
}

std::vector<data::FeaturePreprocessing> numeric_features(std::size_t n) {
  std::vector<data::NumericBinBoundary> bounds;
  // Eight boundaries, with bin b bounded by the value b, shared by every feature; this is why, in
  // the multiway test, a row value of 2 reaches the branch for bin 2.
  for (std::uint16_t b = 0; b < 8; ++b) bounds.push_back({b, double(b)});
  return std::vector<data::FeaturePreprocessing>(n, data::FeaturePreprocessing::numeric(bounds));
}

Model regressor(StandardRegressionTree tree, std::vector<data::FeaturePreprocessing> features) {
  DecisionTreeRegressor model;
  // n_features is read before the vector is moved into the model; reading it after the move would
  // see a moved-from vector.
  model.n_features = features.size();
  model.feature_preprocessing = std::move(features);
  model.structure = std::move(tree);
  return Model(std::move(model));
}

const optimized::BinaryRegressor& binary_regressor(const OptimizedRuntime& runtime) {
  // std::get throws if the runtime lowered to another kind, which fails the test rather than
  // reading the wrong alternative.
  return std::get<optimized::BinaryRegressor>(runtime.variant);
}

TEST(Lowering, ASingleLeafBecomesOneLeafNode) {
  // The tree is its node list plus the root index, here 0, the only node.
  const Model model = regressor({{leaf(2.5, 3)}, 0}, numeric_features(1));
  const OptimizedRuntime runtime = OptimizedRuntime::from_model(model);
  const auto& lowered = binary_regressor(runtime);
  ASSERT_EQ(lowered.nodes.size(), 1U);
  EXPECT_EQ(std::get<optimized_binary_regressor_node::Leaf>(lowered.nodes[0]).value, 2.5);
}

// Post-order arenas; the child with more rows always follows its parent.
TEST(Lowering, TheMorePopulatedChildFallsThrough) {
  // One layout case: the children's row counts, the expected branch direction flag, and the value
  // of the leaf placed directly after the root.
  struct Case {
    std::uint64_t left_samples;
    std::uint64_t right_samples;
    bool jump_if_greater;
    double fall_through_value;
  };
  // Equal counts of 5 and 5 keep the left leaf (1.0) as fall-through with the flag true; 2 against
  // 9 puts the right leaf (2.0) there and clears the flag; 9 against 2 again keeps the left leaf.
  for (const Case c : {Case{5, 5, true, 1.0}, Case{2, 9, false, 2.0}, Case{9, 2, true, 1.0}}) {
    // Leaves sit at 0 and 1, and the split at 2 is the root, with threshold bin 3 on feature 0.
    const Model model = regressor(
        {{leaf(1.0, c.left_samples), leaf(2.0, c.right_samples), split(0, 3, 0, 1, 10)}, 2},
        numeric_features(1));
    const OptimizedRuntime runtime = OptimizedRuntime::from_model(model);
    const auto& nodes = binary_regressor(runtime).nodes;
    ASSERT_EQ(nodes.size(), 3U);
    const auto& root = std::get<OptimizedBranch>(nodes[0]);
    // The root stays at index 0, the fall-through child at 1 and the other child at 2, so the
    // third field is the jump target 2.
    EXPECT_EQ(root, (OptimizedBranch{0, 3, 2, c.jump_if_greater}));
    EXPECT_EQ(std::get<optimized_binary_regressor_node::Leaf>(nodes[1]).value,
              c.fall_through_value);
  }
  // Both sides leading to one node: that node once, reached either way.
  const Model shared = regressor({{leaf(4.0, 3), split(0, 3, 0, 0, 3)}, 1}, numeric_features(1));
  const OptimizedRuntime runtime = OptimizedRuntime::from_model(shared);
  const auto& nodes = binary_regressor(runtime).nodes;
  // The leaf is stored once, so there are two nodes, and the root's jump target is 1, the same
  // index it falls through to.
  ASSERT_EQ(nodes.size(), 2U);
  EXPECT_EQ(std::get<OptimizedBranch>(nodes[0]), (OptimizedBranch{0, 3, 1, true}));
}

// An ID3 classifier over labels 10, 20 and 30. The root at index 3 branches on bins 0, 2 and 5 to
// three leaves, the last of which saw no rows, and the root's own counts 4, 3, 4 tie the first and
// third classes.
Model multiway_classifier() {
  DecisionTreeClassifier model;
  model.class_labels = {10.0, 20.0, 30.0};
  model.n_features = 1;
  model.feature_preprocessing = numeric_features(1);
  model.tree_type = TreeType::Id3;
  StandardClassificationTree tree;
  tree.nodes.push_back(cn::Leaf{{4, 0, 0}, 0, 4});
  tree.nodes.push_back(cn::Leaf{{0, 3, 1}, 1, 4});
  tree.nodes.push_back(cn::Leaf{{0, 0, 0}, 0, 0});
  cn::MultiwaySplit root;
  root.branches = {{0, 0}, {2, 1}, {5, 2}};
  root.class_counts = {4, 3, 4};
  root.class_index = 0;
  root.sample_count = 11;
  tree.nodes.push_back(root);
  tree.root = 3;
  model.structure = tree;
  return Model(std::move(model));
}

TEST(Lowering, MultiwayNodesBecomeLookupTables) {
  const OptimizedRuntime runtime = OptimizedRuntime::from_model(multiway_classifier());
  const auto& tree = std::get<optimized::StandardClassifier>(runtime.variant);
  EXPECT_EQ(tree.root, 3U);
  // The lookup is indexed by bin up to the largest branch bin, 5, and bins 1, 3 and 4 hold
  // kNoBranch; the fallback probabilities are the root's counts divided by its 11 rows.
  const auto& node = std::get<optimized_classifier_node::Multiway>(tree.nodes[3]);
  EXPECT_EQ(node.child_lookup, (std::vector<std::uint64_t>{0, kNoBranch, 1, kNoBranch, kNoBranch, 2}));
  EXPECT_EQ(node.max_bin_index, 5U);
  EXPECT_TRUE(same_bits(node.fallback_probabilities, {4.0 / 11, 3.0 / 11, 4.0 / 11}));
  // A leaf that saw no rows has all-zero probabilities.
  EXPECT_EQ(std::get<optimized_classifier_node::Leaf>(tree.nodes[2]).probabilities,
            (std::vector<double>{0, 0, 0}));
}

// A bin without a branch (or above every branch) answers with the node's own probabilities
// and its majority class, the lowest label among tied counts.
TEST(MultiwayRuntime, UnseenBinsAnswerWithTheNodeItself) {
  const Model model = multiway_classifier();
  // With one thread there is no pool and with two there is one, so both executor paths answer the
  // same rows.
  for (const std::uint64_t threads : {1, 2}) {
    const OptimizedModel optimized(model, OptimizedRuntime::from_model(model),
                                   *InferenceExecutor::create(threads));
    // Traced: 0 takes the bin 0 branch (class 10), and 2 takes the bin 2 branch, whose counts 0,
    // 3, 1 give 20. The values 1 and 4 have no branch and 7 lies above bin 5; these, and NaN,
    // answer 10, the lower label of the 4, 4 tie.
    const std::vector<std::vector<double>> rows = {{0}, {1}, {2}, {4}, {7}, {NAN}};
    EXPECT_EQ(*optimized.predict_rows(rows), (std::vector<double>{10, 10, 20, 10, 10, 10}));
    EXPECT_EQ(*optimized.predict_rows(rows), *model.predict_rows(rows));
    const auto probabilities = *optimized.predict_proba_rows(rows);
    // Probabilities are row-major with three per row, so entries 3 to 5 belong to row 1 (value 1),
    // which falls back to the root's distribution.
    EXPECT_TRUE(same_bits(std::vector<double>(probabilities.values.begin() + 3,
                                              probabilities.values.begin() + 6),
                          {4.0 / 11, 3.0 / 11, 4.0 / 11}));
    EXPECT_TRUE(same_bits(probabilities.values, model.predict_proba_rows(rows)->values));
  }
}

TEST(Lowering, CompactColumnsUseEightBitsWhenEveryBinFits) {
  // 255 is the largest bin that still fits 8 bits; a single 256 forces 16-bit storage for the
  // whole column.
  EXPECT_TRUE(std::holds_alternative<std::vector<std::uint8_t>>(compact_binned_column({0, 255}).bins));
  EXPECT_TRUE(std::holds_alternative<std::vector<std::uint16_t>>(compact_binned_column({0, 256}).bins));
  // An empty column takes the 8-bit form with size 0.
  const CompactBinnedColumn empty = compact_binned_column({});
  EXPECT_TRUE(std::holds_alternative<std::vector<std::uint8_t>>(empty.bins));
  EXPECT_EQ(empty.size(), 0U);
  // at reads back through whichever width was chosen, here 16 bits.
  EXPECT_EQ(compact_binned_column({7, 300}).at(1), 300);
}

TEST(Lowering, EnsemblesLowerTheirMembers) {
  // Case 14 is the two-class gradient boosted CART classifier; each of its trees must lower to a
  // binary regressor, with one weight per tree.
  const Model boosted = testing::train_case(testing::model_cases()[14]);
  const OptimizedRuntime boosted_runtime = OptimizedRuntime::from_model(boosted);
  const auto& lowered = std::get<optimized::BoostedBinaryClassifier>(boosted_runtime.variant);
  EXPECT_EQ(lowered.class_labels.size(), 2U);
  EXPECT_EQ(lowered.trees.size(), lowered.tree_weights.size());
  for (const OptimizedRuntime& tree : lowered.trees) {
    EXPECT_TRUE(std::holds_alternative<optimized::BinaryRegressor>(tree.variant));
  }
  // Case 9 is the CART random forest classifier, whose lowered labels must equal the model's.
  const Model forest = testing::train_case(testing::model_cases()[9]);
  const OptimizedRuntime runtime = OptimizedRuntime::from_model(forest);
  EXPECT_EQ(std::get<optimized::ForestClassifier>(runtime.variant).class_labels,
            *forest.class_labels());
  EXPECT_EQ(runtime, OptimizedRuntime(runtime));  // deep copies compare equal
}

// Raw thresholds stand in for bins only where they provably agree; features with a NaN bound,
// bins out of order or no bounds at all are binned as rows are read. Every case is compared
// with the reference walk on the inference table's bins, for awkward values.
TEST(FastForm, RawThresholdsAgreeWithBinsForEveryPreprocessing) {
  using data::FeaturePreprocessing;
  const double inf = std::numeric_limits<double>::infinity();
  // The lists cover an infinite upper bound, a negative-zero bound, a NaN bound, bins out of
  // order, a repeated bin, a bound at minus infinity and no bounds at all.
  const std::vector<std::vector<data::NumericBinBoundary>> boundary_lists = {
      {{0, -1.0}, {1, 0.0}, {2, 2.5}, {3, inf}},
      {{0, -0.0}, {1, 1.0}},
      {{0, 1.0}, {1, NAN}, {2, 3.0}},
      {{2, 1.0}, {0, 2.0}, {1, 3.0}},
      {{0, 1.0}, {0, 1.0}, {4, 2.0}},
      {{0, -inf}, {3, 0.0}},
      {},
  };
  // NaN of both signs, infinities, signed zeros, the bounds themselves, the double just above 2.5,
  // a huge negative and a subnormal probe each comparison's edge.
  const std::vector<double> values = {NAN, -NAN, inf, -inf, 0.0, -0.0, -1.0, 1.0, 2.0, 2.5,
                                      3.0, 4.0, std::nextafter(2.5, 3.0), -1e308, 1e-320};
  for (std::size_t b = 0; b < boundary_lists.size(); ++b) {
    // The thresholds include bins below, at and above each list's bins, plus 65535, the largest
    // uint16.
    for (const std::uint16_t threshold : {0, 1, 2, 3, 5, 65535}) {
      SCOPED_TRACE(::testing::Message() << "boundaries " << b << ", threshold " << threshold);
      std::vector<FeaturePreprocessing> features = {
          FeaturePreprocessing::numeric(boundary_lists[b]), FeaturePreprocessing::binary()};
      // Feature 0 at the root, the binary feature below its right side.
      const Model model = regressor({{leaf(1.0, 4), leaf(2.0, 3), leaf(3.0, 1),
                                      split(1, threshold == 65535 ? 1 : 0, 1, 2, 4),
                                      split(0, threshold, 0, 3, 8)},
                                     4},
                                    features);
      const OptimizedModel optimized(model, OptimizedRuntime::from_model(model),
                                     *InferenceExecutor::create(1));
      // Every preprocessing here must still yield a fast form, either on raw thresholds or by
      // binning while rows are read.
      ASSERT_TRUE(optimized.has_fast_form());
      std::vector<std::vector<double>> rows;
      for (const double v : values) {
        // Each value is paired with both binary values, so both leaves under the inner split are
        // reached.
        rows.push_back({v, 0.0});
        rows.push_back({v, 1.0});
      }
      const auto table =
          InferenceTable::from_rows(rows, model.feature_preprocessing(), model.n_features());
      std::vector<double> expected;
      for (std::uint64_t r = 0; r < table->n_rows(); ++r) {
        // The expected answers walk the inference table's own bins, the reference that every fast
        // path must match.
        expected.push_back(predict_table_row(optimized.runtime(), *table, r));
      }
      EXPECT_TRUE(same_bits(*optimized.predict_rows(rows), expected));
      EXPECT_TRUE(same_bits(*optimized.predict_matrix_columns(testing::columns_of(rows),
                                                              rows.size()),
                            expected));
      // One-row batches are checked too, each against its own expected value.
      for (std::size_t r = 0; r < rows.size(); ++r) {
        EXPECT_TRUE(same_bits(*optimized.predict_matrix_columns(testing::columns_of({rows[r]}), 1),
                              {expected[r]}));
      }
    }
  }
}

// Raw score 0: probabilities [0.5, 0.5]; the optimized model names the lower label where the
// trained ensemble names the higher one (a kept difference).
TEST(FastForm, BoostedTieNamesTheLowerLabel) {
  GradientBoostedTrees boosted;
  boosted.task = Task::Classification;
  // Two labels make this a binary boosted classifier; no trees are added to it.
  boosted.class_labels = std::vector<double>{3.0, 8.0};
  boosted.n_features = 1;
  boosted.feature_preprocessing = numeric_features(1);
  const Model model{boosted};
  const OptimizedModel optimized(model, OptimizedRuntime::from_model(model),
                                 *InferenceExecutor::create(1));
  // A single row and two rows are both tried, so the one-row input and the batch input each show
  // the tie.
  for (const std::vector<std::vector<double>>& rows :
       {std::vector<std::vector<double>>{{1.0}}, {{1.0}, {2.0}}}) {
    EXPECT_EQ(optimized.predict_proba_rows(rows)->values,
              std::vector<double>(2 * rows.size(), 0.5));
    // Every row gets 3.0, the lower label, from the optimized model and 8.0 from the trained one.
    EXPECT_EQ(*optimized.predict_rows(rows), std::vector<double>(rows.size(), 3.0));
    EXPECT_EQ(*model.predict_rows(rows), std::vector<double>(rows.size(), 8.0));
  }
}

}  // namespace
}  // namespace arborvane::core
