/*
 * Validates per-row gradients, hessians and the numeric options for a Newton-step regression tree,
 * then grows the tree and fills in its metadata. The three public overloads funnel into train,
 * either directly with paired rows or through train_lists, which first checks the two list lengths
 * and zips the lists. train validates, resolves a second_order::Problem, moves the pairs into
 * GradientRows and hands them to oblivious or standard growth. Failures come back as a
 * variant-based error whose to_string gives one message per alternative.
 */
#include "core/tree/second_order.hpp"

#include <cmath>

#include "core/tree/second_order_growth.hpp"
#include "platform/check.hpp"
#include "platform/numfmt.hpp"
#include "platform/str_cat.hpp"

namespace arborvane::core {

namespace {

using platform::format_display;
using platform::str_cat;
using Error = SecondOrderRegressionTreeError;

// NaN fails std::isfinite, so it is rejected. -0.0 passes because -0.0 >= 0.0 holds.
bool finite_non_negative(double value) { return std::isfinite(value) && value >= 0.0; }

// The first failing check of the lengths, in the order callers rely on.
std::optional<Error> validate_lengths(const data::TableAccess& table, std::size_t gradients,
                                      std::size_t hessians) {
  // The order decides which error a caller sees. A 0-row table with 0 gradients reports
  // EmptyTable, not a mismatch. With n = 3, 2 gradients and 1 hessian, only
  // GradientLengthMismatch{3, 2} is returned.
  const std::uint64_t n = table.n_rows();
  if (n == 0) return Error{Error::EmptyTable{}};
  if (gradients != n) return Error{Error::GradientLengthMismatch{n, gradients}};
  if (hessians != n) return Error{Error::HessianLengthMismatch{n, hessians}};
  return std::nullopt;
}

// The first failing check, in the order callers rely on.
std::optional<Error> validate(const data::TableAccess& table, std::span<const GradientPair> pairs,
                              const SecondOrderTreeOptions& options) {
  // Both lengths come from one span here, so a paired input with the wrong length is always
  // reported as a gradient mismatch.
  if (std::optional<Error> error = validate_lengths(table, pairs.size(), pairs.size())) {
    return error;
  }
  if (!finite_non_negative(options.l2_regularization)) {
    return Error{Error::InvalidL2Regularization{options.l2_regularization}};
  }
  if (!finite_non_negative(options.min_sum_hessian_in_leaf)) {
    return Error{Error::InvalidMinSumHessianInLeaf{options.min_sum_hessian_in_leaf}};
  }
  if (!finite_non_negative(options.min_gain_to_split)) {
    return Error{Error::InvalidMinGainToSplit{options.min_gain_to_split}};
  }
  // Every gradient is checked before any hessian. A NaN hessian at row 0 with an infinite gradient
  // at row 5 therefore reports the gradient at row 5.
  for (std::uint64_t row = 0; row < pairs.size(); ++row) {
    const double gradient = pairs[row].gradient;
    if (!std::isfinite(gradient)) return Error{Error::NonFiniteGradient{gradient, row}};
  }
  for (std::uint64_t row = 0; row < pairs.size(); ++row) {
    const double hessian = pairs[row].hessian;
    // Finiteness is tested before sign, so -inf reports NonFiniteHessian rather than
    // NegativeHessian. A hessian of exactly 0 is accepted.
    if (!std::isfinite(hessian)) return Error{Error::NonFiniteHessian{hessian, row}};
    if (hessian < 0.0) return Error{Error::NegativeHessian{hessian, row}};
  }
  return std::nullopt;
}

// Sized from gradients and indexes hessians by the same row, so both spans must have equal length.
// train_lists checks this before calling.
std::vector<GradientPair> pairs_of(std::span<const double> gradients,
                                   std::span<const double> hessians) {
  std::vector<GradientPair> pairs(gradients.size());
  for (std::size_t r = 0; r < pairs.size(); ++r) pairs[r] = GradientPair{gradients[r], hessians[r]};
  return pairs;
}

}  // namespace

// Each alternative of the error variant has its own operator() below, so std::visit can dispatch
// on whichever one is active.
std::string SecondOrderRegressionTreeError::to_string() const {
  struct Text {
    std::string operator()(const EmptyTable&) const { return "Cannot train on an empty table."; }
    std::string operator()(const GradientLengthMismatch& e) const {
      return str_cat("Gradient length mismatch: expected ", e.expected, " values, found ",
                     e.found, ".");
    }
    std::string operator()(const HessianLengthMismatch& e) const {
      return str_cat("Hessian length mismatch: expected ", e.expected, " values, found ", e.found,
                     ".");
    }
    std::string operator()(const NonFiniteGradient& e) const {
      return str_cat("Gradients must be finite values. Found ", format_display(e.value),
                     " at row ", e.row, ".");
    }
    std::string operator()(const NonFiniteHessian& e) const {
      return str_cat("Hessians must be finite values. Found ", format_display(e.value), " at row ",
                     e.row, ".");
    }
    std::string operator()(const NegativeHessian& e) const {
      return str_cat("Hessians must be non-negative. Found ", format_display(e.value), " at row ",
                     e.row, ".");
    }
    std::string operator()(const InvalidL2Regularization& e) const {
      return str_cat("l2_regularization must be finite and non-negative. Found ",
                     format_display(e.value), ".");
    }
    std::string operator()(const InvalidMinSumHessianInLeaf& e) const {
      return str_cat("min_sum_hessian_in_leaf must be finite and non-negative. Found ",
                     format_display(e.value), ".");
    }
    std::string operator()(const InvalidMinGainToSplit& e) const {
      return str_cat("min_gain_to_split must be finite and non-negative. Found ",
                     format_display(e.value), ".");
    }
  };
  return std::visit(Text{}, error);
}

namespace {

std::expected<SecondOrderTree, Error> train(const data::TableAccess& table,
                                            std::vector<GradientPair> pairs, TreeType kind,
                                            platform::ThreadPool* pool,
                                            const SecondOrderTreeOptions& options,
                                            const PrepackedRows* packed) {
  // The kind is checked before any validation. Its result is the only thing that selects oblivious
  // growth below.
  const bool oblivious =
      grows_level_wise(kind, "second-order tree type only supports cart, randomized or oblivious");
  // The vector converts to a span here. Validation reads the pairs before they are moved into
  // GradientRows.
  if (std::optional<Error> error = validate(table, pairs, options)) {
    return std::unexpected(std::move(*error));
  }

  // packed is nullptr for the overloads without PrepackedRows, so only the third public overload
  // passes prepacked bins.
  const second_order::Problem problem =
      second_order::Problem::resolve(table, pool, options, packed);
  // The pairs are moved, not copied, into the row buffer that growth reorders.
  second_order::GradientRows rows(problem, std::move(pairs));
  SecondOrderTree result;
  DecisionTreeRegressor& tree = result.tree;
  // Both branches yield a tree structure plus root_canary, which tells the caller whether the
  // root's best split was a canary column.
  if (oblivious) {
    second_order::ObliviousGrowth growth = second_order::grow_oblivious(problem, rows);
    tree.structure = std::move(growth.tree);
    result.root_canary = growth.root_canary;
  } else {
    second_order::StandardGrowth growth = second_order::grow_standard(problem, kind, rows);
    tree.structure = std::move(growth.tree);
    result.root_canary = growth.root_canary;
  }
  // Only the shared tree options are recorded. l2_regularization, min_sum_hessian_in_leaf and
  // min_gain_to_split are not copied into DecisionTreeOptions.
  tree.options = DecisionTreeOptions{.max_features = options.max_features,
                                     .max_depth = options.max_depth,
                                     .min_samples_split = options.min_samples_split,
                                     .min_samples_leaf = options.min_samples_leaf,
                                     .seed = options.seed};
  tree.feature_preprocessing = table.feature_preprocessing();
  tree.n_features = table.n_features();
  tree.canaries = table.canaries();
  tree.algorithm = kind;
  tree.criterion = Criterion::SecondOrder;
  return result;
}

// The two lists' lengths are checked before they are paired, so a mismatch names the list.
std::expected<SecondOrderTree, Error> train_lists(const data::TableAccess& table,
                                                  std::span<const double> gradients,
                                                  std::span<const double> hessians, TreeType kind,
                                                  platform::ThreadPool* pool,
                                                  const SecondOrderTreeOptions& options,
                                                  const PrepackedRows* packed) {
  // The result is discarded. The call runs so the kind is checked before the list lengths, and
  // train repeats it.
  grows_level_wise(kind, "second-order tree type only supports cart, randomized or oblivious");
  // Checking the two lists separately lets a hessian-length mismatch be named as such. The later
  // check inside train sees equal pair counts and passes.
  if (std::optional<Error> error = validate_lengths(table, gradients.size(), hessians.size())) {
    return std::unexpected(std::move(*error));
  }
  // pairs_of builds a fresh vector. The pair overload below avoids this copy.
  return train(table, pairs_of(gradients, hessians), kind, pool, options, packed);
}

}  // namespace

std::expected<SecondOrderTree, SecondOrderRegressionTreeError> train_second_order_regressor(
    const data::TableAccess& table, std::span<const double> gradients,
    std::span<const double> hessians, TreeType kind, platform::ThreadPool* pool,
    const SecondOrderTreeOptions& options) {
  // With a null packed, the bins are read from the table's columns rather than from prepacked
  // rows.
  return train_lists(table, gradients, hessians, kind, pool, options, nullptr);
}

std::expected<SecondOrderTree, SecondOrderRegressionTreeError> train_second_order_regressor(
    const data::TableAccess& table, std::vector<GradientPair> pairs, TreeType kind,
    platform::ThreadPool* pool, const SecondOrderTreeOptions& options) {
  // The caller's vector is moved straight through to the row buffer.
  return train(table, std::move(pairs), kind, pool, options, nullptr);
}

std::expected<SecondOrderTree, SecondOrderRegressionTreeError> train_second_order_regressor(
    const data::TableAccess& table, std::span<const double> gradients,
    std::span<const double> hessians, TreeType kind, platform::ThreadPool* pool,
    const SecondOrderTreeOptions& options, const PrepackedRows& packed) {
  // The address of the caller's PrepackedRows is passed in, so that object must outlive this call.
  return train_lists(table, gradients, hessians, kind, pool, options, &packed);
}

}  // namespace arborvane::core
