/*
 * Checks the binary CBOR encoding of the model document: records written for every trained model
 * kind read back equal, maps keep their writing order, absent upper bounds are written as null,
 * non-finite floats survive, any key order, unknown key or float width is accepted, and malformed
 * or out-of-range input is reported with a path to the member at fault. Most tests take a valid
 * encoding, splice one byte sequence into it with edited, and read the result with read_ir_cbor or
 * read_error. Models come from train on a fixed 60-row table with a fixed seed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "core/ir/document_cbor.hpp"
#include "core/ir/document_json.hpp"
#include "core/ir/export.hpp"
#include "core/ir/import.hpp"
#include "core/lib/train.hpp"
#include "data/table.hpp"

namespace arborvane::core::ir {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::string_view_literals;

// Text and raw bytes spelled as they sit in an encoding: "\x65" "depth" is the key "depth".
Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// `document` with the first occurrence of `from` replaced by `to`; fails when absent.
Bytes edited(const Bytes& document, std::string_view from, std::string_view to) {
  // The pattern becomes bytes so it can be searched inside the encoded document.
  const Bytes f = bytes(from);
  const auto at = std::search(document.begin(), document.end(), f.begin(), f.end());
  EXPECT_NE(at, document.end()) << from;
  // The input comes back unchanged after the failed expectation, so no iterator past the end is
  // used.
  if (at == document.end()) return document;
  // The output is the prefix before the match, then the replacement, then everything after the
  // matched length; only the first match changes, so a pattern must be distinctive enough to hit
  // the intended member.
  Bytes out(document.begin(), at);
  out.insert(out.end(), to.begin(), to.end());
  out.insert(out.end(), at + static_cast<std::ptrdiff_t>(f.size()), document.end());
  return out;
}

std::string read_error(const Bytes& encoded) {
  const auto document = read_ir_cbor(encoded);
  // Success collapses to the marker "read", so a document that reads when an error was expected
  // fails every prefix check against an error message.
  return document ? "read" : document.error().description;
}

// Feature 0 numeric, feature 1 binary, feature 2 numeric with repeated values.
std::vector<std::vector<double>> feature_rows() {
  std::vector<std::vector<double>> rows;
  // In row r, feature 0 is 37r mod 60, which visits each of 0..59 once because 37 and 60 share no
  // factor; feature 1 alternates 0 and 1; feature 2 rounds 6 sin r to an integer in -6..6, so its
  // values repeat.
  for (int r = 0; r < 60; ++r) {
    rows.push_back({double((r * 37) % 60), double(r % 2), std::round(std::sin(r) * 6.0)});
  }
  return rows;
}

Model trained(TrainAlgorithm algorithm, Task task, TreeType tree_type) {
  const std::vector<std::vector<double>> rows = feature_rows();
  std::vector<double> targets;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    // For example, row 1 has features 37, 1 and round(6 sin 1) = 5, so the score is 37 + 25 + 15 +
    // 1 = 78: regression uses 19.5, and classification uses the label 7.0 because 78 is at least
    // 55.
    const double score = rows[r][0] + 25.0 * rows[r][1] + 3.0 * rows[r][2] + double(r % 7);
    targets.push_back(task == Task::Regression ? 0.25 * score
                                               : (score < 30.0 ? -1.5 : (score < 55.0 ? 2.0 : 7.0)));
    // Boosted classification replaces the three labels with two: 3.0 when the score exceeds 40 and
    // -1.0 otherwise.
    if (task == Task::Classification && algorithm == TrainAlgorithm::Gbm) {
      targets.back() = score > 40.0 ? 3.0 : -1.0;
    }
  }
  auto table = data::Table::with_options(rows, std::move(targets), 1, data::NumericBins::automatic());
  EXPECT_TRUE(table.has_value());
  TrainConfig config;
  config.algorithm = algorithm;
  config.task = task;
  config.tree_type = tree_type;
  // One core, a fixed seed, three trees and depth at most 3 keep the models small; out-of-bag
  // scoring is turned on only for random forests.
  config.physical_cores = 1;
  config.max_depth = 3;
  config.n_trees = 3;
  config.seed = 5;
  config.compute_oob = algorithm == TrainAlgorithm::Rf;
  auto model = train(*table, config);
  EXPECT_TRUE(model.has_value()) << model.error().to_string();
  return std::move(*model);
}

struct Kind {
  const char* name;
  TrainAlgorithm algorithm;
  Task task;
  TreeType tree_type;
};

const std::vector<Kind>& every_kind() {
  using A = TrainAlgorithm;
  // Nine kinds cover all three algorithms and both tasks, including both the node-tree and the
  // oblivious-level representations.
  static const std::vector<Kind> kinds{
      {"dt_classification_cart", A::Dt, Task::Classification, TreeType::Cart},
      {"dt_classification_id3", A::Dt, Task::Classification, TreeType::Id3},
      {"dt_classification_oblivious", A::Dt, Task::Classification, TreeType::Oblivious},
      {"dt_regression_randomized", A::Dt, Task::Regression, TreeType::Randomized},
      {"dt_regression_oblivious", A::Dt, Task::Regression, TreeType::Oblivious},
      {"rf_classification_c45", A::Rf, Task::Classification, TreeType::C45},
      {"rf_regression_cart", A::Rf, Task::Regression, TreeType::Cart},
      {"gbm_regression_oblivious", A::Gbm, Task::Regression, TreeType::Oblivious},
      {"gbm_classification_cart", A::Gbm, Task::Classification, TreeType::Cart},
  };
  return kinds;
}

TEST(IrCbor, EveryModelKindReadsBackTheSameRecordsAndModel) {
  for (const Kind& kind : every_kind()) {
    SCOPED_TRACE(kind.name);
    const Model original = trained(kind.algorithm, kind.task, kind.tree_type);
    const ModelPackageIr document = model_to_ir(original.kind());
    const Bytes encoded = write_ir_cbor(document);
    const auto read = read_ir_cbor(encoded);
    ASSERT_TRUE(read.has_value()) << read.error().description;
    // The decoded records must equal the records written, member by member.
    EXPECT_EQ(*read, document);
    // Import judges the records alone: the model is the one the JSON text gives.
    auto from_cbor = model_from_ir(*read);
    auto from_json = deserialize_model(original.serialize());
    ASSERT_TRUE(from_cbor.has_value() && from_json.has_value());
    EXPECT_EQ(*from_cbor, *from_json);
    // Serializing the imported model must give the original model's JSON text byte for byte.
    EXPECT_EQ(Model(std::move(*from_cbor)).serialize(), original.serialize());
    // Binary floats and no punctuation: smaller than the compact text.
    EXPECT_LT(encoded.size(), original.serialize().size());
  }
}

// A single leaf of value 1.5 over one binary feature.
ModelPackageIr single_leaf_document() {
  DecisionTreeRegressor tree;
  tree.feature_preprocessing = {data::FeaturePreprocessing::binary()};
  tree.n_features = 1;
  StandardRegressionTree nodes;
  // Leaf fields as given: value 1.5, sample count 3 and no variance, which is why the encoded
  // stats map below holds only sample_count.
  nodes.nodes.push_back(regression_node::Leaf{1.5, 3, std::nullopt});
  nodes.root = 0;
  tree.structure = nodes;
  return model_to_ir(Model(tree).kind());
}

TEST(IrCbor, RecordsAreMapsInWritingOrderWithOnlyWrittenMembers) {
  // The byte checks read CBOR heads: 0xa0+n opens a map of n entries, 0x60+n a text of n bytes,
  // 0x80+n an array of n items, 0xf9 a half float, and 0x00 the integer 0, so 0xab is the root map
  // of eleven entries.
  const Bytes encoded = write_ir_cbor(single_leaf_document());
  // The root: eleven members, ir_version first.
  EXPECT_EQ(Bytes(encoded.begin(), encoded.begin() + 18), bytes("\xab\x6a" "ir_version" "\x65" "1.0.0"sv));
  // The leaf node: its tag first; stats hold only the sample count.
  const Bytes node = bytes("\xa5\x64" "kind" "\x64" "leaf" "\x67" "node_id" "\x00" "\x65" "depth" "\x00"
                           "\x64" "leaf" "\xa2\x6f" "prediction_kind" "\x70" "regression_value"
                           "\x65" "value" "\xf9\x3e\x00"
                           "\x65" "stats" "\xa1\x6c" "sample_count" "\x03"sv);
  // Both 1.5 (0x3e00) and the weight 1.0 (0x3c00) appear here as half floats.
  EXPECT_NE(std::search(encoded.begin(), encoded.end(), node.begin(), node.end()), encoded.end());
  // A single tree's aggregation has no base score: three entries, weight 1.0 as a half float.
  const Bytes aggregation = bytes("\x6b" "aggregation" "\xa3\x64" "kind" "\x74" "identity_single_tree"
                                  "\x6c" "tree_weights" "\x81\xf9\x3c\x00"sv);
  EXPECT_NE(std::search(encoded.begin(), encoded.end(), aggregation.begin(), aggregation.end()),
            encoded.end());
}

TEST(IrCbor, AbsentUpperBoundIsNullAndNonFiniteFloatsSurvive) {
  ModelPackageIr document = model_to_ir(trained(TrainAlgorithm::Dt, Task::Regression, TreeType::Cart).kind());
  auto& tree = std::get<TreeDefinition::NodeTree>(document.model.trees[0].tree);
  NodeTreeNode::BinaryBranch* branch = nullptr;
  std::size_t branch_position = 0;
  // The loop keeps the last numeric-threshold binary branch it finds and records its position, so
  // the same node can be found again after reading back.
  for (std::size_t i = 0; i < tree.nodes.size(); ++i) {
    auto* b = std::get_if<NodeTreeNode::BinaryBranch>(&tree.nodes[i].node);
    if (b != nullptr && std::holds_alternative<BinarySplit::NumericBinThreshold>(b->split.split)) {
      branch = b;
      branch_position = i;
    }
  }
  ASSERT_NE(branch, nullptr);
  // Clearing the bound forces the null encoding, and the infinite gain and NaN impurity test
  // non-finite floats, which the CBOR round trip must keep.
  std::get<BinarySplit::NumericBinThreshold>(branch->split.split).threshold_upper_bound.reset();
  branch->stats.gain = std::numeric_limits<double>::infinity();
  branch->stats.impurity = std::numeric_limits<double>::quiet_NaN();
  const Bytes encoded = write_ir_cbor(document);
  // 0x75 is a 21-byte text key and 0xf6 is CBOR null.
  const Bytes null_bound = bytes("\x75" "threshold_upper_bound" "\xf6"sv);
  EXPECT_NE(std::search(encoded.begin(), encoded.end(), null_bound.begin(), null_bound.end()),
            encoded.end());
  const auto read = read_ir_cbor(encoded);
  ASSERT_TRUE(read.has_value()) << read.error().description;
  // NaN compares unequal: compare the two documents as bytes instead.
  EXPECT_EQ(write_ir_cbor(*read), encoded);
  const auto& read_tree = std::get<TreeDefinition::NodeTree>(read->model.trees[0].tree);
  const auto& read_branch =
      std::get<NodeTreeNode::BinaryBranch>(read_tree.nodes[branch_position].node);
  EXPECT_EQ(read_branch.stats.gain, std::numeric_limits<double>::infinity());
  // Impurity is optional in the stats, hence the dereference after the NaN was stored.
  EXPECT_TRUE(std::isnan(*read_branch.stats.impurity));
}

TEST(IrCbor, ReaderAcceptsAnyKeyOrderUnknownKeysAndAnyFloatWidth) {
  const ModelPackageIr document = single_leaf_document();
  const Bytes encoded = write_ir_cbor(document);
  // This is the leaf payload map: two entries, the prediction_kind tag first, then value as the
  // half float 1.5.
  const std::string_view payload = "\xa2\x6f" "prediction_kind" "\x70" "regression_value" "\x65" "value" "\xf9\x3e\x00"sv;
  // Each variant edits one spot of the valid encoding. The added key "x" holds the array [{1: []},
  // 0.0 as a double], and the producer map's count rises from 4 to 5 to make room for it; 1.5 is
  // 0x3ff8000000000000 as an IEEE double and 0x3fc00000 as a single.
  const std::vector<Bytes> variants{
      // The tag after the member it selects.
      edited(encoded, payload,
             "\xa2\x65" "value" "\xf9\x3e\x00" "\x6f" "prediction_kind" "\x70" "regression_value"sv),
      // Members in reverse order, and an unknown key holding a nested value.
      edited(encoded, "\xa4\x67" "library"sv,
             "\xa5\x61" "x" "\x82\xa1\x01\x80\xfb\x00\x00\x00\x00\x00\x00\x00\x00\x67" "library"sv),
      // 1.5 as a double and as a single.
      edited(encoded, "\x65" "value" "\xf9\x3e\x00"sv, "\x65" "value" "\xfb\x3f\xf8\x00\x00\x00\x00\x00\x00"sv),
      edited(encoded, "\x65" "value" "\xf9\x3e\x00"sv, "\x65" "value" "\xfa\x3f\xc0\x00\x00"sv),
  };
  for (const Bytes& variant : variants) {
    const auto read = read_ir_cbor(variant);
    ASSERT_TRUE(read.has_value()) << read.error().description;
    // Every variant must decode to the very same records as the unedited encoding.
    EXPECT_EQ(*read, document);
  }
}

TEST(IrCbor, MalformedDocumentsNameThePathOfTheProblem) {
  const Bytes encoded = write_ir_cbor(single_leaf_document());
  struct Case {
    Bytes bytes;
    const char* message;
  };
  // Each case breaks one thing and expects the error to start with the dotted path of the member
  // at fault. 0x20 is the CBOR negative integer -1; renaming "language" to "platform" repeats the
  // producer's existing key; 0xac announces twelve root entries where eleven exist, so input runs
  // out; 0xbf opens an indefinite-length map; cutting the last byte truncates the final capability
  // string.
  const std::vector<Case> cases{
      {edited(encoded, "\x65" "depth" "\x00"sv, "\x65" "depth" "\x20"sv),
       "model.trees[0].nodes[0].depth: expected an unsigned integer, found a negative integer"},
      {edited(encoded, "\x64" "leaf" "\x67"sv, "\x64" "twig" "\x67"sv),
       "model.trees[0].nodes[0].kind: unknown tag 'twig'"},
      {edited(encoded, "\x6f" "prediction_kind"sv, "\x6f" "prediction_kine"sv),
       "model.trees[0].nodes[0].leaf.prediction_kind: missing required key"},
      {edited(encoded, "\x6b" "format_name"sv, "\x6b" "format_namf"sv),
       "format_name: missing required key"},
      {edited(encoded, "\x66" "weight" "\xf9\x3c\x00"sv, "\x66" "weight" "\xf6"sv),
       "model.trees[0].weight: expected a float, found null"},
      {edited(encoded, "\x68" "canaries" "\x00"sv, "\x68" "canaries" "\x61" "0"sv),
       "training_metadata.canaries: expected an unsigned integer, found a text string"},
      {edited(encoded, "\x68" "language"sv, "\x68" "platform"sv),
       "producer.platform: the key 'platform' occurs twice"},
      {edited(encoded, "\xab\x6a"sv, "\xac\x6a"sv), "unexpected end of input"},
      {edited(encoded, "\xab\x6a"sv, "\xbf\x6a"sv), "indefinite lengths are not accepted"},
      {[&] {
         Bytes longer = encoded;
         longer.push_back(0x00);
         return longer;
       }(),
       "unexpected bytes after the document"},
      {Bytes(encoded.begin(), encoded.end() - 1),
       "integrity.compatibility.required_capabilities["},
  };
  for (const Case& c : cases) {
    const std::string error = read_error(c.bytes);
    // Only the prefix is compared, so a message may carry detail after the path.
    EXPECT_TRUE(error.starts_with(c.message)) << error;
  }
}

// Values that fit a CBOR unsigned integer but not the narrower type of the record field are
// rejected, with the field's path in the message.
TEST(IrCbor, NarrowFieldsCheckTheirRange) {
  const ModelPackageIr document = model_to_ir(trained(TrainAlgorithm::Dt, Task::Classification, TreeType::Oblivious).kind());
  const Bytes encoded = write_ir_cbor(document);
  // 0x1a followed by 00 01 00 00 encodes 65536, one more than the largest 16-bit bin.
  EXPECT_TRUE(read_error(edited(encoded, "\x63" "bin" "\x00"sv, "\x63" "bin" "\x1a\x00\x01\x00\x00"sv))
                  .starts_with("preprocessing.numeric_binning.features[0].boundaries[0].bin: expected "
                               "an unsigned 16-bit integer, found the unsigned integer 65536"));
  const std::string bits =
      read_error(edited(encoded, "\x6d" "bit_when_true" "\x00"sv, "\x6d" "bit_when_true" "\x19\x01\x00"sv));
  // The level index between the brackets is not fixed, so only the text before and after it is
  // checked.
  EXPECT_TRUE(bits.starts_with("model.trees[0].levels[")) << bits;
  EXPECT_NE(bits.find("].split.bit_when_true: expected an unsigned 8-bit integer, found the "
                      "unsigned integer 256"),
            std::string::npos)
      << bits;
}

}  // namespace
}  // namespace arborvane::core::ir
