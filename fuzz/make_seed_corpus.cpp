// Writes the document of one trained model of every kind into the directory given, as CBOR in
// its cbor/ folder and as compact and pretty JSON in its json/ folder, and its compiled artifact
// in its artifact/ folder: the fuzzers start from these.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/ir/document_cbor.hpp"
#include "core/ir/document_json.hpp"
#include "core/ir/export.hpp"
#include "core/lib/train.hpp"
#include "core/runtime/compiled_artifact.hpp"
#include "data/table.hpp"

using namespace arborvane;
using namespace arborvane::core;

namespace {

// Opened in binary mode so bytes reach the file unchanged on platforms that translate line
// endings.
void write_file(const std::filesystem::path& path, const char* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary);
  out.write(data, static_cast<std::streamsize>(size));
}

}  // namespace

int main(int argc, char** argv) {
  // Wrong usage exits with 2, while failures to build a table, train, optimise or serialise exit
  // with 1.
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seed_corpus <directory>\n");
    return 2;
  }
  // create_directories also makes missing parents and does nothing for folders that already exist.
  const std::filesystem::path cbor_dir = std::filesystem::path(argv[1]) / "cbor";
  const std::filesystem::path json_dir = std::filesystem::path(argv[1]) / "json";
  std::filesystem::create_directories(cbor_dir);
  std::filesystem::create_directories(json_dir);
  const std::filesystem::path artifact_dir = std::filesystem::path(argv[1]) / "artifact";
  std::filesystem::create_directories(artifact_dir);
  std::vector<std::vector<double>> rows;
  std::vector<double> regression;
  std::vector<double> classes;
  std::vector<double> two_classes;
  // Builds 60 rows. Feature 0 is a permutation of 0..59 because 37 and 60 share no factor, feature
  // 1 alternates 0 and 1, and feature 2 is sin(r) * 6 rounded into -6..6. For example, r = 1 gives
  // 37, 1, 5 and a score of 37 + 25 + 15 = 77.
  for (int r = 0; r < 60; ++r) {
    rows.push_back({double((r * 37) % 60), double(r % 2), std::round(std::sin(r) * 6.0)});
    const double score = rows.back()[0] + 25.0 * rows.back()[1] + 3.0 * rows.back()[2];
    // For r = 1 the regression target is 19.25, the three-class label 7.0 and the two-class label
    // 3.0.
    regression.push_back(0.25 * score);
    // The labels are deliberately not 0-based: three classes -1.5, 2.0 and 7.0, and two classes
    // -1.0 and 3.0.
    classes.push_back(score < 30.0 ? -1.5 : (score < 55.0 ? 2.0 : 7.0));
    two_classes.push_back(score > 40.0 ? 3.0 : -1.0);
  }
  struct Kind {
    const char* name;
    TrainAlgorithm algorithm;
    Task task;
    TreeType tree_type;
  };
  // Ten kinds spread over the three algorithms, both tasks and five tree types; each name becomes
  // the stem of its files.
  const Kind kinds[] = {
      {"dt_classification_cart", TrainAlgorithm::Dt, Task::Classification, TreeType::Cart},
      {"dt_classification_id3", TrainAlgorithm::Dt, Task::Classification, TreeType::Id3},
      {"dt_classification_c45", TrainAlgorithm::Dt, Task::Classification, TreeType::C45},
      {"dt_classification_oblivious", TrainAlgorithm::Dt, Task::Classification, TreeType::Oblivious},
      {"dt_regression_cart", TrainAlgorithm::Dt, Task::Regression, TreeType::Cart},
      {"dt_regression_oblivious", TrainAlgorithm::Dt, Task::Regression, TreeType::Oblivious},
      {"rf_classification_randomized", TrainAlgorithm::Rf, Task::Classification,
       TreeType::Randomized},
      {"rf_regression_oblivious", TrainAlgorithm::Rf, Task::Regression, TreeType::Oblivious},
      {"gbm_regression_cart", TrainAlgorithm::Gbm, Task::Regression, TreeType::Cart},
      {"gbm_classification_oblivious", TrainAlgorithm::Gbm, Task::Classification,
       TreeType::Oblivious},
  };
  for (const Kind& kind : kinds) {
    // Regression kinds get the regression targets, gradient boosting for classification gets the
    // two-class labels, and every other classification kind gets the three-class labels.
    std::vector<double> targets = kind.task == Task::Regression ? regression
                                  : kind.algorithm == TrainAlgorithm::Gbm ? two_classes
                                                                          : classes;
    auto table = data::Table::with_options(rows, std::move(targets), 1,
                                           data::NumericBins::automatic());
    // A table that cannot be built ends the run with status 1 and no message.
    if (!table) return 1;
    TrainConfig config;
    config.algorithm = kind.algorithm;
    config.task = kind.task;
    config.tree_type = kind.tree_type;
    // Small settings keep each seed document short: one core, depth 3, two trees and a fixed seed.
    config.physical_cores = 1;
    config.max_depth = 3;
    config.n_trees = 2;
    config.seed = 3;
    // Out-of-bag computation is asked for only for random forests.
    config.compute_oob = kind.algorithm == TrainAlgorithm::Rf;
    auto model = train(*table, config);
    if (!model) {
      std::fprintf(stderr, "%s: %s\n", kind.name, model.error().to_string().c_str());
      return 1;
    }
    // The same document feeds the CBOR file and both JSON files, so each kind's three encodings
    // describe one model.
    const ir::ModelPackageIr document = ir::model_to_ir(model->kind());
    const std::vector<std::uint8_t> bytes = ir::write_ir_cbor(document);
    write_file(cbor_dir / (std::string(kind.name) + ".cbor"),
               reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // Writes both the compact and the pretty JSON so the JSON reader is seeded with both layouts.
    for (const bool pretty : {false, true}) {
      const std::string text = ir::write_ir_json(document, pretty);
      write_file(json_dir / (std::string(kind.name) + (pretty ? ".pretty.json" : ".json")),
                 text.data(), text.size());
    }
    // The compiled artifact is built from the same trained model and written with the .avca
    // extension.
    auto optimized = optimize_inference(*model, 1);
    if (!optimized) return 1;
    auto artifact = serialize_compiled(*optimized);
    if (!artifact) return 1;
    write_file(artifact_dir / (std::string(kind.name) + ".avca"),
               reinterpret_cast<const char*>(artifact->data()), artifact->size());
  }
  return 0;
}
