/*
 * Turns a PredictError into text in two forms: to_string builds the user message and debug_string
 * the variant-style name with its fields. Each works by visiting the alternative the error variant
 * holds with a local overload set. Both forms print the same fields, and only the wording differs.
 */
#include "core/tree/predict_error.hpp"

#include "platform/numfmt.hpp"
#include "platform/str_cat.hpp"

namespace arborvane::core {

using platform::format_display;
using platform::str_cat;

std::string PredictError::to_string() const {
  // One call operator per alternative; std::visit needs an overload for each, so adding an
  // alternative to the variant without a case here fails to compile.
  struct Text {
    std::string operator()(const ProbabilityPredictionRequiresClassification&) const {
      return "predict_proba is only available for classification models.";
    }
    // For RaggedRows{2, 3, 2} this gives "Ragged inference row at index 2: expected 3 columns,
    // found 2."
    std::string operator()(const RaggedRows& e) const {
      return str_cat("Ragged inference row at index ", e.row, ": expected ", e.expected,
                     " columns, found ", e.actual, ".");
    }
    std::string operator()(const FeatureCountMismatch& e) const {
      return str_cat("Inference input has ", e.actual, " features, but the model expects ",
                     e.expected, ".");
    }
    std::string operator()(const ColumnLengthMismatch& e) const {
      return str_cat("Feature '", e.feature, "' has ", e.actual, " values, expected ", e.expected,
                     ".");
    }
    std::string operator()(const MissingFeature& e) const {
      return str_cat("Missing required feature '", e.name, "'.");
    }
    std::string operator()(const UnexpectedFeature& e) const {
      return str_cat("Unexpected feature '", e.name, "'.");
    }
    // The offending value goes through format_display rather than straight into str_cat, in both
    // forms.
    std::string operator()(const InvalidBinaryValue& e) const {
      return str_cat("Feature ", e.feature_index, " at row ", e.row_index,
                     " must be binary for inference, found ", format_display(e.value), ".");
    }
  };
  // Dispatches to the overload for the alternative error holds and returns its string.
  return std::visit(Text{}, error);
}

std::string PredictError::debug_string() const {
  struct Debug {
    std::string operator()(const ProbabilityPredictionRequiresClassification&) const {
      return "ProbabilityPredictionRequiresClassification";
    }
    std::string operator()(const RaggedRows& e) const {
      return str_cat("RaggedRows { row: ", e.row, ", expected: ", e.expected,
                     ", actual: ", e.actual, " }");
    }
    std::string operator()(const FeatureCountMismatch& e) const {
      return str_cat("FeatureCountMismatch { expected: ", e.expected, ", actual: ", e.actual,
                     " }");
    }
    // Feature names are quoted: ColumnLengthMismatch{"age", 5, 4} gives ColumnLengthMismatch {
    // feature: "age", expected: 5, actual: 4 }.
    std::string operator()(const ColumnLengthMismatch& e) const {
      return str_cat("ColumnLengthMismatch { feature: \"", e.feature, "\", expected: ",
                     e.expected, ", actual: ", e.actual, " }");
    }
    std::string operator()(const MissingFeature& e) const {
      return str_cat("MissingFeature(\"", e.name, "\")");
    }
    std::string operator()(const UnexpectedFeature& e) const {
      return str_cat("UnexpectedFeature(\"", e.name, "\")");
    }
    std::string operator()(const InvalidBinaryValue& e) const {
      return str_cat("InvalidBinaryValue { feature_index: ", e.feature_index,
                     ", row_index: ", e.row_index, ", value: ", format_display(e.value), " }");
    }
  };
  return std::visit(Debug{}, error);
}

}  // namespace arborvane::core
