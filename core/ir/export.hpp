#pragma once

#include "core/ir/document.hpp"
#include "core/ir/trained_model.hpp"
#include "core/tree/classifier.hpp"
#include "core/tree/regressor.hpp"
#include "platform/parallel.hpp"

namespace arborvane::core::ir {

// The whole document of a trained model of any kind. A pure function of the model: the same
// model always gives the same document.
// With a pool, the trees of an ensemble are converted in parallel; the document is the same.
ModelPackageIr model_to_ir(const TrainedModel& model, platform::ThreadPool* pool = nullptr);
// The same document with model.trees left empty, for writers that convert and write one tree
// at a time (tree_to_ir(model, i) for each i below tree_count(model)).
ModelPackageIr model_to_ir_without_trees(const TrainedModel& model);

// The record of the tree at `tree_index` (below the model's tree_count()): the same record as
// model_to_ir(model).model.trees[tree_index], made by converting that tree alone.
TreeDefinition tree_to_ir(const TrainedModel& model, std::uint64_t tree_index);

// One tree as a document record: its nodes (or levels and leaves) with their statistics.
TreeDefinition tree_to_ir(const DecisionTreeClassifier& tree);
TreeDefinition tree_to_ir(const DecisionTreeRegressor& tree);

}  // namespace arborvane::core::ir
