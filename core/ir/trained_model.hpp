#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "core/boosting/gradient_boosting.hpp"
#include "core/forest/random_forest.hpp"
#include "core/tree/classifier.hpp"
#include "core/tree/regressor.hpp"
#include "data/binning.hpp"

namespace arborvane::core::ir {

// A trained model of any kind: what export reads and import rebuilds. The Model facade wraps
// one with its predictions.
using TrainedModel = std::variant<DecisionTreeClassifier, DecisionTreeRegressor, RandomForest,
                                  GradientBoostedTrees>;

std::uint64_t tree_count(const TrainedModel& model);
// The class labels of a classifier, in label order; absent for regression.
std::optional<std::vector<double>> class_labels(const TrainedModel& model);
std::uint64_t n_features(const TrainedModel& model);
const std::vector<data::FeaturePreprocessing>& feature_preprocessing(const TrainedModel& model);

}  // namespace arborvane::core::ir
