/*
 * Checks that reading an IR JSON document with a thread pool gives the same result as reading it
 * serially. For a valid 20-tree forest, both reads must give an equal document. For each malformed
 * variant, both must give the same error text. For a padded large document, Model::deserialize
 * must give the model and error that model_from_ir gives from a serial read. forest_text trains
 * and serializes the forest, edit_nth derives each variant by replacing one occurrence of a
 * substring, and outcome turns any read into one comparable string.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/ir/document_json.hpp"
#include "core/ir/import.hpp"
#include "core/lib/model.hpp"
#include "core/lib/train.hpp"
#include "data/table.hpp"

namespace arborvane::core::ir {
namespace {

// A forest of 20 small trees: enough for its trees to be read in parallel.
std::string forest_text() {
  // Three features: r % 17 (0..16), the binary r % 2, and (r * 7) % 23. The target adds (r % 17 >
  // 8) to r % 2, so it takes the values 0, 1 or 2; for example r = 9 gives 1 + 1 = 2.
  std::vector<std::vector<double>> rows;
  std::vector<double> targets;
  for (int r = 0; r < 200; ++r) {
    rows.push_back({double(r % 17), double(r % 2), double((r * 7) % 23)});
    targets.push_back(double((r % 17 > 8) + (r % 2)));
  }
  auto table = data::Table::with_options(rows, targets, 0, data::NumericBins::automatic());
  EXPECT_TRUE(table.has_value());
  TrainConfig config;
  config.algorithm = TrainAlgorithm::Rf;
  config.task = Task::Classification;
  config.physical_cores = 1;
  config.max_depth = 3;
  config.n_trees = 20;
  config.seed = 5;
  auto model = train(*table, config);
  EXPECT_TRUE(model.has_value());
  return model->to_ir_json();
}

// Replaces the `nth` occurrence (0-based) of `from` in `text`.
std::string edit_nth(std::string text, const std::string& from, const std::string& to,
                     std::size_t nth) {
  // The search starts at the first match, and each further step looks from one character past the
  // previous match, so overlapping matches count too. With fewer than nth + 1 matches, at becomes
  // npos, the failure is recorded and the text comes back unchanged.
  std::size_t at = text.find(from);
  for (std::size_t i = 0; i < nth && at != std::string::npos; ++i) at = text.find(from, at + 1);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Collapses a read into "read" or the error's description, so a serial and a pooled read,
// including which error they hit, compare with one string equality.
std::string outcome(const std::string& text, platform::ThreadPool* pool) {
  auto document = read_ir_json(text, pool);
  return document ? "read" : document.error().description;
}

TEST(IrParallelRead, TreesReadInParallelGiveTheSameDocument) {
  const std::string text = forest_text();
  auto pool = platform::ThreadPool::create(3);
  ASSERT_TRUE(pool.has_value());
  // No pool argument: the trees are read in order on the calling thread, and this is the reference
  // result.
  auto serial = read_ir_json(text);
  auto parallel = read_ir_json(text, pool->get());
  ASSERT_TRUE(serial.has_value() && parallel.has_value());
  EXPECT_EQ(*parallel, *serial);
  EXPECT_EQ(serial->model.trees.size(), 20u);
  // Whitespace around the elements and the trees member placed last change nothing.
  const std::string spaced = edit_nth(edit_nth(text, "\"trees\":[", "\"trees\": [ \n", 0),
                                      "]}]", "]} \n ]", 0);
  // Only success is checked for the re-spaced text, not equality with the original document.
  EXPECT_EQ(outcome(spaced, pool->get()), "read");
}

TEST(IrParallelRead, MalformedTreesReportWhatReadingInOrderReports) {
  const std::string text = forest_text();
  auto pool = platform::ThreadPool::create(3);
  ASSERT_TRUE(pool.has_value());
  // Every tree object begins with this prefix, so an edit anchored on "}," + tree lands on the
  // comma between two neighbouring trees.
  const std::string tree = "{\"representation\":\"node_tree\"";
  // Each variant breaks one tree in a different way: a negative depth, an unterminated string, a
  // repeated key, a deeply nested value, a stray token or an empty element between trees, a
  // trailing comma in the array, a value of the wrong kind, and an invalid escape.
  const std::vector<std::string> broken{
      edit_nth(text, "\"depth\":1", "\"depth\":-1", 30),
      edit_nth(text, "\"kind\":\"leaf\"", "\"kind\":\"leaf", 40),
      edit_nth(text, "\"kind\":\"leaf\"", "\"kind\":\"leaf\",\"kind\":\"leaf\"", 50),
      edit_nth(text, tree, "{\"x\":" + std::string(300, '[') + "1" + std::string(300, ']') + "," +
                               tree.substr(1), 7),
      edit_nth(text, "}," + tree, "} x," + tree, 12),
      edit_nth(text, "}," + tree, "},," + tree, 3),
      edit_nth(text, "]}],\"aggregation\"", "]},],\"aggregation\"", 0),
      edit_nth(text, "\"gain\":", "\"gain\":[}", 60),
      edit_nth(text, "\"feature_name\":\"f", "\"feature_name\":\"\\q", 25),
      // Two broken trees: the earlier one is reported.
      edit_nth(edit_nth(text, "\"depth\":2", "\"depth\":true", 70), "\"depth\":1", "\"depth\":1.5",
               5),
  };
  for (std::size_t i = 0; i < broken.size(); ++i) {
    SCOPED_TRACE(i);
    // The serial read's error is the reference and must really be an error. The pooled read must
    // then report the identical description, not a later tree's error or different wording.
    const std::string expected = outcome(broken[i], nullptr);
    EXPECT_NE(expected, "read");
    EXPECT_EQ(outcome(broken[i], pool->get()), expected);
  }
}

TEST(IrParallelRead, LargeDocumentsDeserializeTheSameModel) {
  const std::string text = forest_text();
  // Pads the text past the size at which deserialize reads on every core.
  const std::string padded =
      edit_nth(text, "\"producer\":{", "\"producer\":{\"pad\":\"" + std::string(1 << 20, 'p') + "\",", 0);
  // The padded text adds a megabyte-long "pad" member (1 << 20 = 1048576 characters) inside
  // producer. Its success below shows the reader accepts that member.
  auto serial = model_from_ir(*read_ir_json(text));
  auto parallel = Model::deserialize(padded);
  ASSERT_TRUE(serial.has_value() && parallel.has_value());
  // The deserialized model's kind must equal what model_from_ir builds from the unpadded text, so
  // the padding changes nothing.
  EXPECT_EQ(parallel->kind(), *serial);
  // The tenth node_id 0 becomes 99 while the text stays padded, so the large-document path must
  // report the same error string as the serial read.
  const std::string broken = edit_nth(padded, "\"node_id\":0", "\"node_id\":99", 9);
  EXPECT_EQ(Model::deserialize(broken).error().to_string(),
            model_from_ir(*read_ir_json(broken)).error().to_string());
}

}  // namespace
}  // namespace arborvane::core::ir
