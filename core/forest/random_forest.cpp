/*
 * Trains and predicts with a bagged forest. `train` checks the tree count and explicit feature
 * count, hides canaries behind `NoCanaryTable`, then gathers targets and packed bins once so that
 * every tree shares them. `grow_trees` grows each tree in parallel on a bootstrap sample seeded
 * from its index. `first_error` reports the lowest-index failure, and the optional out-of-bag
 * score is computed before `models_of` moves the trees out. Regression predictions are the mean of
 * all trees' values; classification predictions are the argmax of averaged class probabilities.
 */
#include "core/forest/random_forest.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "core/boosting/score_update.hpp"
#include "core/bootstrap/bootstrap.hpp"
#include "core/forest/table_views.hpp"
#include "core/tree/class_vocabulary.hpp"
#include "core/tree/classifier_context.hpp"
#include "core/tree/second_order_bins.hpp"
#include "platform/cancellation.hpp"
#include "platform/check.hpp"
#include "platform/total_order.hpp"

namespace arborvane::core {

namespace {

// NaN and non-positive values give 0, values at or above 2^64 saturate, and everything else
// truncates: sqrt(10) ≈ 3.16 gives 3.
std::uint64_t saturating_floor(double value) {
  if (!(value > 0.0)) return 0;
  // 2^64 is the first value that does not fit in a uint64_t, and converting it or anything larger
  // would be undefined behaviour.
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

// Distinct targets ascending in IEEE-754 total order: the class list every tree shares, so
// probability positions name the same class in every tree even when a bootstrap sample
// misses a class.
template <class Tree>
struct TrainedTree {
  // Holds the grown tree or its learner's error; `oob_rows` are the visible-table rows the
  // bootstrap never drew.
  std::expected<Tree, LearnerError> model;
  std::vector<std::uint64_t> oob_rows;
};

// Returns R² over rows that were out-of-bag for at least one tree, using each row's mean
// prediction across those trees; the target mean is also taken over those rows only. For example,
// targets 1 and 3 with predictions 1.5 and 2.5 give total 2, residual 0.5 and a score of 0.75.
std::optional<double> regression_oob(const data::TableAccess& table,
                                     const std::vector<TrainedTree<DecisionTreeRegressor>>& trees) {
  const std::uint64_t n = table.n_rows();
  std::vector<double> sum(n, 0.0);
  std::vector<std::uint64_t> count(n, 0);
  for (const TrainedTree<DecisionTreeRegressor>& tree : trees) {
    if (tree.oob_rows.empty()) continue;
    // Dereferencing is only reached after `first_error` found no failed tree.
    const std::vector<double> predictions = tree.model->predict_table(SampledTable(table, tree.oob_rows));
    for (std::size_t i = 0; i < tree.oob_rows.size(); ++i) {
      sum[tree.oob_rows[i]] += predictions[i];
      ++count[tree.oob_rows[i]];
    }
  }
  double target_sum = 0.0;
  std::uint64_t scored = 0;
  for (std::uint64_t row = 0; row < n; ++row) {
    if (count[row] == 0) continue;
    target_sum += table.target_value(row);
    ++scored;
  }
  // Absent when no row was ever out-of-bag; absent again below when every scored target is equal,
  // since the total is then zero.
  if (scored == 0) return std::nullopt;
  const double mean = target_sum / static_cast<double>(scored);
  double total = 0.0;
  double residual = 0.0;
  for (std::uint64_t row = 0; row < n; ++row) {
    if (count[row] == 0) continue;
    const double target = table.target_value(row);
    const double predicted = sum[row] / static_cast<double>(count[row]);
    total += (target - mean) * (target - mean);
    residual += (target - predicted) * (target - predicted);
  }
  if (total == 0.0) return std::nullopt;
  return 1.0 - residual / total;
}

// Returns accuracy over out-of-bag rows, predicting each row as the label whose summed probability
// is largest across the trees that left it out.
std::optional<double> classification_oob(
    const data::TableAccess& table, const std::vector<TrainedTree<DecisionTreeClassifier>>& trees) {
  // `front()` needs at least one tree, which `train` ensures by rejecting a tree count of zero.
  const std::vector<double>* labels = &trees.front().model->class_labels;
  const std::uint64_t n = table.n_rows();
  const std::uint64_t k = labels->size();
  // Row-major n×k table of summed probabilities, with row r's classes at r*k through r*k+k-1.
  std::vector<double> sums(n * k, 0.0);
  std::vector<std::uint64_t> count(n, 0);
  for (const TrainedTree<DecisionTreeClassifier>& tree : trees) {
    if (tree.oob_rows.empty()) continue;
    const std::vector<double> proba =
        tree.model->predict_proba_table(SampledTable(table, tree.oob_rows));
    const std::uint64_t n_classes = tree.model->class_labels.size();
    // Only positions present both in the first tree's label list and in this tree's output are
    // added.
    const std::uint64_t width = std::min(k, n_classes);
    for (std::size_t i = 0; i < tree.oob_rows.size(); ++i) {
      const std::uint64_t row = tree.oob_rows[i];
      for (std::uint64_t c = 0; c < width; ++c) sums[row * k + c] += proba[i * n_classes + c];
      ++count[row];
    }
  }
  std::uint64_t scored = 0;
  std::uint64_t correct = 0;
  for (std::uint64_t row = 0; row < n; ++row) {
    if (count[row] == 0) continue;
    ++scored;
    // Summing instead of averaging leaves the argmax unchanged.
    const double predicted = (*labels)[argmax_class(&sums[row * k], k)];
    correct += platform::same_bits(predicted, table.target_value(row));
  }
  if (scored == 0) return std::nullopt;
  return static_cast<double>(correct) / static_cast<double>(scored);
}

}  // namespace

// Auto uses sqrt for classification and a third for regression. The result is never below 1, so
// n=2 with Third gives 2/3 = 0, raised to 1; with n=10, classification Auto gives 3.
std::uint64_t resolve_max_features(const MaxFeatures& max_features, Task task, std::uint64_t n) {
  const auto sqrt_n = [n] { return saturating_floor(std::sqrt(static_cast<double>(n))); };
  std::uint64_t resolved = 0;
  switch (max_features.kind) {
    case MaxFeatures::Kind::Auto:
      resolved = task == Task::Classification ? sqrt_n() : n / 3;
      break;
    case MaxFeatures::Kind::All:
      resolved = n;
      break;
    case MaxFeatures::Kind::Sqrt:
      resolved = sqrt_n();
      break;
    case MaxFeatures::Kind::Third:
      resolved = n / 3;
      break;
    case MaxFeatures::Kind::Count:
      resolved = std::min(n, max_features.count);
      break;
  }
  return std::max<std::uint64_t>(1, resolved);
}

namespace {

// Grows tree i of the forest on its own bootstrap sample of `visible` with `grow`, in index
// order whatever thread grew it.
template <class Tree, class Grow>
std::vector<TrainedTree<Tree>> grow_trees(const data::TableAccess& visible, std::uint64_t n_trees,
                                          std::uint64_t base_seed, platform::ThreadPool* pool,
                                          Grow&& grow) {
  // Tree i's sample and seed depend only on i and `base_seed`, which keeps the forest independent
  // of thread scheduling.
  const BootstrapSampler sampler{visible.n_rows()};
  return platform::parallel_map(pool, n_trees, [&](std::size_t i) {
    // Cancellation is checked once per tree, before its sample is drawn.
    platform::check_cancelled();
    const std::uint64_t seed = tree_seed(i, base_seed);
    BootstrapSample sample = sampler.sample_with_oob(seed);
    const SampledTable view(visible, std::move(sample.rows));
    return TrainedTree<Tree>{grow(view, seed), std::move(sample.oob_rows)};
  });
}

// The first tree's learner error in index order, if any tree failed.
template <class Tree>
std::optional<ForestError> first_error(const std::vector<TrainedTree<Tree>>& trained, Task task) {
  for (const TrainedTree<Tree>& tree : trained) {
    // Scans in index order, so the reported error is the lowest-index failure whatever finished
    // first.
    if (!tree.model) return ForestError{ForestError::Tree{task, tree.model.error()}};
  }
  return std::nullopt;
}

// The trees alone, once the out-of-bag rows have served.
template <class Tree>
std::vector<Tree> models_of(std::vector<TrainedTree<Tree>>& trained) {
  std::vector<Tree> trees;
  trees.reserve(trained.size());
  // Moves each model out, leaving `trained` unusable for out-of-bag scoring; callers score first.
  for (TrainedTree<Tree>& tree : trained) trees.push_back(std::move(*tree.model));
  return trees;
}

}  // namespace

std::expected<RandomForest, ForestError> RandomForest::train(const data::TableAccess& table,
                                                             const TrainConfig& config,
                                                             Criterion criterion,
                                                             platform::ThreadPool* pool) {
  const std::uint64_t n_trees = config.n_trees.value_or(kDefaultTreeCount);
  // Both rejections happen before any data is read.
  if (n_trees == 0) return std::unexpected(ForestError{ForestError::InvalidTreeCount{0}});
  if (config.max_features.kind == MaxFeatures::Kind::Count && config.max_features.count == 0) {
    return std::unexpected(ForestError{ForestError::InvalidMaxFeatures{0}});
  }

  // Every later read goes through `visible`, so canary columns never reach a tree.
  const NoCanaryTable visible(table);
  RandomForest forest;
  forest.seed = config.seed;
  forest.feature_preprocessing = visible.feature_preprocessing();
  forest.n_features = visible.n_features();
  // Resolved over the binned feature count, not `n_features`.
  forest.max_features =
      resolve_max_features(config.max_features, config.task, visible.binned_feature_count());
  forest.task = config.task;
  forest.compute_oob = config.compute_oob;
  forest.tree_type = config.tree_type;
  forest.criterion = criterion;

  // The forest records `config.seed` as given, so an absent seed stays absent even though the
  // default drives training.
  const std::uint64_t base_seed = config.seed.value_or(kDefaultSeed);
  // Each tree is grown on one thread: the forest is parallel across trees only.
  const auto options = [&](std::uint64_t seed) {
    // Unset limits default to depth 8, 2 rows to split and 1 row per leaf.
    return DecisionTreeOptions{forest.max_features, config.max_depth.value_or(8),
                               config.min_samples_split.value_or(2),
                               config.min_samples_leaf.value_or(1), seed};
  };
  // Resolved once: each tree gathers its sample's packed records and targets instead of
  // reading every column and target through its view.
  std::vector<double> targets(visible.n_rows());
  for (std::uint64_t row = 0; row < targets.size(); ++row) {
    targets[row] = visible.target_value(row);
  }
  // Packed once and shared by pointer with every tree's sample; it lives until `train` returns,
  // outlasting `grow_trees`.
  const PackedBins packed = PackedBins::pack(visible, describe_features(visible), pool);
  switch (config.task) {
    case Task::Classification: {
      // Built from all visible targets, so every tree sees the same label list even if its sample
      // misses a class.
      classification::ClassVocabulary vocabulary = classification::build_class_vocabulary(targets);
      const std::vector<double>& class_labels = vocabulary.labels;
      // Any non-finite target empties the encoded class list, so each sample passes no classes.
      if (!std::all_of(targets.begin(), targets.end(), [](double y) { return std::isfinite(y); })) {
        vocabulary.classes.clear();
      }
      auto trained = grow_trees<DecisionTreeClassifier>(
          visible, n_trees, base_seed, pool, [&](const SampledTable& view, std::uint64_t seed) {
            const ForestSample sample{.bins = &packed,
                                      .rows = view.rows(),
                                      .classes = vocabulary.classes,
                                      .labels = class_labels,
                                      .targets = {}};
            auto tree = train_classifier(view, config.tree_type, criterion, nullptr,
                                         options(seed), &sample);
            // Only trees that trained are widened, each against the shared labels.
            if (tree) widen_class_labels(*tree, class_labels);
            return tree;
          });
      if (auto error = first_error(trained, config.task)) return std::unexpected(*error);
      // Scored before `models_of` moves the models out of `trained`.
      if (config.compute_oob) forest.oob_score = classification_oob(visible, trained);
      forest.trees = models_of(trained);
      return forest;
    }
    case Task::Regression: {
      auto trained = grow_trees<DecisionTreeRegressor>(
          visible, n_trees, base_seed, pool, [&](const SampledTable& view, std::uint64_t seed) {
            const ForestSample sample{
                .bins = &packed, .rows = view.rows(), .classes = {}, .labels = {}, .targets = targets};
            return train_regressor(view, config.tree_type, criterion, nullptr, options(seed),
                                   &sample);
          });
      if (auto error = first_error(trained, config.task)) return std::unexpected(*error);
      if (config.compute_oob) forest.oob_score = regression_oob(visible, trained);
      forest.trees = models_of(trained);
      return forest;
    }
  }
  // Reached only for a `Task` value outside the switch.
  internal_failure("unknown task");
}

std::uint64_t RandomForest::tree_count() const {
  // Size of whichever tree vector the variant holds.
  return std::visit([](const auto& members) -> std::uint64_t { return members.size(); }, trees);
}

std::optional<std::vector<double>> RandomForest::class_labels() const {
  const auto* classifiers = std::get_if<std::vector<DecisionTreeClassifier>>(&trees);
  // Absent for regression forests and for a classifier list with no trees.
  if (classifiers == nullptr || classifiers->empty()) return std::nullopt;
  return classifiers->front().class_labels;
}

std::vector<double> RandomForest::predict_table(const data::TableAccess& table) const {
  AV_CHECK(tree_count() != 0, "random forest holds trees");
  if (const auto* regressors = std::get_if<std::vector<DecisionTreeRegressor>>(&trees)) {
    // The first tree's values, then each further tree's added in tree order, reading the
    // table's columns as plain arrays.
    std::vector<double> sum = regressors->front().predict_table(table);
    // One tree or zero rows skips the column build; otherwise the columns are built once and each
    // further tree is added with weight 1 on the calling thread.
    if (regressors->size() > 1 && !sum.empty()) {
      const ScoreColumns columns(table);
      for (std::size_t t = 1; t < regressors->size(); ++t) {
        platform::check_cancelled();
        add_tree_scores((*regressors)[t], columns, 1.0, sum, nullptr);
      }
    }
    const double count = static_cast<double>(regressors->size());
    // Turns the sum into the mean: trees predicting 1, 2 and 6 give 3.
    for (double& value : sum) value /= count;
    return sum;
  }
  // Classification predicts the label with the highest averaged probability.
  const auto proba = predict_proba_table(table);
  AV_CHECK(proba.has_value(), "classification forest supports probabilities");
  const std::optional<std::vector<double>> labels = class_labels();
  AV_CHECK(labels.has_value(), "classification forest stores class labels");
  std::vector<double> predictions(proba->n_rows);
  for (std::uint64_t row = 0; row < proba->n_rows; ++row) {
    predictions[row] =
        (*labels)[argmax_class(&proba->values[row * proba->n_classes], proba->n_classes)];
  }
  return predictions;
}

std::expected<ProbabilityRows, PredictError> RandomForest::predict_proba_table(
    const data::TableAccess& table) const {
  const auto* classifiers = std::get_if<std::vector<DecisionTreeClassifier>>(&trees);
  // Regression forests report an error instead of probabilities.
  if (task == Task::Regression || classifiers == nullptr) {
    return std::unexpected(PredictError{PredictError::ProbabilityPredictionRequiresClassification{}});
  }
  AV_CHECK(!classifiers->empty(), "random forest holds trees");
  const DecisionTreeClassifier& first = classifiers->front();
  // The output width is the first tree's class count.
  ProbabilityRows total{table.n_rows(), first.class_labels.size(), first.predict_proba_table(table)};
  for (std::size_t t = 1; t < classifiers->size(); ++t) {
    platform::check_cancelled();
    const DecisionTreeClassifier& tree = (*classifiers)[t];
    const std::vector<double> part = tree.predict_proba_table(table);
    const std::uint64_t part_classes = tree.class_labels.size();
    // Class positions beyond the shorter list are left as they are.
    const std::uint64_t width = std::min(total.n_classes, part_classes);
    for (std::uint64_t row = 0; row < total.n_rows; ++row) {
      for (std::uint64_t c = 0; c < width; ++c) {
        total.values[row * total.n_classes + c] += part[row * part_classes + c];
      }
    }
  }
  const double count = static_cast<double>(classifiers->size());
  // Divides by the tree count, giving each row's mean probability per class.
  for (double& value : total.values) value /= count;
  return total;
}

bool operator==(const RandomForest& a, const RandomForest& b) {
  const auto same_score = [](const std::optional<double>& x, const std::optional<double>& y) {
    // Compares out-of-bag scores bit by bit, so two NaN scores are equal while 0.0 and -0.0
    // differ.
    return x.has_value() == y.has_value() &&
           (!x || std::bit_cast<std::uint64_t>(*x) == std::bit_cast<std::uint64_t>(*y));
  };
  return same_score(a.oob_score, b.oob_score) && a.seed == b.seed && a.trees == b.trees &&
         a.feature_preprocessing == b.feature_preprocessing && a.max_features == b.max_features &&
         a.n_features == b.n_features && a.task == b.task && a.compute_oob == b.compute_oob &&
         a.tree_type == b.tree_type && a.criterion == b.criterion;
}

}  // namespace arborvane::core
