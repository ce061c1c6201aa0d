#pragma once

#include "core/tree/classifier.hpp"
#include "core/tree/classifier_context.hpp"

// The level-wise classification tree: one shared split per depth level.
namespace arborvane::core::classification {

// Grows the levels over every row of the context.
ObliviousClassificationTree build_oblivious_tree(const TreeContext& context);

}  // namespace arborvane::core::classification
