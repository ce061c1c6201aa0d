#pragma once

#include "core/ir/trained_model.hpp"
#include "core/ir/training_metadata.hpp"

// The training_metadata record of each trained kind: the settings it was trained with, as the
// model's accessors report them and its document stores them.
namespace arborvane::core::ir {

// A tree trained on its own ("dt"): the options it was grown with; ensemble fields absent.
TrainingMetadata training_metadata(const DecisionTreeClassifier& tree);
TrainingMetadata training_metadata(const DecisionTreeRegressor& tree);
// The first tree's record with the forest's own settings over it.
TrainingMetadata training_metadata(const RandomForest& forest);
TrainingMetadata training_metadata(const GradientBoostedTrees& boosted);
TrainingMetadata training_metadata(const TrainedModel& model);

}  // namespace arborvane::core::ir
