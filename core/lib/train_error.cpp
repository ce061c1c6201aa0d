/*
 * Turns a TrainError into the sentence shown to users by visiting its variant with a local
 * functor, one overload per alternative. Classification and regression learner errors share one
 * formatter that inserts the task word. Boosting errors use their own to_string, and target
 * magnitudes print in shortest round-trip form.
 */
#include "core/lib/train_error.hpp"

#include <charconv>

#include "core/tree/train_config.hpp"
#include "platform/numfmt.hpp"
#include "platform/str_cat.hpp"

namespace arborvane::core {

namespace {

using platform::format_display;
using platform::str_cat;

// Shortest round-trip text with an exponent where it is shorter ("1e+308"): target limits
// are read by people, and positional text of 1e308 runs to 309 digits.
std::string format_scientific(double v) {
  char buffer[32];
  // to_chars with no format argument picks fixed or scientific by length. The buffer holds the
  // longest such double, so result.ptr marks the end and no error is checked.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, v);
  return std::string(buffer, result.ptr);
}

std::string learner_text(const LearnerError& error, const char* kind) {
  // The functor stores the task word so one formatter serves both tree kinds, e.g. "Classification
  // targets must be finite values." followed by the value and row.
  struct Text {
    const char* kind;
    std::string operator()(const LearnerError::EmptyTarget&) const {
      // The empty-target text names no task, so both tree kinds give the same sentence.
      return "Cannot train on an empty target vector.";
    }
    std::string operator()(const LearnerError::InvalidTargetValue& e) const {
      return str_cat(kind, " targets must be finite values. Found ", format_display(e.value),
                     " at row ", e.row, ".");
    }
  };
  return std::visit(Text{kind}, error.error);
}

}  // namespace

std::string TrainError::to_string() const {
  struct Text {
    std::string operator()(const ClassificationTree& e) const {
      return learner_text(e.error, "Classification");
    }
    std::string operator()(const RegressionTree& e) const {
      return learner_text(e.error, "Regression");
    }
    // Boosting errors carry their own formatter, and their text is passed through unchanged.
    std::string operator()(const Boosting& e) const { return e.error.to_string(); }
    std::string operator()(const InvalidPhysicalCoreCount& e) const {
      return str_cat("Requested ", e.requested,
                     " physical cores, but the available physical core count is ", e.available,
                     ".");
    }
    std::string operator()(const ThreadPoolBuildFailed& e) const {
      return str_cat("Failed to build training thread pool: ", e.message, ".");
    }
    std::string operator()(const UnsupportedConfiguration& e) const {
      return str_cat("Unsupported training configuration: task=", task_debug_name(e.task),
                     ", tree_type=", tree_type_debug_name(e.tree_type),
                     ", criterion=", criterion_debug_name(e.criterion), ".");
    }
    std::string operator()(const InvalidMaxDepth& e) const {
      return str_cat("max_depth must be at least 1. Received ", e.value, ".");
    }
    std::string operator()(const InvalidMinSamplesSplit& e) const {
      return str_cat("min_samples_split must be at least 1. Received ", e.value, ".");
    }
    std::string operator()(const InvalidMinSamplesLeaf& e) const {
      return str_cat("min_samples_leaf must be at least 1. Received ", e.value, ".");
    }
    std::string operator()(const InvalidTreeCount& e) const {
      return str_cat("Random forest requires at least one tree. Received ", e.value, ".");
    }
    std::string operator()(const InvalidMaxFeatures& e) const {
      return str_cat("max_features must be at least 1 when provided as an integer. Received ",
                     e.value, ".");
    }
    std::string operator()(const InvalidObliviousDepth& e) const {
      // The limit is printed from kMaxObliviousDepth, so the message follows that constant.
      return str_cat("Oblivious trees support max_depth up to ", kMaxObliviousDepth,
                     " (a tree of depth d stores 2^d leaves, reached by rows or not). Received ",
                     e.value, ".");
    }
    std::string operator()(const TargetsTooLarge& e) const {
      // By the rule the text states, 1,000,000 rows allow magnitudes up to 1e144, since their
      // product must stay at or below 1e150.
      return str_cat("Regression targets are too large: ", e.n_rows,
                      " rows allow magnitudes up to ", format_scientific(e.allowed),
                     " (the row count times the largest magnitude must be at most 1e150). Found ",
                     format_scientific(e.value), " at row ", e.row, ".");
    }
    std::string operator()(const NonFiniteResult& e) const {
      // e.what names the quantity that went non-finite; the advice after it is fixed text,
      // whatever that quantity was.
      return str_cat("Training produced a non-finite ", e.what, " (", format_display(e.value),
                     "); lower learning_rate or the target magnitudes, or raise "
                     "other_gradient_fraction.");
    }
  };
  return std::visit(Text{}, error);
}

}  // namespace arborvane::core
