/*
 * Answers common questions about a TrainedModel whatever kind it holds, by visiting the variant. A
 * single tree counts as one tree, a forest reports its own count and a boosted model the size of
 * its tree list. Class labels come from the classifier kinds, and a regression tree gives none.
 * Feature count and preprocessing are read from the same-named member that each kind has.
 */
#include "core/ir/trained_model.hpp"

#include "platform/overloaded.hpp"

namespace arborvane::core::ir {

using platform::Overloaded;

std::uint64_t tree_count(const TrainedModel& model) {
  return std::visit(
      Overloaded{
          [](const DecisionTreeClassifier&) -> std::uint64_t { return 1; },
          [](const DecisionTreeRegressor&) -> std::uint64_t { return 1; },
          [](const RandomForest& forest) -> std::uint64_t { return forest.tree_count(); },
          [](const GradientBoostedTrees& boosted) -> std::uint64_t {
            return boosted.trees.size();
          },
      },
      model);
}

std::optional<std::vector<double>> class_labels(const TrainedModel& model) {
  using Labels = std::optional<std::vector<double>>;
  return std::visit(
      Overloaded{
          [](const DecisionTreeClassifier& tree) -> Labels { return tree.class_labels; },
          [](const DecisionTreeRegressor&) -> Labels { return std::nullopt; },
          [](const RandomForest& forest) -> Labels { return forest.class_labels(); },
          [](const GradientBoostedTrees& boosted) -> Labels { return boosted.class_labels; },
      },
      model);
}

std::uint64_t n_features(const TrainedModel& model) {
  return std::visit([](const auto& kind) { return kind.n_features; }, model);
}

// Returns a reference into the model itself, usable only while that model lives unchanged.
const std::vector<data::FeaturePreprocessing>& feature_preprocessing(const TrainedModel& model) {
  return std::visit(
      [](const auto& kind) -> const std::vector<data::FeaturePreprocessing>& {
        return kind.feature_preprocessing;
      },
      model);
}

}  // namespace arborvane::core::ir
