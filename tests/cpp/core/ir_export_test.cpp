/*
 * Checks how models are exported to the JSON document: the exact compact text of a small
 * classifier, the pretty form and its agreement with the compact one, how binary, oblivious and
 * multiway splits, upper bounds and stats are written, per-tree export, forest and boosting
 * aggregation and metadata, parallel writing, and non-finite floats. Models are built by hand from
 * short node lists over two features, so each expected value can be traced from the fields set in
 * the builders. Most tests search the exported text for a fragment rather than compare whole
 * documents.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/ir/document_json.hpp"
#include "core/ir/export.hpp"
#include "core/lib/model.hpp"
#include "core/ir/tree_ir.hpp"

namespace arborvane::core {
namespace {

using data::FeaturePreprocessing;

// Feature 0 numeric with two boundaries, feature 1 binary.
std::vector<FeaturePreprocessing> two_features() {
  // Feature 0 has boundaries at bin 0 (upper bound 1.5) and bin 1 (upper bound 3.0); feature 1 is
  // binary and has none.
  return {FeaturePreprocessing::numeric({{0, 1.5}, {1, 3.0}}), FeaturePreprocessing::binary()};
}

// A root split on feature 0 at bin 0 over two leaves, labels -1 and 2.5.
DecisionTreeClassifier small_classifier() {
  DecisionTreeClassifier tree;
  tree.class_labels = {-1.0, 2.5};
  tree.feature_preprocessing = two_features();
  StandardClassificationTree nodes;
  // Leaves come first, so the root sits at index 2. A leaf's fields are written as class_counts,
  // class_index and sample_count: {3, 1}, class 0 and 4 samples give "class_counts":[3,1] and
  // "sample_count":4.
  nodes.nodes.push_back(classifier_node::Leaf{{3, 1}, 0, 4});
  nodes.nodes.push_back(classifier_node::Leaf{{0, 2}, 1, 2});
  // Split fields as the expected text shows them: counts {3, 3}, feature 0, bin 0, left child 0,
  // right child 1, 6 samples, impurity 0.5 and gain 0.25.
  nodes.nodes.push_back(classifier_node::BinarySplit{{3, 3}, 0, 0, 0, 1, 6, 0.5, 0.25});
  nodes.root = 2;
  tree.structure = nodes;
  tree.n_features = 2;
  tree.tree_type = TreeType::Cart;
  tree.criterion = Criterion::Gini;
  return tree;
}

// One level on the binary feature; leaf values exercise the float forms.
DecisionTreeRegressor small_oblivious_regressor() {
  DecisionTreeRegressor tree;
  tree.feature_preprocessing = two_features();
  ObliviousRegressionTree levels;
  // Feature 1, 5 samples, impurity 2.0 and gain 0.75 appear in the pretty text below; the last
  // field is the threshold bin, which a later test changes.
  levels.levels.push_back(ObliviousLevel{1, 5, 2.0, 0.75, 0});
  // 1e-7, -0.0 and 1e16 check exponent forms and the sign of zero in the writer; the second leaf
  // has no variance, so that key is left out.
  levels.leaf_values = {1e-7, -0.0};
  levels.leaf_sample_counts = {3, 2};
  levels.leaf_variances = {1e16, std::nullopt};
  tree.structure = levels;
  tree.n_features = 2;
  tree.algorithm = TreeType::Oblivious;
  tree.criterion = Criterion::Mean;
  return tree;
}

DecisionTreeRegressor regression_stump(double left, double right) {
  DecisionTreeRegressor tree;
  tree.feature_preprocessing = two_features();
  StandardRegressionTree nodes;
  // Leaf fields are value, sample count and optional variance.
  nodes.nodes.push_back(regression_node::Leaf{left, 2, 0.5});
  nodes.nodes.push_back(regression_node::Leaf{right, 2, std::nullopt});
  // Threshold bin 7 has no boundary: its upper bound is unknown.
  nodes.nodes.push_back(regression_node::BinarySplit{0, 7, 0, 1, 4, 1.0, 0.5, 0.25});
  nodes.root = 2;
  tree.structure = nodes;
  tree.n_features = 2;
  tree.algorithm = TreeType::Cart;
  // With the second-order criterion the split's variance is left out of the text, as
  // SecondOrderSplitsWriteNoVariance checks.
  tree.criterion = Criterion::SecondOrder;
  return tree;
}

TEST(IrExport, ClassificationTreeCompactDocument) {
  const Model model{small_classifier()};
  // The text fixes member order, floats written with a fraction such as 1.0, the root at node 2
  // with depth 0 over leaves of depth 1, the upper bound 1.5 taken from feature 0's boundary at
  // bin 0, and class_order copied from the labels.
  const std::string expected =
      R"({"ir_version":"1.0.0","format_name":"arborvane-ir",)"
      R"("producer":{"library":"arborvane-core","library_version":"0.1.0","language":"cpp","platform":"x86_64"},)"
      R"("model":{"algorithm":"dt","task":"classification","tree_type":"cart","representation":"node_tree",)"
      R"("num_features":2,"num_outputs":1,"supports_missing":false,"supports_categorical":false,"is_ensemble":false,)"
      R"("trees":[{"representation":"node_tree","tree_id":0,"weight":1.0,"root_node_id":2,"nodes":[)"
      R"({"kind":"leaf","node_id":0,"depth":1,"leaf":{"prediction_kind":"class_index","class_index":0,"class_value":-1.0},)"
      R"("stats":{"sample_count":4,"class_counts":[3,1]}},)"
      R"({"kind":"leaf","node_id":1,"depth":1,"leaf":{"prediction_kind":"class_index","class_index":1,"class_value":2.5},)"
      R"("stats":{"sample_count":2,"class_counts":[0,2]}},)"
      R"({"kind":"binary_branch","node_id":2,"depth":0,)"
      R"("split":{"split_type":"numeric_bin_threshold","feature_index":0,"feature_name":"f0","operator":"<=",)"
      R"("threshold_bin":0,"threshold_upper_bound":1.5,"comparison_dtype":"uint16"},)"
      R"("children":{"left":0,"right":1},"stats":{"sample_count":6,"impurity":0.5,"gain":0.25,"class_counts":[3,3]}}]}],)"
      R"("aggregation":{"kind":"identity_single_tree","tree_weights":[1.0],"normalize_by_weight_sum":true}},)"
      R"("input_schema":{"feature_count":2,"features":[)"
      R"({"index":0,"name":"f0","dtype":"float64","logical_type":"numeric","nullable":false},)"
      R"({"index":1,"name":"f1","dtype":"bool","logical_type":"boolean","nullable":false}],)"
      R"("ordering":"strict_index_order","input_tensor_layout":"row_major","accepts_feature_names":false},)"
      R"("output_schema":{"raw_outputs":[{"name":"class_index","kind":"class_index","shape":[],"dtype":"uint64"}],)"
      R"("final_outputs":[{"name":"predicted_class","kind":"class_label","shape":[],"dtype":"float64"}],)"
      R"("class_order":[-1.0,2.5]},)"
      R"("inference_options":{"numeric_precision":"float64","threshold_comparison":"leq_left_gt_right",)"
      R"("nan_policy":"not_supported","bool_encoding":{"false_values":["0","false"],"true_values":["1","true"]},)"
      R"("tie_breaking":{"classification":"lowest_class_index","argmax":"first_max_index"},)"
      R"("determinism":{"guaranteed":true,"notes":"Inference is deterministic when the serialized )"
      R"(preprocessing artifacts are applied before split evaluation."}},)"
      R"("preprocessing":{"included_in_model":true,"numeric_binning":{"kind":"rank_bin_128","features":[)"
      R"({"kind":"numeric","feature_index":0,"boundaries":[{"bin":0,"upper_bound":1.5},{"bin":1,"upper_bound":3.0}]},)"
      R"({"kind":"binary","feature_index":1}]},)"
      R"("notes":"Numeric features use serialized training-time rank bins. Binary features are serialized )"
      R"(as booleans. Missing values and categorical encodings are not implemented in IR v1."},)"
      R"("postprocessing":{"raw_output_kind":"class_index","steps":[{"op":"map_class_index_to_label","labels":[-1.0,2.5]}]},)"
      R"("training_metadata":{"algorithm":"dt","task":"classification","tree_type":"cart","criterion":"gini",)"
      R"("canaries":0,"compute_oob":false,"max_depth":8,"min_samples_split":2,"min_samples_leaf":1,"class_labels":[-1.0,2.5]},)"
      R"("integrity":{"serialization":"json","canonical_json":true,"compatibility":{"minimum_runtime_version":"1.0.0",)"
      R"("required_capabilities":["node_tree","training_rank_bin_128","numeric_bin_threshold_splits",)"
      R"("boolean_features","class_index_leaves"]}}})";
  // serialize must give the same text as to_ir_json, and a second export must repeat the first
  // exactly.
  EXPECT_EQ(model.to_ir_json(), expected);
  EXPECT_EQ(model.serialize(), expected);
  EXPECT_EQ(model.to_ir_json(), model.to_ir_json());
}

// Drops the whitespace the pretty form adds between tokens (strings here hold no newline).
std::string without_layout(const std::string& pretty) {
  std::string out;
  bool in_string = false;
  for (std::size_t i = 0; i < pretty.size(); ++i) {
    const char c = pretty[i];
    // Inside a string every character is copied, and the character after a backslash is copied
    // too, so an escaped quote does not end the string.
    if (in_string) {
      out.push_back(c);
      if (c == '\\') {
        out.push_back(pretty[++i]);
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
      out.push_back(c);
    } else if (c != ' ' && c != '\n') {
      out.push_back(c);
    }
  }
  return out;
}

TEST(IrExport, ObliviousRegressorPrettyTree) {
  const Model model{small_oblivious_regressor()};
  const std::string pretty = model.to_ir_json_pretty();
  EXPECT_EQ(model.serialize_pretty(), pretty);
  // Removing layout must give exactly the compact text, so the two forms differ only in
  // whitespace.
  EXPECT_EQ(without_layout(pretty), model.to_ir_json());
  // The pretty form opens with a two-space indent and writes ": " between key and value; it ends
  // without a newline.
  EXPECT_EQ(pretty.substr(0, 30), "{\n  \"ir_version\": \"1.0.0\",\n  \"");
  EXPECT_NE(pretty.back(), '\n');

  // Depth 1 means one level and two leaves. The boolean split writes bit_when_false before
  // bit_when_true, and the second leaf's stats stop at sample_count because its variance is
  // absent.
  const std::string tree =
      "    \"trees\": [\n"
      "      {\n"
      "        \"representation\": \"oblivious_levels\",\n"
      "        \"tree_id\": 0,\n"
      "        \"weight\": 1.0,\n"
      "        \"depth\": 1,\n"
      "        \"levels\": [\n"
      "          {\n"
      "            \"level\": 0,\n"
      "            \"split\": {\n"
      "              \"split_type\": \"boolean_test\",\n"
      "              \"feature_index\": 1,\n"
      "              \"feature_name\": \"f1\",\n"
      "              \"bit_when_false\": 0,\n"
      "              \"bit_when_true\": 1\n"
      "            },\n"
      "            \"stats\": {\n"
      "              \"sample_count\": 5,\n"
      "              \"impurity\": 2.0,\n"
      "              \"gain\": 0.75\n"
      "            }\n"
      "          }\n"
      "        ],\n"
      "        \"leaf_indexing\": {\n"
      "          \"bit_order\": \"msb_first\",\n"
      "          \"index_formula\": \"sum(bit[level] << (depth - 1 - level))\"\n"
      "        },\n"
      "        \"leaves\": [\n"
      "          {\n"
      "            \"leaf_index\": 0,\n"
      "            \"leaf\": {\n"
      "              \"prediction_kind\": \"regression_value\",\n"
      "              \"value\": 1e-7\n"
      "            },\n"
      "            \"stats\": {\n"
      "              \"sample_count\": 3,\n"
      "              \"variance\": 1e16\n"
      "            }\n"
      "          },\n"
      "          {\n"
      "            \"leaf_index\": 1,\n"
      "            \"leaf\": {\n"
      "              \"prediction_kind\": \"regression_value\",\n"
      "              \"value\": -0.0\n"
      "            },\n"
      "            \"stats\": {\n"
      "              \"sample_count\": 2\n"
      "            }\n"
      "          }\n"
      "        ]\n"
      "      }\n"
      "    ],\n";
  EXPECT_NE(pretty.find(tree), std::string::npos) << pretty;
  EXPECT_NE(pretty.find("\"shape\": [],\n"), std::string::npos);
  // These fragments fix nesting depth: top-level members are indented two spaces and their members
  // four.
  EXPECT_NE(pretty.find(R"("model": {
    "algorithm": "dt",
    "task": "regression",
    "tree_type": "oblivious",
    "representation": "oblivious_levels",)"),
            std::string::npos);
  EXPECT_NE(pretty.find(R"("output_schema": {
    "raw_outputs": [
      {
        "name": "value",
        "kind": "regression_value",
        "shape": [],
        "dtype": "float64"
      }
    ],
    "final_outputs": [
      {
        "name": "prediction",
        "kind": "value",
        "shape": [],
        "dtype": "float64"
      }
    ]
  },)"),
            std::string::npos);
  EXPECT_NE(pretty.find(R"("postprocessing": {
    "raw_output_kind": "regression_value",
    "steps": [
      {
        "op": "identity"
      }
    ]
  },)"),
            std::string::npos);
  EXPECT_NE(pretty.find(R"("required_capabilities": [
        "oblivious_levels",
        "training_rank_bin_128",
        "numeric_bin_threshold_splits",
        "boolean_features",
        "regression_value_leaves"
      ])"),
            std::string::npos);
}

TEST(IrExport, NumericObliviousSplitWritesBitsTrueFirst) {
  DecisionTreeRegressor tree = small_oblivious_regressor();
  // Moving the level to feature 0, bin 1 makes it a numeric threshold with the bound 3.0 from that
  // boundary, written with bit_when_true 0 ahead of bit_when_false 1.
  std::get<ObliviousRegressionTree>(tree.structure).levels[0].feature_index = 0;
  std::get<ObliviousRegressionTree>(tree.structure).levels[0].threshold_bin = 1;
  EXPECT_NE(Model{tree}.to_ir_json().find(
                R"("split":{"split_type":"numeric_bin_threshold","feature_index":0,"feature_name":"f0",)"
                R"("operator":"<=","threshold_bin":1,"threshold_upper_bound":3.0,"comparison_dtype":"uint16",)"
                R"("bit_when_true":0,"bit_when_false":1})"),
            std::string::npos);
}

TEST(IrExport, SplitConversionRules) {
  const std::vector<FeaturePreprocessing> records = two_features();
  struct Case {
    std::uint64_t feature;
    std::uint16_t bin;
    bool boolean;
    std::optional<double> upper_bound;
  };
  // Feature 0, bin 1 gets the bound 3.0; bin 9 has no boundary, so no bound; feature 1 is binary
  // and gives a boolean test with false to the left and true to the right; feature 2 has no
  // record, and the result is a numeric threshold with no bound.
  for (const Case& c : {Case{0, 1, false, 3.0}, Case{0, 9, false, std::nullopt},
                        Case{1, 0, true, std::nullopt}, Case{2, 0, false, std::nullopt}}) {
    const ir::BinarySplit split = ir::binary_split_ir(c.feature, c.bin, records);
    if (c.boolean) {
      const auto& test = std::get<ir::BinarySplit::BooleanTest>(split.split);
      EXPECT_EQ(test.false_child_semantics, "left");
      EXPECT_EQ(test.true_child_semantics, "right");
    } else {
      const auto& threshold = std::get<ir::BinarySplit::NumericBinThreshold>(split.split);
      EXPECT_EQ(threshold.threshold_bin, c.bin);
      EXPECT_EQ(threshold.threshold_upper_bound, c.upper_bound) << c.feature << " " << c.bin;
      // The feature name must match what feature_name_ir gives for the same index.
      EXPECT_EQ(threshold.feature_name, ir::feature_name_ir(c.feature));
    }
  }
}

// Bins need not be numbered without gaps (a document may number them any ascending way): the
// upper bound is that of the boundary with the very bin, or null.
TEST(IrExport, UpperBoundIsThatOfTheSameBinWhereverItSits) {
  // Feature 0 numbers its bins 0, 2, 3 and 9, with gaps; feature 1 starts at bin 1; feature 2 has
  // no boundaries at all.
  const std::vector<FeaturePreprocessing> records = {
      FeaturePreprocessing::numeric({{0, -1.0}, {2, 0.5}, {3, 0.75}, {9, 4.0}}),
      FeaturePreprocessing::numeric({{1, 2.0}}), FeaturePreprocessing::numeric({})};
  struct Case {
    std::uint64_t feature;
    std::uint16_t bin;
    std::optional<double> upper_bound;
  };
  // Bins in a gap (1, 4), past the last boundary (10, 65535) or before the first (feature 1, bin
  // 0) get no bound rather than a neighbour's, and the oblivious form must agree with the binary
  // one.
  for (const Case& c : {Case{0, 0, -1.0}, Case{0, 1, std::nullopt}, Case{0, 2, 0.5},
                        Case{0, 3, 0.75}, Case{0, 4, std::nullopt}, Case{0, 9, 4.0},
                        Case{0, 10, std::nullopt}, Case{0, 65535, std::nullopt},
                        Case{1, 0, std::nullopt}, Case{1, 1, 2.0}, Case{2, 0, std::nullopt}}) {
    const ir::BinarySplit split = ir::binary_split_ir(c.feature, c.bin, records);
    EXPECT_EQ(std::get<ir::BinarySplit::NumericBinThreshold>(split.split).threshold_upper_bound,
              c.upper_bound)
        << c.feature << " " << c.bin;
    const ir::ObliviousSplit level = ir::oblivious_split_ir(c.feature, c.bin, records);
    EXPECT_EQ(std::get<ir::ObliviousSplit::NumericBinThreshold>(level.split).threshold_upper_bound,
              c.upper_bound)
        << c.feature << " " << c.bin;
  }
}

TEST(IrExport, RegressionTreeStatsAndNullUpperBound) {
  DecisionTreeRegressor tree = regression_stump(1.0, 2.0);
  // Changing the criterion from SecondOrder to Mean is what lets the split's variance of 0.25 be
  // written.
  tree.criterion = Criterion::Mean;
  const std::string text = Model{tree}.to_ir_json();
  // Bin 7 has no boundary in feature 0, so its bound is written as null.
  EXPECT_NE(text.find(R"("threshold_bin":7,"threshold_upper_bound":null,)"), std::string::npos);
  EXPECT_NE(text.find(R"("stats":{"sample_count":2,"variance":0.5})"), std::string::npos);
  // A leaf without a variance writes its sample count only.
  EXPECT_NE(text.find(R"("stats":{"sample_count":2}})"), std::string::npos);
  EXPECT_NE(text.find(R"("stats":{"sample_count":4,"impurity":1.0,"gain":0.5,"variance":0.25})"),
            std::string::npos);
  // A regression model writes no class_order.
  EXPECT_EQ(text.find("class_order"), std::string::npos);
}

TEST(IrExport, SecondOrderSplitsWriteNoVariance) {
  // Second-order trees fit gradients: whatever their split nodes hold in the variance field is
  // no target variance and is not written.
  const std::string text = Model{regression_stump(1.0, 2.0)}.to_ir_json();
  // The split's stats stop after gain, while a leaf still writes its variance of 0.5.
  EXPECT_NE(text.find(R"("stats":{"sample_count":4,"impurity":1.0,"gain":0.5}})"),
            std::string::npos);
  EXPECT_NE(text.find(R"("stats":{"sample_count":2,"variance":0.5})"), std::string::npos);
}

TEST(IrExport, OneTreeIsTheWholeExportsTree) {
  GradientBoostedTrees boosted;
  boosted.trees.emplace_back(regression_stump(1.0, 2.0));
  boosted.trees.emplace_back(regression_stump(-1.0, 0.5));
  boosted.tree_weights = {0.1, 0.1};
  boosted.feature_preprocessing = two_features();
  boosted.n_features = 2;
  boosted.task = Task::Regression;
  const Model model{boosted};
  const ir::ModelPackageIr document = ir::model_to_ir(model.kind());
  // Exporting tree i alone must equal the i-th tree of the whole export, for both the boosted
  // model and a single tree.
  for (std::uint64_t i = 0; i < 2; ++i) {
    EXPECT_EQ(ir::tree_to_ir(model.kind(), i), document.model.trees[i]);
  }
  const Model single{small_classifier()};
  EXPECT_EQ(ir::tree_to_ir(single.kind(), 0), ir::model_to_ir(single.kind()).model.trees[0]);
}

TEST(IrExport, MultiwayNode) {
  DecisionTreeClassifier tree = small_classifier();
  tree.tree_type = TreeType::Id3;
  tree.criterion = Criterion::Entropy;
  auto& nodes = std::get<StandardClassificationTree>(tree.structure);
  nodes.nodes[2] = classifier_node::MultiwaySplit{{{0, 0}, {3, 1}}, {3, 3}, 0, 1, 6, 1.0, 0.5};
  const std::string text = Model{tree}.to_ir_json();
  EXPECT_NE(text.find(R"({"kind":"multiway_branch","node_id":2,"depth":0,)"
                      R"("split":{"split_type":"binned_value_multiway","feature_index":0,"feature_name":"f0","comparison_dtype":"uint16"},)"
                      R"("branches":[{"bin":0,"child":0},{"bin":3,"child":1}],)"
                      R"("unmatched_leaf":{"prediction_kind":"class_index","class_index":1,"class_value":2.5},)"
                      R"("stats":{"sample_count":6,"impurity":1.0,"gain":0.5,"class_counts":[3,3]}})"),
            std::string::npos);
  EXPECT_NE(text.find(R"("tree_type":"id3","criterion":"entropy")"), std::string::npos);
  EXPECT_NE(text.find(R"(["node_tree","training_rank_bin_128","binned_multiway_splits",)"),
            std::string::npos);
}

TEST(IrExport, ForestOfThreeTrees) {
  RandomForest forest;
  // Three copies of one classifier; the ensemble flag, aggregation and metadata below come from
  // the forest's own fields.
  forest.trees = std::vector<DecisionTreeClassifier>(3, small_classifier());
  forest.feature_preprocessing = two_features();
  forest.max_features = 1;
  forest.n_features = 2;
  forest.task = Task::Classification;
  forest.criterion = Criterion::Gini;
  forest.compute_oob = true;
  forest.oob_score = 0.75;
  forest.seed = 42;
  const Model model{forest};
  const ir::ModelPackageIr document = ir::model_to_ir(model.kind());
  ASSERT_EQ(document.model.trees.size(), 3u);
  for (const ir::TreeDefinition& tree : document.model.trees) {
    const auto& nodes = std::get<ir::TreeDefinition::NodeTree>(tree.tree);
    // Each tree in the forest is written with tree_id 0 and weight 1.0.
    EXPECT_EQ(nodes.tree_id, 0u);
    EXPECT_EQ(nodes.weight, 1.0);
  }
  const std::string text = write_ir_json(document, false);
  EXPECT_NE(text.find(R"("algorithm":"rf","task":"classification","tree_type":"cart","representation":"node_tree",)"
                      R"("num_features":2,"num_outputs":1,"supports_missing":false,"supports_categorical":false,"is_ensemble":true,)"),
            std::string::npos);
  // Forest classification averages class probabilities with equal weights, normalized by their
  // sum.
  EXPECT_NE(text.find(R"("aggregation":{"kind":"average_class_probabilities","tree_weights":[1.0,1.0,1.0],)"
                      R"("normalize_by_weight_sum":true}})"),
            std::string::npos);
  // The forest's metadata adds n_trees, max_features, seed and oob_score after the fields shared
  // with single trees.
  EXPECT_NE(text.find(R"("training_metadata":{"algorithm":"rf","task":"classification","tree_type":"cart",)"
                      R"("criterion":"gini","canaries":0,"compute_oob":true,"max_depth":8,"min_samples_split":2,)"
                      R"("min_samples_leaf":1,"n_trees":3,"max_features":1,"seed":42,"oob_score":0.75,)"
                      R"("class_labels":[-1.0,2.5]},)"),
            std::string::npos);
}

TEST(IrExport, BoostingAggregationAndMetadata) {
  GradientBoostedTrees boosted;
  boosted.trees.emplace_back(regression_stump(1.0, 2.0));
  boosted.trees.emplace_back(regression_stump(-1.0, 0.5));
  boosted.tree_weights = {0.1, 0.1};
  boosted.feature_preprocessing = two_features();
  boosted.base_score = -0.25;
  boosted.max_features = 2;
  boosted.n_features = 2;
  boosted.canaries = 2;
  boosted.task = Task::Regression;
  const std::string text = Model{boosted}.to_ir_json();
  // Boosting sums tree outputs without normalizing and adds base_score -0.25; the tree type
  // "cart", the learning rate, bootstrap and gradient fractions come from values this test does
  // not set.
  EXPECT_NE(text.find(R"("aggregation":{"kind":"sum_tree_outputs","tree_weights":[0.1,0.1],)"
                      R"("normalize_by_weight_sum":false,"base_score":-0.25}})"),
            std::string::npos);
  EXPECT_NE(text.find(R"("training_metadata":{"algorithm":"gbm","task":"regression","tree_type":"cart",)"
                      R"("criterion":"second_order","canaries":2,"compute_oob":false,"max_depth":8,)"
                      R"("min_samples_split":2,"min_samples_leaf":1,"n_trees":2,"max_features":2,)"
                      R"("learning_rate":0.1,"bootstrap":false,"top_gradient_fraction":0.2,)"
                      R"("other_gradient_fraction":0.1},)"),
            std::string::npos);

  // Stopped before the first tree: no trees, the representation follows the tree type.
  boosted.trees.clear();
  boosted.tree_weights.clear();
  boosted.tree_type = TreeType::Oblivious;
  boosted.task = Task::Classification;
  // Classification with labels 0 and 1 changes the aggregation to a sum followed by a sigmoid,
  // even when there are no trees.
  boosted.class_labels = std::vector<double>{0.0, 1.0};
  const std::string empty = Model{boosted}.to_ir_json();
  EXPECT_NE(empty.find(R"("representation":"oblivious_levels","num_features":2,)"),
            std::string::npos);
  EXPECT_NE(empty.find(R"("trees":[],"aggregation":{"kind":"sum_tree_outputs_then_sigmoid",)"
                       R"("tree_weights":[],"normalize_by_weight_sum":false,"base_score":-0.25}})"),
            std::string::npos);
  // With no trees, max_depth and the sample limits are not written: n_trees comes straight after
  // compute_oob.
  EXPECT_NE(empty.find(R"("canaries":2,"compute_oob":false,"n_trees":0,)"), std::string::npos);
}

TEST(IrExport, ParallelWritingGivesTheSameText) {
  RandomForest forest;
  auto& trees = forest.trees.emplace<std::vector<DecisionTreeClassifier>>();
  // Twenty trees alternate threshold bins 0 and 1 and each has its own gain, so the trees differ
  // and a mix-up in their order would change the text.
  for (int i = 0; i < 20; ++i) {
    DecisionTreeClassifier tree = small_classifier();
    auto& nodes = std::get<StandardClassificationTree>(tree.structure);
    std::get<classifier_node::BinarySplit>(nodes.nodes[2]).threshold_bin = i % 2;
    std::get<classifier_node::BinarySplit>(nodes.nodes[2]).gain = 0.01 * i;
    trees.push_back(tree);
  }
  forest.feature_preprocessing = two_features();
  forest.n_features = 2;
  forest.task = Task::Classification;
  forest.criterion = Criterion::Gini;
  const Model model{forest};
  // A three-thread pool is used; export and writing with the pool must match the serial results in
  // both compact and pretty form.
  auto pool = platform::ThreadPool::create(3);
  ASSERT_TRUE(pool.has_value());
  const ir::ModelPackageIr document = ir::model_to_ir(model.kind());
  EXPECT_EQ(ir::model_to_ir(model.kind(), pool->get()), document);
  for (const bool pretty : {false, true}) {
    EXPECT_EQ(write_ir_json(document, pretty, pool->get()), write_ir_json(document, pretty));
  }
  // The Model methods must give the same text as writing the exported records directly.
  EXPECT_EQ(model.to_ir_json(), write_ir_json(document, false));
  EXPECT_EQ(model.to_ir_json_pretty(), write_ir_json(document, true));
}

TEST(IrExport, NonFiniteFloatsAreWrittenAsNull) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A NaN leaf value is written as null, since JSON has no literal for NaN.
  const std::string text = Model{regression_stump(nan, 2.0)}.to_ir_json();
  EXPECT_NE(text.find(R"("leaf":{"prediction_kind":"regression_value","value":null})"),
            std::string::npos);
}

TEST(IrExport, AllNumericFeaturesListNoBooleanCapability) {
  DecisionTreeClassifier tree = small_classifier();
  // Making feature 1 numeric removes the boolean_features capability and lists f1 in the schema as
  // a float64 numeric feature.
  tree.feature_preprocessing[1] = FeaturePreprocessing::numeric({{0, 0.0}});
  const std::string text = Model{tree}.to_ir_json();
  EXPECT_EQ(text.find("boolean_features"), std::string::npos);
  EXPECT_NE(text.find(R"({"index":1,"name":"f1","dtype":"float64","logical_type":"numeric",)"),
            std::string::npos);
}

}  // namespace
}  // namespace arborvane::core
