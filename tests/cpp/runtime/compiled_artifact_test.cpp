/*
 * Tests for compiled artifacts: an optimized model's runtime and its semantic document written as
 * CBOR behind an 8-byte header, and read back by `deserialize_compiled`. Small helpers train a
 * one-leaf regressor or pick a trained case, optimize it, and serialize it, while `artifact_with`
 * builds an artifact by hand around any runtime, including a deliberately broken one. The tests
 * pin exact bytes for a worked example and check that other legal CBOR forms read the same. They
 * also check that round trips predict bit for bit and that streamed and block output agree.
 * Finally, they check the order and text of header, core-count, decode and consistency errors.
 */
#include "core/runtime/compiled_artifact.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/ir/document_cbor.hpp"
#include "core/ir/export.hpp"
#include "core/lib/inference_table.hpp"
#include "core/runtime/kernels.hpp"
#include "platform/cores.hpp"
#include "tests/cpp/runtime/runtime_test_support.hpp"

namespace arborvane::core {
namespace {

using testing::inference_rows;
using testing::ModelCase;
using testing::same_bits;

// Copies the characters as bytes with no terminator, so text keys can be spliced into expected
// CBOR sequences.
std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

// Appends the parts in the order given, for building headers, CBOR heads and payloads out of
// pieces.
std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Optimizes with a second argument of 1 and records a test failure when optimization returns an
// error.
OptimizedModel optimized(const Model& model) {
  auto result = optimize_inference(model, 1);
  EXPECT_TRUE(result.has_value());
  return std::move(*result);
}

// Serializes through the library's own writer, recording a test failure if serialization returns
// an error.
std::vector<std::uint8_t> artifact_of(const OptimizedModel& model) {
  auto bytes = serialize_compiled(model);
  EXPECT_TRUE(bytes.has_value());
  return std::move(*bytes);
}

// An artifact carrying `model`'s document and any runtime, as a hostile writer could make it.
std::vector<std::uint8_t> artifact_with(const Model& model, const OptimizedRuntime& runtime) {
  // A two-member map: the model's semantic document under "semantic_ir", then the given runtime
  // under "runtime". Because the document comes from the model and the runtime from the caller, a
  // spoiled runtime can sit beside a valid document.
  platform::CborWriter out;
  out.begin_map(2);
  out.text_value("semantic_ir");
  ir::write_ir_cbor(ir::model_to_ir(model.kind()), out);
  out.text_value("runtime");
  write_runtime_cbor(runtime, out);
  // The same 8-byte header the writer emits: four magic bytes, then the version in bytes 4-5 and
  // the backend in bytes 6-7, each read low byte first (the header test shows 1, 1 read as version
  // 257).
  return concat({{'A', 'V', 'C', 'A', 1, 0, 1, 0}, out.take()});
}

// Returns "<loaded>" on success so every outcome compares as one string; the core count defaults
// to 1 so header and payload errors are not masked by core resolution.
std::string error_text(std::span<const std::uint8_t> bytes,
                       std::optional<std::uint64_t> cores = 1) {
  auto result = deserialize_compiled(bytes, cores);
  if (result) return "<loaded>";
  return result.error().to_string();
}

// Every target equals `value`, so the trained tree has nothing to split on and is a single leaf
// holding `value`; the worked example relies on the runtime having exactly one Leaf node.
Model single_leaf_regressor(double value) {
  std::vector<std::vector<double>> rows{{1.0}, {2.0}, {3.0}};
  auto table = data::Table::with_options(rows, {value, value, value}, 1,
                                         data::NumericBins::automatic());
  EXPECT_TRUE(table.has_value());
  TrainConfig config;
  config.algorithm = TrainAlgorithm::Dt;
  config.task = Task::Regression;
  config.physical_cores = 1;
  auto model = train(*table, config);
  EXPECT_TRUE(model.has_value());
  return std::move(*model);
}

// The expected runtime in CBOR: A1 is a one-member map, 6F a 15-byte text ("BinaryRegressor"), A1
// another map, 65 a 5-byte text ("nodes"), 81 a one-element array, A1 64 the map and key "Leaf",
// and F9 3E 00 the half-precision float 1.5. The writer therefore picks the 3-byte float when it
// holds the value exactly.
TEST(CompiledArtifact, WorkedExampleBytes) {
  const OptimizedModel model = optimized(single_leaf_regressor(1.5));
  platform::CborWriter out;
  write_runtime_cbor(model.runtime(), out);
  const auto runtime = concat({{0xA1, 0x6F}, bytes_of("BinaryRegressor"), {0xA1, 0x65},
                               bytes_of("nodes"), {0x81, 0xA1, 0x64}, bytes_of("Leaf"),
                               {0xF9, 0x3E, 0x00}});
  EXPECT_EQ(out.take(), runtime);

  const auto artifact = artifact_of(model);
  // Header, then A2 (a map of two members) and 6B (an 11-byte text) for the first key; the
  // document bytes that follow are not pinned here.
  const auto head =
      concat({{0x41, 0x56, 0x43, 0x41, 0x01, 0x00, 0x01, 0x00, 0xA2, 0x6B},
              bytes_of("semantic_ir")});
  // Requires room for a document between the checked head and tail, so the two comparisons cannot
  // overlap.
  ASSERT_GT(artifact.size(), head.size() + runtime.size());
  EXPECT_TRUE(std::equal(head.begin(), head.end(), artifact.begin()));
  const auto tail = concat({{0x67}, bytes_of("runtime"), runtime});
  // Reverse iterators compare the tail against the artifact's last bytes: 67 and the 7-byte key
  // "runtime", then the runtime bytes pinned above.
  EXPECT_TRUE(std::equal(tail.rbegin(), tail.rend(), artifact.rbegin()));
}

TEST(CompiledArtifact, NoBranchEntryIsTheFullWidthInteger) {
  namespace n = optimized_classifier_node;
  // A one-node classifier whose Multiway child table holds only `kNoBranch`, so the sentinel must
  // survive a write and read.
  OptimizedRuntime runtime{optimized::StandardClassifier{
      {n::Multiway{0, {kNoBranch}, 0, {1.0}}}, 0, {3.0}}};
  platform::CborWriter out;
  write_runtime_cbor(runtime, out);
  const auto bytes = out.take();
  // CBOR head 0x1B followed by an 8-byte unsigned argument with every bit set; the writer must
  // emit the sentinel at full width.
  const std::vector<std::uint8_t> no_branch{0x1B, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_NE(std::search(bytes.begin(), bytes.end(), no_branch.begin(), no_branch.end()),
            bytes.end());
  platform::CborReader in(bytes);
  EXPECT_EQ(read_runtime_cbor(in), runtime);
}

// The reader takes the writer's own form of a node the short way; every other form CBOR allows
// for the same values (keys in another order, unknown keys, longer heads, wider floats) reads
// the same.
TEST(CompiledArtifact, RegressionNodesInAnyFormReadTheSame) {
  using Leaf = optimized_binary_regressor_node::Leaf;
  // A branch at index 0 on feature 1 at bin 300 jumping to node 2, followed by leaves 0.25 and
  // -1.5; each case below must decode to this.
  const OptimizedRuntime expected{
      optimized::BinaryRegressor{{OptimizedBranch{1, 300, 2, false}, Leaf{0.25}, Leaf{-1.5}}}};
  using Write = std::function<void(platform::CborWriter&)>;
  // Splices bytes the writer itself never produces, such as non-shortest heads.
  const auto raw = [](platform::CborWriter& out, std::vector<std::uint8_t> bytes) {
    out.raw_bytes(bytes);
  };
  const Write branch_name = [](platform::CborWriter& out) {
    out.begin_map(1);
    out.text_value("Branch");
  };
  const Write members = [](platform::CborWriter& out) {
    out.begin_map(4);
    out.text_value("feature_index");
    out.unsigned_value(1);
    out.text_value("threshold_bin");
    out.unsigned_value(300);
    out.text_value("jump_index");
    out.unsigned_value(2);
    out.text_value("jump_if_greater");
    out.bool_value(false);
  };
  const Write first_leaf = [](platform::CborWriter& out) {
    out.begin_map(1);
    out.text_value("Leaf");
    out.float_value(0.25);
  };
  struct Case {
    const char* form;
    Write branch;
    Write leaf;
  };
  const std::vector<Case> cases{
      {"as written",
       [&](auto& out) { branch_name(out), members(out); }, first_leaf},
      {"members in reverse order",
       [&](auto& out) {
         branch_name(out);
         out.begin_map(4);
         out.text_value("jump_if_greater");
         out.bool_value(false);
         out.text_value("jump_index");
         out.unsigned_value(2);
         out.text_value("threshold_bin");
         out.unsigned_value(300);
         out.text_value("feature_index");
         out.unsigned_value(1);
       },
       first_leaf},
      {"an unknown member",
       [&](auto& out) {
         branch_name(out);
         out.begin_map(5);
         out.text_value("feature_index");
         out.unsigned_value(1);
         // The extra member has a text value, so the reader must skip a whole value of a type the
         // field list does not expect.
         out.text_value("note");
         out.text_value("kept apart");
         out.text_value("threshold_bin");
         out.unsigned_value(300);
         out.text_value("jump_index");
         out.unsigned_value(2);
         out.text_value("jump_if_greater");
         out.bool_value(false);
       },
       first_leaf},
      {"longer heads",
       [&](auto& out) {
         // 0x78 0x06 carries the text length in a following byte instead of in the head, and 0xA4
         // opens the four-member map.
         raw(out, {0xA1, 0x78, 0x06, 'B', 'r', 'a', 'n', 'c', 'h', 0xA4});
         out.text_value("feature_index");
         // 0x1A with a 4-byte argument encoding 1, where one byte would do.
         raw(out, {0x1A, 0x00, 0x00, 0x00, 0x01});
         out.text_value("threshold_bin");
         // 0x1B with an 8-byte argument, 0x012C = 300, where a 2-byte form would do.
         raw(out, {0x1B, 0, 0, 0, 0, 0, 0, 0x01, 0x2C});
         out.text_value("jump_index");
         out.unsigned_value(2);
         out.text_value("jump_if_greater");
         out.bool_value(false);
       },
       [&](auto& out) {
         raw(out, {0xA1, 0x78, 0x04, 'L', 'e', 'a', 'f'});
         out.float_value(0.25);
       }},
      {"a leaf value in double precision",
       [&](auto& out) { branch_name(out), members(out); },
       [&](auto& out) {
         out.begin_map(1);
         out.text_value("Leaf");
         // 0xFB introduces a 9-byte double-precision encoding of the same 0.25.
         raw(out, {0xFB, 0x3F, 0xD0, 0, 0, 0, 0, 0, 0});
       }},
  };
  // Each case fills only the branch and first leaf; the envelope and the -1.5 leaf come from the
  // writer. `at_end` confirms nothing was left unread, including the skipped unknown member.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    platform::CborWriter out;
    out.begin_map(1);
    out.text_value("BinaryRegressor");
    out.begin_map(1);
    out.text_value("nodes");
    out.begin_array(3);
    c.branch(out);
    c.leaf(out);
    out.begin_map(1);
    out.text_value("Leaf");
    out.float_value(-1.5);
    const auto bytes = out.take();
    platform::CborReader in(bytes);
    EXPECT_EQ(read_runtime_cbor(in), expected);
    EXPECT_TRUE(in.at_end());
  }
}

// Runs once per entry of `testing::model_cases()`, named by `testing::case_name`.
class CompiledArtifactRoundTrip : public ::testing::TestWithParam<ModelCase> {};

TEST_P(CompiledArtifactRoundTrip, PredictsAsTheWriterAndKeepsTheDocument) {
  const Model model = testing::train_case(GetParam());
  const OptimizedModel written = optimized(model);
  auto bytes = artifact_of(written);
  bytes.push_back(0x00);  // trailing bytes are ignored
  bytes.push_back(0xFF);
  // `std::nullopt` is passed for the core count instead of a number, unlike the helpers that
  // default to 1.
  auto loaded = deserialize_compiled(bytes, std::nullopt);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  EXPECT_EQ(loaded->runtime(), written.runtime());
  // Re-serializing the loaded model must give the writer's output, so the stored document is kept
  // as well as the runtime.
  EXPECT_EQ(loaded->serialize(), written.serialize());
  const auto rows = inference_rows(300, 11);
  auto a = written.predict_rows(rows);
  auto b = loaded->predict_rows(rows);
  ASSERT_TRUE(a.has_value() && b.has_value());
  // Bitwise comparison, so differences in NaN payloads or the sign of zero also count.
  EXPECT_TRUE(same_bits(*a, *b));
  if (written.runtime().is_classifier()) {
    auto pa = written.predict_proba_rows(rows);
    auto pb = loaded->predict_proba_rows(rows);
    ASSERT_TRUE(pa.has_value() && pb.has_value());
    EXPECT_EQ(pa->n_classes, pb->n_classes);
    EXPECT_TRUE(same_bits(pa->values, pb->values));
  }
}

// The writer converts and writes one tree at a time; the bytes are those of the whole document
// converted first.
TEST_P(CompiledArtifactRoundTrip, TreesWrittenOneAtATimeGiveTheWholeDocumentsBytes) {
  const Model model = testing::train_case(GetParam());
  const OptimizedModel written = optimized(model);
  // `artifact_with` converts the whole runtime up front and writes it in one call, giving the
  // reference bytes for the tree-by-tree writer.
  EXPECT_EQ(artifact_of(written), artifact_with(model, written.runtime()));
}

// Writing into a caller's block, as the Python layer does into a bytes object: the same bytes
// whether the block is large enough (nothing moves) or not (the bytes move out and go on).
TEST_P(CompiledArtifactRoundTrip, WritingIntoABlockGivesTheSameBytes) {
  const OptimizedModel written = optimized(testing::train_case(GetParam()));
  const auto expected = artifact_of(written);
  // Sizes cover the estimate, exactly enough, one byte short, just the header's 8 bytes, and an
  // empty block.
  for (const std::size_t block_size :
       {compiled_size_estimate(written), expected.size(), expected.size() - 1, std::size_t{8},
        std::size_t{0}}) {
    SCOPED_TRACE(block_size);
    std::vector<std::uint8_t> block(block_size, 0xEE);
    platform::CborBlockOutput output(block);
    const auto size = serialize_compiled(written, output);
    ASSERT_TRUE(size.has_value());
    ASSERT_EQ(*size, expected.size());
    // Spilling happens exactly when the block is smaller than the artifact. A block of the exact
    // size must not spill.
    EXPECT_EQ(output.has_spilled(), block_size < expected.size());
    // After a spill the complete artifact is read from the spilled storage, not from the block.
    const std::uint8_t* begin = output.has_spilled() ? output.spilled() : block.data();
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), begin));
  }
}

INSTANTIATE_TEST_SUITE_P(EveryKind, CompiledArtifactRoundTrip,
                         ::testing::ValuesIn(testing::model_cases()), testing::case_name);

TEST(CompiledArtifact, HeaderErrorsInOrder) {
  const auto valid = artifact_of(optimized(single_leaf_regressor(1.5)));
  const std::vector<std::uint8_t> header(valid.begin(), valid.begin() + 8);
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string text;
  };
  // The cases follow the check order. Length is checked first (7 and 0 bytes). Then the magic is
  // checked, printed as the first four bytes in decimal; the 9-byte case passes the length check.
  // Next comes the version, then the backend, each case having valid earlier fields.
  const std::vector<Case> cases{
      {{'A', 'V', 'C', 'A', 1, 0, 1},
       "Compiled artifact is too short: expected at least 8 bytes, found 7."},
      {{}, "Compiled artifact is too short: expected at least 8 bytes, found 0."},
      {{80, 75, 3, 4, 20, 0, 0, 0, 0},
       "Compiled artifact has invalid magic bytes: [80, 75, 3, 4]."},
      {{'A', 'V', 'C', 'A', 2, 0, 1, 0}, "Unsupported compiled artifact version: 2."},
      {{'A', 'V', 'C', 'A', 1, 1, 9, 9}, "Unsupported compiled artifact version: 257."},
      {{'A', 'V', 'C', 'A', 1, 0, 0, 0}, "Unsupported compiled artifact backend: 0."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text(c.bytes), c.text);
    // The header is judged before the core count.
    EXPECT_EQ(error_text(c.bytes, 0), c.text);
  }
  // A bare header with 0 cores fails with a decode error, not a core-count error, so the payload
  // is decoded before the core count is checked.
  const std::string decode = error_text(header, 0);
  EXPECT_TRUE(decode.starts_with("Failed to decode compiled artifact: ")) << decode;
  EXPECT_TRUE(decode.ends_with(".")) << decode;
}

TEST(CompiledArtifact, CoreCountResolution) {
  const auto bytes = artifact_of(optimized(single_leaf_regressor(1.5)));
  // At least 1, so the expected message and thread count stay valid even if the platform reports 0
  // cores.
  const std::uint64_t available = std::max<std::uint64_t>(1, platform::physical_core_count());
  // Zero cores is refused with an error carrying both the requested 0 and the available count.
  EXPECT_EQ(error_text(bytes, 0),
            (OptimizeError{OptimizeError::InvalidPhysicalCoreCount{0, available}}).to_string());
  // Asking for 5 more cores than exist is not an error; the executor runs on the available count.
  auto loaded = deserialize_compiled(bytes, available + 5);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->executor().threads(), available);
}

TEST(CompiledArtifact, MalformedPayloadsAreDecodeErrors) {
  const auto valid = artifact_of(optimized(single_leaf_regressor(1.5)));
  const std::vector<std::uint8_t> header(valid.begin(), valid.begin() + 8);
  // Each payload follows a valid header, so only the CBOR body can be at fault.
  const std::vector<std::vector<std::uint8_t>> payloads{
      {0xA0},                                                   // no members
      {0xA1, 0x67, 'r', 'u', 'n', 't', 'i', 'm', 'e', 0xF6},    // no document, wrong runtime type
      {0x9F},                                                   // indefinite length
      {0xC0, 0xA0},                                             // a tag
  };
  for (const auto& payload : payloads) {
    EXPECT_TRUE(error_text(concat({header, payload}))
                    .starts_with("Failed to decode compiled artifact: "));
  }
  // Every prefix of a valid artifact fails cleanly.
  for (std::size_t n = 8; n < valid.size(); ++n) {
    // Starting at 8 keeps the header intact, so each truncation reaches the payload decoder.
    EXPECT_TRUE(error_text(std::span(valid).first(n)).starts_with("Failed to decode"));
  }
  // An unknown variant name.
  auto renamed = valid;
  const auto name = bytes_of("BinaryRegressor");
  auto at = std::search(renamed.begin(), renamed.end(), name.begin(), name.end());
  ASSERT_NE(at, renamed.end());
  *at = 'X';
  EXPECT_NE(error_text(renamed).find("XinaryRegressor"), std::string::npos);
}

// A runtime that decodes but does not fit itself or the model is refused, naming the field.
TEST(CompiledArtifact, InconsistentRuntimesAreRefused) {
  namespace o = optimized;
  struct Case {
    std::string model_case;
    std::function<void(OptimizedRuntime&)> spoil;
    std::string field;
  };
  // Reaches the node list of a single CART regressor and throws `std::bad_variant_access` if the
  // runtime is another kind.
  const auto cart = [](OptimizedRuntime& r) -> auto& {
    return std::get<o::BinaryRegressor>(r.variant).nodes;
  };
  // Throws if no branch exists, so a case whose model is a bare leaf fails instead of spoiling
  // nothing.
  const auto first_branch = [](auto& nodes) -> OptimizedBranch& {
    for (auto& node : nodes) {
      if (auto* b = std::get_if<OptimizedBranch>(&node)) return *b;
    }
    throw std::logic_error("no branch");
  };
  const auto multiway = [](OptimizedRuntime& r) -> optimized_classifier_node::Multiway& {
    for (auto& node : std::get<o::StandardClassifier>(r.variant).nodes) {
      if (auto* m = std::get_if<optimized_classifier_node::Multiway>(&node)) return *m;
    }
    throw std::logic_error("no multiway node");
  };
  // Each case trains the named model, spoils one part of its runtime, and expects the decode error
  // to contain `field`. Covered faults include jumps out of range or back to node 0, an unknown
  // feature, a leaf no branch reaches, and an empty node list. Others are mismatched probability,
  // label, lookup, leaf and threshold lengths, and a root index past the nodes.
  const std::vector<Case> cases{
      {"dt_cart_regression", [&](auto& r) { first_branch(cart(r)).jump_index = 1'000'000; },
       "jump_index"},
      {"dt_cart_regression", [&](auto& r) { first_branch(cart(r)).jump_index = 0; }, "jump_index"},
      {"dt_cart_regression", [&](auto& r) { first_branch(cart(r)).feature_index = 4; },
       "feature index 4"},
      {"dt_cart_regression",
       [&](auto& r) { cart(r).push_back(optimized_binary_regressor_node::Leaf{}); },
       "never reached"},
      {"dt_cart_regression", [&](auto& r) { cart(r).clear(); }, "nodes"},
      {"dt_cart_classification",
       [&](auto& r) {
         auto& nodes = std::get<o::BinaryClassifier>(r.variant).nodes;
         std::get<optimized_binary_classifier_node::Leaf>(nodes.back()).probabilities.pop_back();
       },
       "probabilities"},
      {"dt_cart_classification",
       [&](auto& r) { std::get<o::BinaryClassifier>(r.variant).class_labels.clear(); },
       "class_labels"},
      {"dt_id3_classification", [&](auto& r) { multiway(r).child_lookup.pop_back(); },
       "child_lookup"},
      {"dt_id3_classification", [&](auto& r) { multiway(r).child_lookup[0] = 1u << 30; },
       "child_lookup"},
      {"dt_id3_classification",
       [&](auto& r) { std::get<o::StandardClassifier>(r.variant).root = 99999; },
       "root"},
      {"dt_oblivious_regression",
       [&](auto& r) { std::get<o::ObliviousRegressor>(r.variant).leaf_values.pop_back(); },
       "leaf_values"},
      {"dt_oblivious_regression",
       [&](auto& r) { std::get<o::ObliviousRegressor>(r.variant).threshold_bins.pop_back(); },
       "threshold_bins"},
      {"gbm_cart_regression",
       [&](auto& r) { std::get<o::BoostedRegressor>(r.variant).tree_weights.pop_back(); },
       "tree_weights"},
      {"gbm_cart_regression",
       [&](auto& r) {
         auto& trees = std::get<o::BoostedRegressor>(r.variant).trees;
         // Replaces tree 0 with a copy of the whole boosted runtime, so a boosted model appears
         // nested inside itself.
         trees[0] = OptimizedRuntime{r.variant};
       },
       "trees[0]"},
      {"rf_cart_regression",
       [&](auto& r) {
         // Puts a forest's trees into a boosted variant with no weights. The runtime no longer
         // matches the forest document, and the error names "kind".
         r.variant = o::BoostedRegressor{std::get<o::ForestRegressor>(r.variant).trees, {}, 0.0};
       },
       "kind"},
      {"rf_cart_regression",
       [&](auto& r) {
         auto& trees = std::get<o::ForestRegressor>(r.variant).trees;
         // An error inside a member tree names its path, such as trees[3].nodes, not just the
         // field.
         first_branch(std::get<o::BinaryRegressor>(trees[3].variant).nodes).jump_index = 7'000'000;
       },
       "trees[3].nodes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model_case + " / " + c.field);
    ModelCase model_case;
    // Keeps the last case with the given name; an unknown name leaves `model_case`
    // default-constructed.
    for (const auto& m : testing::model_cases()) {
      if (m.name == c.model_case) model_case = m;
    }
    const Model model = testing::train_case(model_case);
    OptimizedRuntime runtime = OptimizedRuntime::from_model(model);
    // The unspoiled runtime must load, so any later failure comes from the spoil alone.
    ASSERT_EQ(error_text(artifact_with(model, runtime)), "<loaded>");
    c.spoil(runtime);
    const std::string text = error_text(artifact_with(model, runtime));
    EXPECT_TRUE(text.starts_with("Failed to decode compiled artifact: ")) << text;
    EXPECT_NE(text.find(c.field), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace arborvane::core
