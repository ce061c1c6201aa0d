#pragma once

#include <optional>

#include "core/lib/model.hpp"
#include "core/lib/train_error.hpp"
#include "data/table_access.hpp"

namespace arborvane::core {

// Regression learners sum targets and their squares; with the row count times the largest
// target magnitude at most this, every such sum (and its square) stays finite.
inline constexpr double kMaxRegressionTargetMass = 1e150;

// TargetsTooLarge when regression targets could overflow the learners' sums. Non-finite
// targets are left to the learners, which name them.
std::optional<TrainError> check_regression_target_range(const data::TableAccess& table);

// A model is stored as a document whose floats must be finite to be read back: the first
// non-finite value a trained model holds (a diverging learning rate, extreme gradient
// weights) is NonFiniteResult.
std::optional<TrainError> check_finite_model(const Model& model);

}  // namespace arborvane::core
