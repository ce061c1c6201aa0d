/*
 * Checks that training produced only finite numbers, and screens regression targets before
 * training. check_finite_model visits the model kind and walks each regression tree's nodes, or an
 * oblivious tree's levels, leaf values and variances, returning the first non-finite value as a
 * NonFiniteResult naming the quantity; classifier trees are not walked.
 * check_regression_target_range scans the targets once for the largest magnitude and compares it
 * with the mass budget divided by the row count.
 */
#include "core/lib/finite_model.hpp"

#include <cmath>
#include <string>
#include <variant>

#include "platform/overloaded.hpp"

namespace arborvane::core {

namespace {

std::optional<TrainError> non_finite(const char* what, double value) {
  if (std::isfinite(value)) return std::nullopt;
  return TrainError{TrainError::NonFiniteResult{what, value}};
}

// An absent optional counts as finite; only a present non-finite value is reported.
std::optional<TrainError> non_finite(const char* what, const std::optional<double>& value) {
  return value ? non_finite(what, *value) : std::nullopt;
}

std::optional<TrainError> check_tree(const StandardRegressionTree& tree) {
  for (const RegressionNode& node : tree.nodes) {
    std::optional<TrainError> error = std::visit(
        platform::Overloaded{
            [](const regression_node::Leaf& leaf) -> std::optional<TrainError> {
              // The order of checks inside a node decides which quantity is named when several are
              // non-finite.
              if (auto e = non_finite("leaf value", leaf.value)) return e;
              return non_finite("node variance", leaf.variance);
            },
            [](const regression_node::BinarySplit& split) -> std::optional<TrainError> {
              if (auto e = non_finite("node impurity", split.impurity)) return e;
              if (auto e = non_finite("split gain", split.gain)) return e;
              return non_finite("node variance", split.variance);
            }},
        node);
    // Stops at the first failing node in stored order, not in root-to-leaf order.
    if (error) return error;
  }
  return std::nullopt;
}

std::optional<TrainError> check_tree(const ObliviousRegressionTree& tree) {
  for (const ObliviousLevel& level : tree.levels) {
    if (auto e = non_finite("node impurity", level.impurity)) return e;
    if (auto e = non_finite("split gain", level.gain)) return e;
  }
  for (const double value : tree.leaf_values) {
    if (auto e = non_finite("leaf value", value)) return e;
  }
  for (const std::optional<double>& variance : tree.leaf_variances) {
    if (auto e = non_finite("node variance", variance)) return e;
  }
  return std::nullopt;
}

std::optional<TrainError> check_regressor(const DecisionTreeRegressor& tree) {
  return std::visit([](const auto& structure) { return check_tree(structure); }, tree.structure);
}

// Impurities and gains of class counts are always finite: only regression trees are checked.
std::optional<TrainError> check_members(const std::vector<DecisionTreeClassifier>&) {
  return std::nullopt;
}

std::optional<TrainError> check_members(const std::vector<DecisionTreeRegressor>& trees) {
  for (const DecisionTreeRegressor& tree : trees) {
    // Members are checked in order and the first failing tree's error is returned.
    if (auto e = check_regressor(tree)) return e;
  }
  return std::nullopt;
}

}  // namespace

std::optional<TrainError> check_regression_target_range(const data::TableAccess& table) {
  const std::uint64_t n = table.n_rows();
  double largest = 0.0;
  std::uint64_t largest_row = 0;
  for (std::uint64_t row = 0; row < n; ++row) {
    const double magnitude = std::fabs(table.target_value(row));
    // A NaN or infinite target ends the scan with no error, leaving the learners to report it.
    if (!std::isfinite(magnitude)) return std::nullopt;
    if (magnitude > largest) {
      largest = magnitude;
      largest_row = row;
    }
  }
  // With 1e6 rows the allowed magnitude is 1e144, so a target of 2e144 fails. With zero rows the
  // division uses one, and largest stays 0, so the check passes.
  const double allowed = kMaxRegressionTargetMass / static_cast<double>(n == 0 ? 1 : n);
  if (largest <= allowed) return std::nullopt;
  return TrainError{TrainError::TargetsTooLarge{n, allowed, largest_row, table.target_value(largest_row)}};
}

std::optional<TrainError> check_finite_model(const Model& model) {
  return std::visit(
      platform::Overloaded{
          [](const DecisionTreeClassifier&) -> std::optional<TrainError> {
            return std::nullopt;  // impurities and gains of class counts are always finite
          },
          [](const DecisionTreeRegressor& tree) { return check_regressor(tree); },
          [](const RandomForest& forest) -> std::optional<TrainError> {
            // The forest's own score is checked before its trees; forest.trees holds either
            // classifier or regressor vectors, and the check_members overloads pick the matching
            // case.
            if (auto e = non_finite("out-of-bag score", forest.oob_score)) return e;
            return std::visit([](const auto& trees) { return check_members(trees); },
                              forest.trees);
          },
          [](const GradientBoostedTrees& boosted) -> std::optional<TrainError> {
            // Order of checks: base score, then each tree weight in turn, then the member trees.
            if (auto e = non_finite("base score", boosted.base_score)) return e;
            for (const double weight : boosted.tree_weights) {
              if (auto e = non_finite("tree weight", weight)) return e;
            }
            return check_members(boosted.trees);
          }},
      model.kind());
}

}  // namespace arborvane::core
