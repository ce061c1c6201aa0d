#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/tree/classifier.hpp"
#include "core/tree/classifier_context.hpp"

// The node tree of multiway splits (one child per bin) grown for the Id3 and C45 tree types.
namespace arborvane::core::classification {

// One candidate's multiway split: a branch per bin holding rows ([0, 1] for a binary feature).
struct MultiwaySplitChoice {
  std::vector<std::uint16_t> branch_bins;
  std::uint64_t feature_index = 0;
  double gain = 0.0;  // information gain (Id3) or gain ratio (C45)
};

// Scores `feature` from its counted histogram over the node's rows (`rows`, node impurity
// `impurity`). None when fewer than two groups, a group below min_samples_leaf, or a split
// information of exactly 0.0 (C45).
std::optional<MultiwaySplitChoice> score_multiway_split_choice(
    const TreeContext& context, const ClassHistograms& histograms, std::uint64_t feature,
    std::span<const RowIndex> rows, double impurity, bool is_c45);

// Grows the tree over every row of the context; nodes in post-order.
StandardClassificationTree build_multiway_tree(const TreeContext& context);

}  // namespace arborvane::core::classification
