/*
 * Assembles the document form of a trained model. facts_of reduces each model kind to its
 * algorithm word, task, tree type, feature count, converted trees and aggregation rule.
 * document_of then combines those facts with the model's preprocessing records and class labels to
 * fill every section and derives the capability list. Tree conversion can be skipped so a writer
 * can call tree_to_ir(model, i) once per tree instead. With a pool, an ensemble's members are
 * converted in parallel.
 */
#include "core/ir/export.hpp"

#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/ir/metadata_export.hpp"
#include "core/ir/tree_ir.hpp"
#include "platform/check.hpp"
#include "platform/overloaded.hpp"

namespace arborvane::core::ir {

using platform::Overloaded;

namespace {

// What document assembly needs to know about a model, whatever its kind.
struct ModelFacts {
  std::string algorithm;
  Task task = Task::Regression;
  TreeType tree_type = TreeType::Cart;
  std::uint64_t n_features = 0;
  std::vector<TreeDefinition> trees;
  // facts_of fills this positionally with a rule name, a weight list and a flag, plus the model's
  // base_score for boosting only. The flag is true for single trees and forests and false for
  // boosting.
  Aggregation aggregation;
};

// Conversion is skipped (with_trees false) for writers that convert one tree at a time.
template <class Tree>
std::vector<TreeDefinition> member_trees(std::span<const Tree> members,
                                         platform::ThreadPool* pool, bool with_trees) {
  // Without trees the result is empty even for a nonempty ensemble. document_of still reads the
  // representation from the model itself.
  if (!with_trees) return {};
  // Each pool task converts member i on its own.
  if (pool != nullptr) {
    return pool->parallel_map(members.size(), [&](std::size_t i) { return tree_to_ir(members[i]); });
  }
  std::vector<TreeDefinition> trees;
  trees.reserve(members.size());
  for (const Tree& member : members) trees.push_back(tree_to_ir(member));
  return trees;
}

ModelFacts facts_of(const TrainedModel& model, platform::ThreadPool* pool, bool with_trees) {
  return std::visit(
      Overloaded{
          [&](const DecisionTreeClassifier& tree) {
            // A single tree is a one-element span converted without a pool. Its aggregation is the
            // identity with the single weight 1.0.
            return ModelFacts{"dt",
                              Task::Classification,
                              tree.tree_type,
                              tree.n_features,
                              member_trees(std::span(&tree, 1), nullptr, with_trees),
                              {"identity_single_tree", {1.0}, true, {}}};
          },
          [&](const DecisionTreeRegressor& tree) {
            // The regressor's tree type is read from its algorithm field.
            return ModelFacts{"dt",
                              Task::Regression,
                              tree.algorithm,
                              tree.n_features,
                              member_trees(std::span(&tree, 1), nullptr, with_trees),
                              {"identity_single_tree", {1.0}, true, {}}};
          },
          [&](const RandomForest& forest) {
            // Classification forests average class probabilities and regression forests average
            // values. Every tree gets weight 1.0, so the list has tree_count() entries.
            const char* kind = forest.task == Task::Classification ? "average_class_probabilities"
                                                                   : "average";
            return ModelFacts{"rf",
                              forest.task,
                              forest.tree_type,
                              forest.n_features,
                              std::visit([&](const auto& members) {
                                // forest.trees holds either classifier or regressor members, and
                                // this inner visit converts whichever vector is present.
                                return member_trees(std::span(members), pool, with_trees);
                              }, forest.trees),
                              {kind, std::vector<double>(forest.tree_count(), 1.0), true, {}}};
          },
          [&](const GradientBoostedTrees& boosted) {
            // Boosting keeps its learned tree weights and base score. Classification sums the tree
            // outputs and then applies a sigmoid.
            const char* kind = boosted.task == Task::Classification
                                   ? "sum_tree_outputs_then_sigmoid"
                                   : "sum_tree_outputs";
            return ModelFacts{"gbm",
                              boosted.task,
                              boosted.tree_type,
                              boosted.n_features,
                              member_trees(std::span(boosted.trees), pool, with_trees),
                              {kind, boosted.tree_weights, false, boosted.base_score}};
          },
      },
      model);
}

InputSchema input_schema_of(const std::vector<data::FeaturePreprocessing>& preprocessing,
                            std::uint64_t n_features) {
  // feature_count comes from the model, while one feature entry is written per preprocessing
  // record, indexed by position and named by feature_name_ir. Binary records become bool/boolean;
  // every other record becomes float64/numeric.
  InputSchema schema;
  schema.feature_count = n_features;
  schema.features.reserve(preprocessing.size());
  for (std::uint64_t i = 0; i < preprocessing.size(); ++i) {
    const bool binary = preprocessing[i].kind == data::FeaturePreprocessing::Kind::Binary;
    schema.features.push_back({i, feature_name_ir(i), binary ? "bool" : "float64",
                               binary ? "boolean" : "numeric", false});
  }
  schema.ordering = "strict_index_order";
  schema.input_tensor_layout = "row_major";
  schema.accepts_feature_names = false;
  return schema;
}

// A classifier writes its labels, or an empty list when it has none. A regressor writes
// std::nullopt in that place.
OutputSchema output_schema_of(Task task, const std::optional<std::vector<double>>& labels) {
  if (task == Task::Classification) {
    return {{{"class_index", "class_index", {}, "uint64"}},
            {{"predicted_class", "class_label", {}, "float64"}},
            labels.value_or(std::vector<double>{})};
  }
  return {{{"value", "regression_value", {}, "float64"}},
          {{"prediction", "value", {}, "float64"}},
          std::nullopt};
}

// "leq_left_gt_right" and "not_supported" are the only threshold comparison and NaN policy strings
// that model_from_ir accepts. Changing them here stops the document from importing.
InferenceOptions inference_options() {
  return {"float64",
          "leq_left_gt_right",
          "not_supported",
          {{"0", "false"}, {"1", "true"}},
          {"lowest_class_index", "first_max_index"},
          {true,
           "Inference is deterministic when the serialized preprocessing artifacts are applied "
           "before split evaluation."}};
}

// One binning entry is written per record, indexed by position. Binary records carry only their
// index; numeric ones also carry their boundaries. model_from_ir requires an entry for every index
// below input_schema.feature_count.
PreprocessingSection preprocessing_of(const std::vector<data::FeaturePreprocessing>& records) {
  PreprocessingSection section;
  section.included_in_model = true;
  section.numeric_binning.kind = "rank_bin_128";
  section.numeric_binning.features.reserve(records.size());
  for (std::uint64_t i = 0; i < records.size(); ++i) {
    if (records[i].kind == data::FeaturePreprocessing::Kind::Binary) {
      section.numeric_binning.features.push_back({FeatureBinning::Binary{i}});
    } else {
      section.numeric_binning.features.push_back(
          {FeatureBinning::Numeric{i, records[i].boundaries}});
    }
  }
  section.notes =
      "Numeric features use serialized training-time rank bins. Binary features are serialized "
      "as booleans. Missing values and categorical encodings are not implemented in IR v1.";
  return section;
}

PostprocessingSection postprocessing_of(Task task,
                                        const std::optional<std::vector<double>>& labels) {
  if (task == Task::Classification) {
    return {"class_index",
            {{PostprocessingStep::MapClassIndexToLabel{labels.value_or(std::vector<double>{})}}}};
  }
  return {"regression_value", {{PostprocessingStep::Identity{}}}};
}

std::vector<std::string> capabilities(const std::string& representation, TreeType tree_type,
                                      Task task,
                                      const std::vector<data::FeaturePreprocessing>& records) {
  // For example, a CART classifier with a binary feature yields node_tree, training_rank_bin_128,
  // numeric_bin_threshold_splits, boolean_features and class_index_leaves.
  std::vector<std::string> words{representation, "training_rank_bin_128"};
  // Id3 and C45 trees get binned_multiway_splits; every other tree type gets
  // numeric_bin_threshold_splits.
  words.emplace_back(tree_type == TreeType::Id3 || tree_type == TreeType::C45
                         ? "binned_multiway_splits"
                         : "numeric_bin_threshold_splits");
  for (const data::FeaturePreprocessing& record : records) {
    if (record.kind == data::FeaturePreprocessing::Kind::Binary) {
      words.emplace_back("boolean_features");
      // The break adds boolean_features at most once, however many binary features there are.
      break;
    }
  }
  words.emplace_back(task == Task::Classification ? "class_index_leaves"
                                                  : "regression_value_leaves");
  return words;
}

}  // namespace

TreeDefinition tree_to_ir(const TrainedModel& model, std::uint64_t tree_index) {
  // tree_index must be below tree_count(model). The single-tree kinds ignore it once this check
  // has passed.
  AV_CHECK(tree_index < tree_count(model), "a tree is converted only at a position it has");
  return std::visit(
      Overloaded{
          [](const DecisionTreeClassifier& tree) { return tree_to_ir(tree); },
          [](const DecisionTreeRegressor& tree) { return tree_to_ir(tree); },
          [&](const RandomForest& forest) {
            // Picks the member at tree_index from whichever member vector the forest holds.
            return std::visit([&](const auto& members) { return tree_to_ir(members[tree_index]); },
                              forest.trees);
          },
          [&](const GradientBoostedTrees& boosted) { return tree_to_ir(boosted.trees[tree_index]); },
      },
      model);
}

namespace {

// Whether the first tree is written as oblivious levels: that of its structure. Empty for a
// model without trees.
std::optional<bool> first_tree_is_oblivious(const TrainedModel& model) {
  // Tells the oblivious form apart by the structure variant, testing the classification or the
  // regression alternative according to the tree's type.
  const auto oblivious = [](const auto& tree) -> std::optional<bool> {
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(tree)>, DecisionTreeClassifier>) {
      return std::holds_alternative<ObliviousClassificationTree>(tree.structure);
    } else {
      return std::holds_alternative<ObliviousRegressionTree>(tree.structure);
    }
  };
  return std::visit(
      Overloaded{
          [&](const DecisionTreeClassifier& tree) { return oblivious(tree); },
          [&](const DecisionTreeRegressor& tree) { return oblivious(tree); },
          [&](const RandomForest& forest) {
            return std::visit(
                [&](const auto& members) {
                  // An empty forest or an empty boosted model gives std::nullopt, which leaves
                  // document_of to fall back on the tree type.
                  return members.empty() ? std::nullopt : oblivious(members.front());
                },
                forest.trees);
          },
          [&](const GradientBoostedTrees& boosted) {
            return boosted.trees.empty() ? std::nullopt : oblivious(boosted.trees.front());
          },
      },
      model);
}

ModelPackageIr document_of(const TrainedModel& model, platform::ThreadPool* pool,
                           bool with_trees) {
  ModelFacts facts = facts_of(model, pool, with_trees);
  const std::vector<data::FeaturePreprocessing>& records = feature_preprocessing(model);
  const std::optional<std::vector<double>> labels = class_labels(model);

  // A model without trees names the representation its tree type would have.
  const bool oblivious =
      first_tree_is_oblivious(model).value_or(facts.tree_type == TreeType::Oblivious);
  // The structure of the model's first tree decides this even when the trees are left out of the
  // document, because first_tree_is_oblivious reads the model and not facts.trees. The same word
  // opens the capability list.
  const std::string representation = oblivious ? "oblivious_levels" : "node_tree";

  ModelPackageIr document;
  document.ir_version = kIrVersion;
  document.format_name = kFormatName;
  document.producer = {"arborvane-core", "0.1.0", "cpp", "x86_64"};

  ModelSection& section = document.model;
  section.algorithm = facts.algorithm;
  section.task = std::string(task_name(facts.task));
  section.tree_type = std::string(tree_type_name(facts.tree_type));
  section.representation = representation;
  section.num_features = facts.n_features;
  section.num_outputs = 1;
  section.supports_missing = false;
  section.supports_categorical = false;
  // Every algorithm word other than "dt" counts as an ensemble.
  section.is_ensemble = facts.algorithm != "dt";
  // The trees and aggregation are moved out of facts; nothing reads them from facts afterwards.
  section.trees = std::move(facts.trees);
  section.aggregation = std::move(facts.aggregation);

  document.input_schema = input_schema_of(records, facts.n_features);
  document.output_schema = output_schema_of(facts.task, labels);
  document.inference_options = inference_options();
  document.preprocessing = preprocessing_of(records);
  document.postprocessing = postprocessing_of(facts.task, labels);
  document.training_metadata = training_metadata(model);
  // The capability list is derived from the same representation, tree type, task and records as
  // the sections above.
  document.integrity = {"json", true,
                        {"1.0.0", capabilities(representation, facts.tree_type, facts.task,
                                               records)}};
  return document;
}

}  // namespace

ModelPackageIr model_to_ir(const TrainedModel& model, platform::ThreadPool* pool) {
  return document_of(model, pool, true);
}

ModelPackageIr model_to_ir_without_trees(const TrainedModel& model) {
  // No tree is converted, so no pool is needed.
  return document_of(model, nullptr, false);
}

}  // namespace arborvane::core::ir
