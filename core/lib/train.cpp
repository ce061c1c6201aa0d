/*
 * Validates a training configuration and dispatches it to a single tree, a random forest or
 * gradient boosting. train settles the criterion, core count, limits and the regression target
 * range, builds a pool only when more than one thread is usable, and runs the per-algorithm
 * branch. Afterwards it may return freed memory to the system and rejects models that fail the
 * finiteness check. Forest and boosting errors are mapped into TrainError alternatives.
 * train_single_model_with_feature_subset checks the task and criterion pairing itself, so a direct
 * caller with a bad pairing gets UnsupportedConfiguration.
 */
#include "core/lib/train.hpp"

#include <algorithm>
#include <memory>

#include "core/lib/finite_model.hpp"
#include "core/tree/class_vocabulary.hpp"
#include "platform/check.hpp"
#include "platform/cores.hpp"
#include "platform/memory.hpp"
#include "platform/overloaded.hpp"

namespace arborvane::core {

namespace {

// These are the only types regression accepts and the only ones for which boosting turns Auto into
// SecondOrder.
bool is_binary_split_type(TreeType type) {
  return type == TreeType::Cart || type == TreeType::Randomized || type == TreeType::Oblivious;
}

// Multiway types default to Entropy for classification; every other type defaults to Gini.
bool is_multiway_type(TreeType type) { return type == TreeType::Id3 || type == TreeType::C45; }

std::optional<Criterion> accepted_criterion(const TrainConfig& config) {
  const bool single_or_forest =
      config.algorithm == TrainAlgorithm::Dt || config.algorithm == TrainAlgorithm::Rf;
  // Boosting is accepted only here. Any other boosting configuration, including an explicit
  // criterion, reaches the single_or_forest check and gets nullopt.
  if (config.algorithm == TrainAlgorithm::Gbm && is_binary_split_type(config.tree_type) &&
      config.criterion == Criterion::Auto) {
    return Criterion::SecondOrder;
  }
  if (!single_or_forest) return std::nullopt;
  switch (config.task) {
    case Task::Classification:
      if (config.criterion == Criterion::Auto) {
        // Example: Dt with C45 and Auto gives Entropy; Rf with Cart and Auto gives Gini.
        return is_multiway_type(config.tree_type) ? Criterion::Entropy : Criterion::Gini;
      }
      if (config.criterion == Criterion::Gini || config.criterion == Criterion::Entropy) {
        return config.criterion;
      }
      return std::nullopt;
    case Task::Regression:
      // Regression rejects multiway types whatever criterion is asked for.
      if (!is_binary_split_type(config.tree_type)) return std::nullopt;
      if (config.criterion == Criterion::Auto) return Criterion::Mean;
      if (config.criterion == Criterion::Mean || config.criterion == Criterion::Median) {
        return config.criterion;
      }
      return std::nullopt;
  }
  // Reached only if task holds a value outside its enumerators.
  internal_failure("unknown task");
}

struct Limits {
  std::uint64_t max_depth;
  std::uint64_t min_samples_split;
  std::uint64_t min_samples_leaf;
};

std::expected<Limits, TrainError> resolve_limits(const TrainConfig& config) {
  // Unset limits default to depth 8, split 2 and leaf 1. The checks run depth zero, oblivious cap,
  // split zero, leaf zero, and the first failure is reported.
  const Limits limits{config.max_depth.value_or(8), config.min_samples_split.value_or(2),
                      config.min_samples_leaf.value_or(1)};
  if (limits.max_depth == 0) return std::unexpected(TrainError{TrainError::InvalidMaxDepth{0}});
  if (config.tree_type == TreeType::Oblivious && limits.max_depth > kMaxObliviousDepth) {
    return std::unexpected(TrainError{TrainError::InvalidObliviousDepth{limits.max_depth}});
  }
  if (limits.min_samples_split == 0) {
    return std::unexpected(TrainError{TrainError::InvalidMinSamplesSplit{0}});
  }
  if (limits.min_samples_leaf == 0) {
    return std::unexpected(TrainError{TrainError::InvalidMinSamplesLeaf{0}});
  }
  return limits;
}

// Maps each forest failure to its TrainError. A per-tree learner error is filed under the
// classification or regression alternative according to the task it carries.
TrainError forest_train_error(const ForestError& error) {
  return std::visit(
      platform::Overloaded{
          [](const ForestError::InvalidTreeCount& e) {
            return TrainError{TrainError::InvalidTreeCount{e.value}};
          },
          [](const ForestError::InvalidMaxFeatures& e) {
            return TrainError{TrainError::InvalidMaxFeatures{e.value}};
          },
          [](const ForestError::Tree& e) {
            switch (e.task) {
              case Task::Classification:
                return TrainError{TrainError::ClassificationTree{e.error}};
              case Task::Regression:
                return TrainError{TrainError::RegressionTree{e.error}};
            }
            internal_failure("unknown task");
          },
      },
      error.error);
}

}  // namespace

std::expected<Criterion, TrainError> resolve_criterion(const TrainConfig& config) {
  if (const std::optional<Criterion> criterion = accepted_criterion(config)) return *criterion;
  // The error keeps the criterion as config gave it, for example Auto, not a resolved one.
  return std::unexpected(TrainError{
      TrainError::UnsupportedConfiguration{config.task, config.tree_type, config.criterion}});
}

std::expected<Model, TrainError> train_single_model_with_feature_subset(
    const data::TableAccess& table, const SingleModelParameters& parameters) {
  switch (parameters.task) {
    case Task::Classification: {
      // The criterion must already be resolved here: Auto, or Mean for a classifier, falls through
      // to UnsupportedConfiguration.
      if (parameters.criterion != Criterion::Gini && parameters.criterion != Criterion::Entropy) {
        break;
      }
      auto tree = train_classifier(table, parameters.tree_type, parameters.criterion,
                                   parameters.pool, parameters.options);
      if (!tree) return std::unexpected(TrainError{TrainError::ClassificationTree{tree.error()}});
      // With a class list, widen_class_labels is applied after training; without one, the tree
      // keeps the labels it learned.
      if (parameters.class_labels != nullptr) widen_class_labels(*tree, *parameters.class_labels);
      return Model(std::move(*tree));
    }
    case Task::Regression: {
      if (!is_binary_split_type(parameters.tree_type) ||
          (parameters.criterion != Criterion::Mean && parameters.criterion != Criterion::Median)) {
        break;
      }
      auto tree = train_regressor(table, parameters.tree_type, parameters.criterion,
                                  parameters.pool, parameters.options);
      if (!tree) return std::unexpected(TrainError{TrainError::RegressionTree{tree.error()}});
      return Model(std::move(*tree));
    }
  }
  // Reached by break from either case when the tree type or criterion does not fit the task.
  return std::unexpected(TrainError{TrainError::UnsupportedConfiguration{
      parameters.task, parameters.tree_type, parameters.criterion}});
}

namespace {
std::expected<Model, TrainError> train_unchecked(const data::TableAccess& table,
                                                 const TrainConfig& config);
}  // namespace

std::expected<Model, TrainError> train(const data::TableAccess& table, const TrainConfig& config) {
  // The memory release below runs whether training succeeded or not, before the result is
  // inspected.
  auto model = train_unchecked(table, config);
  // The ensembles' per-row scratch (scores, gradients, samples, packed bins) is freed by now,
  // partly on pool threads; hand it back rather than keep it resident beside the model.
  if (table.n_rows() * table.binned_feature_count() * sizeof(double) >=
      platform::kReleaseAfterBytes) {
    platform::release_free_memory();
  }
  if (!model) return model;
  // A successful model is returned only after check_finite_model finds nothing, so no model
  // failing that check reaches the caller.
  if (auto error = check_finite_model(*model)) return std::unexpected(std::move(*error));
  return model;
}

namespace {

std::expected<Model, TrainError> train_unchecked(const data::TableAccess& table,
                                                 const TrainConfig& config) {
  // This order fixes which error a bad config reports: criterion, core count, limits, target
  // range, then pool creation.
  const auto criterion = resolve_criterion(config);
  if (!criterion) return std::unexpected(criterion.error());

  // A detected count of 0 is raised to 1, so available is at least 1 and the cap below never
  // yields zero threads.
  const std::uint64_t available = std::max<std::uint64_t>(1, platform::physical_core_count());
  const std::uint64_t requested = config.physical_cores.value_or(available);
  if (requested == 0) {
    return std::unexpected(TrainError{TrainError::InvalidPhysicalCoreCount{0, available}});
  }
  // Requests above the machine are capped rather than rejected: 16 requested on 8 cores gives 8
  // threads. Only 0 is an error.
  const std::uint64_t threads = std::min(requested, available);

  const auto limits = resolve_limits(config);
  if (!limits) return std::unexpected(limits.error());

  if (config.task == Task::Regression) {
    if (auto error = check_regression_target_range(table)) return std::unexpected(std::move(*error));
  }

  std::unique_ptr<platform::ThreadPool> pool;
  // One thread builds no pool and leaves pool null, so a single-core request starts no worker
  // threads.
  if (threads > 1) {
    auto created = platform::ThreadPool::create(threads);
    if (!created) {
      return std::unexpected(TrainError{TrainError::ThreadPoolBuildFailed{created.error()}});
    }
    pool = std::move(*created);
  }

  switch (config.algorithm) {
    case TrainAlgorithm::Dt: {
      SingleModelParameters parameters;
      parameters.task = config.task;
      parameters.tree_type = config.tree_type;
      parameters.criterion = *criterion;
      parameters.pool = pool.get();
      parameters.options = DecisionTreeOptions{std::nullopt, limits->max_depth,
                                               limits->min_samples_split,
                                               limits->min_samples_leaf, 0};
      return train_single_model_with_feature_subset(table, parameters);
    }
    case TrainAlgorithm::Rf: {
      // The forest gets a copy holding resolved limits and tree count, with core and boosting-only
      // settings cleared; bootstrap is forced to false whatever the caller set.
      TrainConfig forest_config = config;
      forest_config.max_depth = limits->max_depth;
      forest_config.min_samples_split = limits->min_samples_split;
      forest_config.min_samples_leaf = limits->min_samples_leaf;
      forest_config.n_trees = config.n_trees.value_or(RandomForest::kDefaultTreeCount);
      forest_config.physical_cores.reset();
      forest_config.learning_rate.reset();
      forest_config.top_gradient_fraction.reset();
      forest_config.other_gradient_fraction.reset();
      forest_config.bootstrap = false;
      auto forest = RandomForest::train(table, forest_config, *criterion, pool.get());
      if (!forest) return std::unexpected(forest_train_error(forest.error()));
      return Model(std::move(*forest));
    }
    case TrainAlgorithm::Gbm: {
      TrainConfig boosting_config = config;
      // Boosting gets the resolved criterion, necessarily SecondOrder, in place of Auto, while its
      // limits stay as config gave them.
      boosting_config.criterion = *criterion;
      auto boosted = GradientBoostedTrees::train(table, boosting_config, pool.get());
      if (!boosted) return std::unexpected(TrainError{TrainError::Boosting{boosted.error()}});
      return Model(std::move(*boosted));
    }
  }
  // Reached only if algorithm holds a value outside its enumerators.
  internal_failure("unknown algorithm");
}

}  // namespace

}  // namespace arborvane::core
