/*
 * Builds the training-metadata record exported with a model, with one overload per model kind,
 * dispatched from the TrainedModel variant. Single trees share one filler that records the task,
 * tree type, criterion, canaries and growth options, with out-of-bag off. A random forest starts
 * from its first member's record and overrides the ensemble fields. Boosted trees build their own
 * record and take only the growth limits from the first tree.
 */
#include "core/ir/metadata_export.hpp"

#include <string>
#include <variant>

#include "platform/check.hpp"

namespace arborvane::core::ir {

namespace {

// Leaves the seed, tree count and boosting fields at their defaults; the ensemble overloads fill
// in those they use.
TrainingMetadata single_tree_metadata(Task task, TreeType tree_type, Criterion criterion,
                                      std::uint64_t canaries, const DecisionTreeOptions& options) {
  TrainingMetadata metadata;
  metadata.algorithm = "dt";
  metadata.task = std::string(task_name(task));
  metadata.tree_type = std::string(tree_type_name(tree_type));
  metadata.criterion = std::string(criterion_name(criterion));
  metadata.canaries = canaries;
  metadata.compute_oob = false;
  metadata.max_depth = options.max_depth;
  metadata.min_samples_split = options.min_samples_split;
  metadata.min_samples_leaf = options.min_samples_leaf;
  metadata.max_features = options.max_features;
  return metadata;
}

}  // namespace

TrainingMetadata training_metadata(const DecisionTreeClassifier& tree) {
  TrainingMetadata metadata = single_tree_metadata(Task::Classification, tree.tree_type,
                                                   tree.criterion, tree.canaries, tree.options);
  metadata.class_labels = tree.class_labels;
  return metadata;
}

TrainingMetadata training_metadata(const DecisionTreeRegressor& tree) {
  return single_tree_metadata(Task::Regression, tree.algorithm, tree.criterion, tree.canaries,
                              tree.options);
}

TrainingMetadata training_metadata(const RandomForest& forest) {
  // The first member's record supplies the task, tree type, criterion, canaries, depth and split
  // limits, plus class labels when the members are classifiers. An empty forest fails the check
  // instead of reading front().
  TrainingMetadata metadata = std::visit(
      [](const auto& members) {
        AV_CHECK(!members.empty(), "random forest holds trees");
        return training_metadata(members.front());
      },
      forest.trees);
  metadata.algorithm = "rf";
  metadata.n_trees = forest.tree_count();
  metadata.max_features = forest.max_features;
  metadata.seed = forest.seed;
  metadata.compute_oob = forest.compute_oob;
  metadata.oob_score = forest.oob_score;
  // Boosting-only fields are cleared, so a forest record never carries them.
  metadata.learning_rate.reset();
  metadata.bootstrap.reset();
  metadata.top_gradient_fraction.reset();
  metadata.other_gradient_fraction.reset();
  return metadata;
}

TrainingMetadata training_metadata(const GradientBoostedTrees& boosted) {
  TrainingMetadata metadata;
  metadata.algorithm = "gbm";
  metadata.task = std::string(task_name(boosted.task));
  metadata.tree_type = std::string(tree_type_name(boosted.tree_type));
  // The criterion is recorded as SecondOrder, whatever the individual trees hold.
  metadata.criterion = std::string(criterion_name(Criterion::SecondOrder));
  metadata.canaries = boosted.canaries;
  metadata.compute_oob = false;
  // With no trees, the depth and split limits keep their defaults and n_trees is 0.
  if (!boosted.trees.empty()) {
    const TrainingMetadata first = training_metadata(boosted.trees.front());
    metadata.max_depth = first.max_depth;
    metadata.min_samples_split = first.min_samples_split;
    metadata.min_samples_leaf = first.min_samples_leaf;
  }
  metadata.n_trees = boosted.trees.size();
  metadata.max_features = boosted.max_features;
  metadata.seed = boosted.seed;
  metadata.class_labels = boosted.class_labels;
  metadata.learning_rate = boosted.learning_rate;
  metadata.bootstrap = boosted.bootstrap;
  metadata.top_gradient_fraction = boosted.top_gradient_fraction;
  metadata.other_gradient_fraction = boosted.other_gradient_fraction;
  return metadata;
}

// Dispatches on the held alternative to the matching overload above.
TrainingMetadata training_metadata(const TrainedModel& model) {
  return std::visit([](const auto& kind) { return training_metadata(kind); }, model);
}

}  // namespace arborvane::core::ir
