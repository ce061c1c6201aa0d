// Writes the document of one trained model of every kind, as CBOR, and its compiled artifact
// into the directory given: the fuzzers start from these.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "core/ir/document_cbor.hpp"
#include "core/ir/export.hpp"
#include "core/lib/train.hpp"
#include "core/runtime/compiled_artifact.hpp"
#include "data/table.hpp"

using namespace arborvane;
using namespace arborvane::core;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seed_corpus <directory>\n");
    return 2;
  }
  std::vector<std::vector<double>> rows;
  std::vector<double> regression;
  std::vector<double> classes;
  std::vector<double> two_classes;
  for (int r = 0; r < 60; ++r) {
    rows.push_back({double((r * 37) % 60), double(r % 2), std::round(std::sin(r) * 6.0)});
    const double score = rows.back()[0] + 25.0 * rows.back()[1] + 3.0 * rows.back()[2];
    regression.push_back(0.25 * score);
    classes.push_back(score < 30.0 ? -1.5 : (score < 55.0 ? 2.0 : 7.0));
    two_classes.push_back(score > 40.0 ? 3.0 : -1.0);
  }
  struct Kind {
    const char* name;
    TrainAlgorithm algorithm;
    Task task;
    TreeType tree_type;
  };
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
    std::vector<double> targets = kind.task == Task::Regression ? regression
                                  : kind.algorithm == TrainAlgorithm::Gbm ? two_classes
                                                                          : classes;
    auto table = data::Table::with_options(rows, std::move(targets), 1,
                                           data::NumericBins::automatic());
    if (!table) return 1;
    TrainConfig config;
    config.algorithm = kind.algorithm;
    config.task = kind.task;
    config.tree_type = kind.tree_type;
    config.physical_cores = 1;
    config.max_depth = 3;
    config.n_trees = 2;
    config.seed = 3;
    config.compute_oob = kind.algorithm == TrainAlgorithm::Rf;
    auto model = train(*table, config);
    if (!model) {
      std::fprintf(stderr, "%s: %s\n", kind.name, model.error().to_string().c_str());
      return 1;
    }
    const std::vector<std::uint8_t> bytes = ir::write_ir_cbor(ir::model_to_ir(*model));
    std::ofstream out(std::string(argv[1]) + "/" + kind.name + ".cbor", std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    auto optimized = optimize_inference(*model, 1);
    if (!optimized) return 1;
    auto artifact = serialize_compiled(*optimized);
    if (!artifact) return 1;
    std::ofstream artifact_out(std::string(argv[1]) + "/" + kind.name + ".avca", std::ios::binary);
    artifact_out.write(reinterpret_cast<const char*>(artifact->data()),
                       static_cast<std::streamsize>(artifact->size()));
  }
  return 0;
}
