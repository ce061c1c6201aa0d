#pragma once

#include <span>

#include "core/tree/classifier.hpp"
#include "core/tree/classifier_context.hpp"

// The level-wise classification tree: one shared split per depth level.
namespace arborvane::core::classification {

// Grows the levels over the row buffer, which is partitioned in place.
ObliviousClassificationTree build_oblivious_tree(const TreeContext& context,
                                                 std::span<RowIndex> rows);

}  // namespace arborvane::core::classification
