#include "core/boosting/gradient_boosting.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>

#include "core/boosting/goss.hpp"
#include "core/boosting/score_update.hpp"
#include "core/bootstrap/bootstrap.hpp"
#include "core/forest/random_forest.hpp"
#include "core/forest/table_views.hpp"
#include "platform/cancellation.hpp"
#include "platform/check.hpp"
#include "platform/numfmt.hpp"
#include "platform/page_allocator.hpp"
#include "platform/str_cat.hpp"
#include "platform/total_order.hpp"

namespace arborvane::core {

namespace {

using platform::format_display;
using platform::str_cat;

constexpr std::uint64_t kDefaultTrees = 100;
constexpr double kDefaultLearningRate = 0.1;
constexpr double kDefaultTopFraction = 0.2;
constexpr double kDefaultOtherFraction = 0.1;
constexpr std::uint64_t kDefaultSeed = 0xB0057EEDULL;
constexpr std::uint64_t kDefaultMaxDepth = 8;
constexpr std::uint64_t kDefaultMinSamplesSplit = 2;
constexpr std::uint64_t kDefaultMinSamplesLeaf = 1;
// The hessian floor keeps confident rows from vanishing from the Newton step entirely.
constexpr double kMinClassificationHessian = 1e-12;
// Base-score log-odds are taken of the positive share clamped away from 0 and 1.
constexpr double kMinPositiveShare = 0.000001;
constexpr double kMaxPositiveShare = 0.999999;
// Rows per task when the per-row gradient pass is spread over the pool.
constexpr std::size_t kGradientBlock = std::size_t{1} << 14;

BoostingError boosting_error(auto variant) { return BoostingError{std::move(variant)}; }

std::optional<BoostingError> validate_rates(double learning_rate, double top, double other) {
  if (!(std::isfinite(learning_rate) && learning_rate > 0.0)) {
    return boosting_error(BoostingError::InvalidLearningRate{learning_rate});
  }
  if (!(std::isfinite(top) && top > 0.0 && top <= 1.0)) {
    return boosting_error(BoostingError::InvalidTopGradientFraction{top});
  }
  if (!(std::isfinite(other) && other >= 0.0 && other < 1.0 && top + other <= 1.0)) {
    return boosting_error(BoostingError::InvalidOtherGradientFraction{other});
  }
  return std::nullopt;
}

// Every target in row order, checked finite: the table's own array when it stores one (no
// copy), else read into `copy`.
std::expected<std::span<const double>, BoostingError> finite_targets(
    const data::TableAccess& table, std::vector<double>& copy) {
  const std::uint64_t n = table.n_rows();
  std::span<const double> targets = table.stored_targets();
  if (targets.size() != n) {
    copy.resize(n);
    for (std::uint64_t row = 0; row < n; ++row) copy[row] = table.target_value(row);
    targets = copy;
  }
  for (std::uint64_t row = 0; row < n; ++row) {
    if (!std::isfinite(targets[row])) {
      return std::unexpected(boosting_error(BoostingError::NonFiniteTarget{targets[row], row}));
    }
  }
  return targets;
}

double mean(std::span<const double> values) {
  double sum = 0.0;
  for (const double value : values) sum += value;
  return sum / static_cast<double>(values.size());
}

// The number of bitwise-distinct values.
std::uint64_t distinct_count(std::vector<double> values) {
  std::sort(values.begin(), values.end(), platform::total_order_less);
  return static_cast<std::uint64_t>(
      std::unique(values.begin(), values.end(), platform::same_bits) - values.begin());
}

// The logistic probability of a raw score, in the form that stays exact for large magnitudes.
// One exp per row whichever side the score is on, and no call per row.
inline double logistic(double raw) {
  const bool non_negative = raw >= 0.0;
  const double e = std::exp(non_negative ? -raw : raw);
  return non_negative ? 1.0 / (1.0 + e) : e / (1.0 + e);
}

double classification_hessian(double p) { return std::max(p * (1.0 - p), kMinClassificationHessian); }

// Every row's gradient: squared error on the raw score for regression (against `targets`),
// logistic loss for classification (against `positive`, 1 for the higher label). Hessians are
// only needed for the sampled rows and are made there (`sample_derivatives`).
void fill_gradients(Task task, std::span<const double> raw, std::span<const double> targets,
                    std::span<const std::uint8_t> positive, std::span<double> gradients,
                    platform::ThreadPool* pool) {
  const std::size_t n = raw.size();
  const std::size_t blocks = (n + kGradientBlock - 1) / kGradientBlock;
  platform::parallel_for(blocks > 1 ? pool : nullptr, blocks, [&](std::size_t block) {
    const std::size_t begin = block * kGradientBlock;
    const std::size_t end = std::min(n, begin + kGradientBlock);
    switch (task) {
      case Task::Regression:
        for (std::size_t r = begin; r < end; ++r) gradients[r] = raw[r] - targets[r];
        return;
      case Task::Classification:
        for (std::size_t r = begin; r < end; ++r) {
          gradients[r] = logistic(raw[r]) - static_cast<double>(positive[r]);
        }
        return;
    }
  });
}

// The sample's gradient pairs in the sample's row order (the order the learner sees its rows
// in), the randomly kept rows amplified. Regression hessians are all 1; a classification
// row's hessian comes from its raw score, computed as its gradient was.
std::vector<GradientPair> sample_derivatives(Task task, const GossSample& sample,
                                             std::span<const double> gradients,
                                             std::span<const double> raw,
                                             platform::ThreadPool* pool) {
  const std::size_t count = sample.rows.size();
  const std::size_t top = std::min<std::size_t>(sample.top_count, count);
  std::vector<GradientPair> pairs(count);
  const std::uint64_t* rows = sample.rows.data();
  const std::size_t blocks = (count + kGradientBlock - 1) / kGradientBlock;
  platform::parallel_for(blocks > 1 ? pool : nullptr, blocks, [&](std::size_t block) {
    const std::size_t begin = block * kGradientBlock;
    const std::size_t end = std::min(count, begin + kGradientBlock);
    for (std::size_t i = begin; i < end; ++i) {
      const std::uint64_t row = rows[i];
      double hessian = 1.0;
      switch (task) {
        case Task::Regression:
          break;
        case Task::Classification:
          hessian = classification_hessian(logistic(raw[row]));
          break;
      }
      const double weight = i < top ? 1.0 : sample.other_weight;
      pairs[i] = i < top ? GradientPair{gradients[row], hessian}
                         : GradientPair{gradients[row] * weight, hessian * weight};
    }
  });
  return pairs;
}

}  // namespace

std::string BoostingError::to_string() const {
  struct Text {
    std::string operator()(const SecondOrder& e) const { return e.error.to_string(); }
    std::string operator()(const NonFiniteTarget& e) const {
      return str_cat("Boosting targets must be finite values. Found ", format_display(e.value),
                     " at row ", e.row, ".");
    }
    std::string operator()(const UnsupportedClassCount& e) const {
      return str_cat("Gradient boosting currently supports binary classification only. Found ",
                     e.count, " classes.");
    }
    std::string operator()(const InvalidLearningRate& e) const {
      return str_cat("learning_rate must be finite and greater than 0. Found ",
                     format_display(e.value), ".");
    }
    std::string operator()(const InvalidTopGradientFraction& e) const {
      return str_cat("top_gradient_fraction must be in the interval (0, 1]. Found ",
                     format_display(e.value), ".");
    }
    std::string operator()(const InvalidOtherGradientFraction& e) const {
      return str_cat(
          "other_gradient_fraction must be in the interval [0, 1), and top_gradient_fraction + "
          "other_gradient_fraction must be at most 1. Found ",
          format_display(e.value), ".");
    }
    std::string operator()(const EmptyTarget&) const {
      return "Cannot train on an empty target vector.";
    }
  };
  return std::visit(Text{}, error);
}

std::expected<BinaryTargets, BoostingError> binary_classification_targets(
    const data::TableAccess& table) {
  std::vector<double> copy;
  std::expected<std::span<const double>, BoostingError> targets = finite_targets(table, copy);
  if (!targets) return std::unexpected(std::move(targets.error()));
  // Most tables hold exactly two values: find them in one pass, sort only to count the others.
  std::vector<double> labels;
  for (const double value : *targets) {
    if (std::any_of(labels.begin(), labels.end(), [&](double l) { return platform::same_bits(l, value); })) {
      continue;
    }
    if (labels.size() == 2) {
      return std::unexpected(
          boosting_error(BoostingError::UnsupportedClassCount{
              distinct_count(std::vector<double>(targets->begin(), targets->end()))}));
    }
    labels.push_back(value);
  }
  if (labels.size() != 2) {
    return std::unexpected(boosting_error(BoostingError::UnsupportedClassCount{labels.size()}));
  }
  std::sort(labels.begin(), labels.end(), platform::total_order_less);
  BinaryTargets result;
  result.encoded.reserve(targets->size());
  for (const double value : *targets) {
    result.encoded.push_back(platform::same_bits(value, labels[0]) ? 0.0 : 1.0);
  }
  result.class_labels = std::move(labels);
  return result;
}

namespace {

// What the trees are fitted to and the raw score every row starts from. Classification keeps
// its 0/1-encoded targets as bytes: an eighth of the memory, the same values.
struct FittingTargets {
  // Regression: the table's own targets, or `copy` when it stores none as one array.
  std::vector<double> copy;
  std::span<const double> values(const data::TableAccess& table) const {
    return copy.empty() ? table.stored_targets() : std::span<const double>(copy);
  }
  std::vector<std::uint8_t> positive;   // classification: 1 for the higher label
  double base_score = 0.0;
  std::optional<std::vector<double>> class_labels;
};

std::expected<FittingTargets, BoostingError> fitting_targets(const data::TableAccess& table,
                                                             Task task) {
  FittingTargets targets;
  switch (task) {
    case Task::Regression: {
      std::expected<std::span<const double>, BoostingError> read =
          finite_targets(table, targets.copy);
      if (!read) return std::unexpected(std::move(read.error()));
      targets.base_score = mean(*read);
      return targets;
    }
    case Task::Classification: {
      std::expected<BinaryTargets, BoostingError> binary = binary_classification_targets(table);
      if (!binary) return std::unexpected(std::move(binary.error()));
      targets.positive.assign(binary->encoded.begin(), binary->encoded.end());
      targets.class_labels = std::move(binary->class_labels);
      const double share = std::clamp(mean(binary->encoded), kMinPositiveShare, kMaxPositiveShare);
      targets.base_score = std::log(share / (1.0 - share));
      return targets;
    }
  }
  internal_failure("unknown task");
}

}  // namespace

std::expected<GradientBoostedTrees, BoostingError> GradientBoostedTrees::train(
    const data::TableAccess& table, const TrainConfig& config, platform::ThreadPool* pool) {
  const std::uint64_t n = table.n_rows();
  if (n == 0) return std::unexpected(boosting_error(BoostingError::EmptyTarget{}));
  GradientBoostedTrees model;
  model.learning_rate = config.learning_rate.value_or(kDefaultLearningRate);
  model.top_gradient_fraction = config.top_gradient_fraction.value_or(kDefaultTopFraction);
  model.other_gradient_fraction = config.other_gradient_fraction.value_or(kDefaultOtherFraction);
  if (std::optional<BoostingError> invalid = validate_rates(
          model.learning_rate, model.top_gradient_fraction, model.other_gradient_fraction)) {
    return std::unexpected(std::move(*invalid));
  }
  switch (config.tree_type) {
    case TreeType::Cart:
    case TreeType::Randomized:
    case TreeType::Oblivious:
      break;
    case TreeType::Id3:
    case TreeType::C45:
      internal_failure("gradient boosting grows cart, randomized or oblivious trees");
  }

  model.seed = config.seed;
  model.task = config.task;
  model.tree_type = config.tree_type;
  model.bootstrap = config.bootstrap;
  // Canary columns count: boosting keeps them visible. By default every column is in view:
  // a root that samples a few columns out of many canaries would stop the ensemble by sampling
  // luck, not because the gradients hold no more signal. Explicit settings keep their meaning.
  MaxFeatures sampled = config.max_features;
  if (sampled.kind == MaxFeatures::Kind::Auto) sampled.kind = MaxFeatures::Kind::All;
  model.max_features = resolve_max_features(sampled, config.task, table.binned_feature_count());
  model.feature_preprocessing = table.feature_preprocessing();
  model.n_features = table.n_features();
  model.canaries = table.canaries();

  std::expected<FittingTargets, BoostingError> targets = fitting_targets(table, config.task);
  if (!targets) return std::unexpected(std::move(targets.error()));
  model.base_score = targets->base_score;
  model.class_labels = std::move(targets->class_labels);

  const std::uint64_t base_seed = config.seed.value_or(kDefaultSeed);
  SecondOrderTreeOptions options{
      .max_features = model.max_features,
      .max_depth = config.max_depth.value_or(kDefaultMaxDepth),
      .min_samples_split = config.min_samples_split.value_or(kDefaultMinSamplesSplit),
      .min_samples_leaf = config.min_samples_leaf.value_or(kDefaultMinSamplesLeaf),
      .seed = 0,
      .l2_regularization = 1.0,
      .min_sum_hessian_in_leaf = 0.001,
      .min_gain_to_split = 0.0,
  };
  const GossFractions fractions{model.top_gradient_fraction, model.other_gradient_fraction};

  const std::span<const double> regression_targets = targets->values(table);
  std::vector<double> raw(n, model.base_score);
  std::vector<double> gradients(n);
  // New trees' predictions read the table's own columns: no second copy of its bins.
  const ScoreColumns columns(table);

  // Every iteration makes and frees the same large arrays (the gradient order, then the tree's
  // records): the pages one phase frees serve the next phase and the next iteration.
  const platform::ArrayPageCache page_cache;
  const std::uint64_t iterations = config.n_trees.value_or(kDefaultTrees);
  for (std::uint64_t t = 0; t < iterations; ++t) {
    platform::check_cancelled();
    fill_gradients(model.task, raw, regression_targets, targets->positive, gradients, pool);
    const std::uint64_t seed = tree_seed(t, base_seed);
    // The ordering's scratch is let go before the tree grows, so the learner's own buffers take
    // its place instead of adding to it.
    GossBuffers goss_buffers;
    GossSample sample =
        model.bootstrap
            ? select_goss_rows(BootstrapSampler{n}.sample_with_oob(seed).rows, gradients,
                               fractions, seed, goss_buffers, pool)
            : select_goss_rows(gradients, fractions, seed, goss_buffers, pool);
    goss_buffers = GossBuffers{};

    std::vector<GradientPair> pairs =
        sample_derivatives(model.task, sample, gradients, raw, pool);
    const SampledTable view(table, std::move(sample.rows));
    options.seed = seed;
    std::expected<SecondOrderTree, SecondOrderRegressionTreeError> grown =
        train_second_order_regressor(view, std::move(pairs), model.tree_type, pool, options);
    if (!grown) {
      return std::unexpected(boosting_error(BoostingError::SecondOrder{std::move(grown.error())}));
    }
    if (grown->root_canary) break;

    add_tree_scores(grown->tree, columns, model.learning_rate, raw, pool);
    model.trees.push_back(std::move(grown->tree));
    model.tree_weights.push_back(model.learning_rate);
  }
  return model;
}

std::vector<double> GradientBoostedTrees::raw_scores(const data::TableAccess& table) const {
  std::vector<double> raw(table.n_rows(), base_score);
  if (trees.empty() || raw.empty()) return raw;
  // Every tree reads every row: each tree adds its weighted values in tree order, as a
  // tree-by-tree sum would.
  const ScoreColumns columns(table);
  for (std::size_t t = 0; t < trees.size(); ++t) {
    platform::check_cancelled();
    add_tree_scores(trees[t], columns, tree_weights[t], raw, nullptr);
  }
  return raw;
}

std::vector<double> GradientBoostedTrees::predict_table(const data::TableAccess& table) const {
  std::vector<double> scores = raw_scores(table);
  switch (task) {
    case Task::Regression:
      return scores;
    case Task::Classification: {
      AV_CHECK(class_labels.has_value() && class_labels->size() == 2,
               "classification boosting stores class labels");
      const double lower = (*class_labels)[0];
      const double higher = (*class_labels)[1];
      for (double& score : scores) score = sigmoid(score) >= 0.5 ? higher : lower;
      return scores;
    }
  }
  internal_failure("unknown task");
}

std::expected<ProbabilityRows, PredictError> GradientBoostedTrees::predict_proba_table(
    const data::TableAccess& table) const {
  switch (task) {
    case Task::Regression:
      return std::unexpected(
          PredictError{PredictError::ProbabilityPredictionRequiresClassification{}});
    case Task::Classification:
      break;
  }
  const std::vector<double> scores = raw_scores(table);
  ProbabilityRows rows{.n_rows = scores.size(), .n_classes = 2, .values = {}};
  rows.values.reserve(2 * scores.size());
  for (const double score : scores) {
    const double p = sigmoid(score);
    rows.values.push_back(1.0 - p);
    rows.values.push_back(p);
  }
  return rows;
}

bool operator==(const GradientBoostedTrees& a, const GradientBoostedTrees& b) {
  return a.seed == b.seed && a.trees == b.trees && a.tree_weights == b.tree_weights &&
         a.feature_preprocessing == b.feature_preprocessing && a.class_labels == b.class_labels &&
         a.base_score == b.base_score && a.learning_rate == b.learning_rate &&
         a.top_gradient_fraction == b.top_gradient_fraction &&
         a.other_gradient_fraction == b.other_gradient_fraction &&
         a.max_features == b.max_features && a.n_features == b.n_features &&
         a.canaries == b.canaries && a.task == b.task && a.bootstrap == b.bootstrap &&
         a.tree_type == b.tree_type;
}

}  // namespace arborvane::core
