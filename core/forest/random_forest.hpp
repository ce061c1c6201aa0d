#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <variant>
#include <vector>

#include "core/tree/classifier.hpp"
#include "core/tree/learner.hpp"
#include "core/tree/options.hpp"
#include "core/tree/predict_error.hpp"
#include "core/tree/probabilities.hpp"
#include "core/tree/regressor.hpp"
#include "core/tree/train_config.hpp"
#include "data/binning.hpp"
#include "data/table_access.hpp"
#include "platform/parallel.hpp"

namespace arborvane::core {

// Why a forest could not be trained. The training entry reports each as its own TrainError.
struct ForestError {
  struct InvalidTreeCount {
    std::uint64_t value;
  };
  struct InvalidMaxFeatures {
    std::uint64_t value;
  };
  // A tree's learner refused its sample.
  struct Tree {
    Task task;
    LearnerError error;
  };

  std::variant<InvalidTreeCount, InvalidMaxFeatures, Tree> error;
};

// Bagged single trees, each grown on its own bootstrap sample with canaries hidden.
class RandomForest {
 public:
  std::optional<double> oob_score;
  std::optional<std::uint64_t> seed;  // as configured; absent when the default was used
  // The trees in tree-index order: classifiers for classification, regressors for regression.
  std::variant<std::vector<DecisionTreeClassifier>, std::vector<DecisionTreeRegressor>> trees;
  std::vector<data::FeaturePreprocessing> feature_preprocessing;
  std::uint64_t max_features = 1;  // resolved features sampled per node
  std::uint64_t n_features = 0;
  Task task = Task::Regression;
  bool compute_oob = false;
  TreeType tree_type = TreeType::Cart;
  Criterion criterion = Criterion::Mean;

  static constexpr std::uint64_t kDefaultSeed = 0x5EEDF0E57ULL;
  static constexpr std::uint64_t kDefaultTreeCount = 1000;

  // `pool` trains trees in parallel (each tree itself single-threaded); the forest is the same
  // for any thread count.
  static std::expected<RandomForest, ForestError> train(const data::TableAccess& table,
                                                       const TrainConfig& config,
                                                       Criterion criterion,
                                                       platform::ThreadPool* pool);

  std::uint64_t tree_count() const;
  // The class labels every tree shares (classification), else absent.
  std::optional<std::vector<double>> class_labels() const;

  std::vector<double> predict_table(const data::TableAccess& table) const;
  std::expected<ProbabilityRows, PredictError> predict_proba_table(
      const data::TableAccess& table) const;

  friend bool operator==(const RandomForest&, const RandomForest&);
};

// The per-node feature count a forest or boosting uses over `n` binned features (at least 1).
std::uint64_t resolve_max_features(const MaxFeatures& max_features, Task task, std::uint64_t n);

}  // namespace arborvane::core
