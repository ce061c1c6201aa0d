/*
 * Builds the document form of tree splits and oblivious trees from the model's internal split
 * data. A split becomes a boolean test when the feature's preprocessing marks it binary, and
 * otherwise a "<=" threshold on a uint16 bin, with that bin's upper bound looked up in the
 * feature's boundary list. Features are named "f" plus their decimal index. oblivious_tree_ir
 * wraps per-level splits and stats around the caller's leaves together with a fixed leaf-indexing
 * rule.
 */
#include "core/ir/tree_ir.hpp"

#include <algorithm>
#include <charconv>
#include <string>
#include <utility>

namespace arborvane::core::ir {
namespace {

bool is_binary_feature(std::uint64_t feature_index,
                       std::span<const data::FeaturePreprocessing> preprocessing) {
  // A feature index past the preprocessing list counts as non-binary, so its split is written as a
  // numeric threshold.
  return feature_index < preprocessing.size() &&
         preprocessing[feature_index].kind == data::FeaturePreprocessing::Kind::Binary;
}

// Boundaries ascend by bin (training writes them so and import refuses any other order), so
// the bin is found by bisection; bins numbered from 0 without gaps, the usual case, sit at
// their own position and are found first.
std::optional<double> upper_bound_of(std::uint64_t feature_index, std::uint16_t threshold_bin,
                                     std::span<const data::FeaturePreprocessing> preprocessing) {
  if (feature_index >= preprocessing.size()) return std::nullopt;
  const std::vector<data::NumericBinBoundary>& boundaries = preprocessing[feature_index].boundaries;
  // Fast path: with boundaries for bins 0, 1, 2, ... the boundary of bin 2 sits at index 2 and is
  // returned without a search.
  if (threshold_bin < boundaries.size() && boundaries[threshold_bin].bin == threshold_bin) {
    return boundaries[threshold_bin].upper_bound;
  }
  // Finds the first boundary whose bin is not below threshold_bin. For bins 0, 3, 7 and threshold
  // 3 that is index 1, which matches; for threshold 5 it lands on bin 7, no match, so the bound is
  // left empty.
  const auto at = std::partition_point(
      boundaries.begin(), boundaries.end(),
      [threshold_bin](const data::NumericBinBoundary& b) { return b.bin < threshold_bin; });
  if (at != boundaries.end() && at->bin == threshold_bin) return at->upper_bound;
  return std::nullopt;
}

}  // namespace

std::string feature_name_ir(std::uint64_t feature_index) {
  // 24 characters hold the 20 digits of the largest uint64, so to_chars always has room here.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, feature_index).ptr;
  std::string name(1, 'f');
  name.append(digits, end);
  return name;
}

ir::BinarySplit binary_split_ir(std::uint64_t feature_index, std::uint16_t threshold_bin,
                                std::span<const data::FeaturePreprocessing> preprocessing) {
  if (is_binary_feature(feature_index, preprocessing)) {
    return {ir::BinarySplit::BooleanTest{feature_index, feature_name_ir(feature_index), "left",
                                         "right"}};
  }
  return {ir::BinarySplit::NumericBinThreshold{
      feature_index, feature_name_ir(feature_index), "<=", threshold_bin,
      upper_bound_of(feature_index, threshold_bin, preprocessing), "uint16"}};
}

ir::ObliviousSplit oblivious_split_ir(std::uint64_t feature_index, std::uint16_t threshold_bin,
                                      std::span<const data::FeaturePreprocessing> preprocessing) {
  if (is_binary_feature(feature_index, preprocessing)) {
    return {ir::ObliviousSplit::BooleanTest{feature_index, feature_name_ir(feature_index), 0, 1}};
  }
  return {ir::ObliviousSplit::NumericBinThreshold{
      feature_index, feature_name_ir(feature_index), "<=", threshold_bin,
      upper_bound_of(feature_index, threshold_bin, preprocessing), "uint16", 0, 1}};
}

ir::TreeDefinition oblivious_tree_ir(std::span<const core::ObliviousLevel> levels,
                                     std::span<const data::FeaturePreprocessing> preprocessing,
                                     std::vector<ir::IndexedLeaf> leaves) {
  ir::TreeDefinition::ObliviousLevels tree;
  tree.depth = levels.size();
  tree.levels.reserve(levels.size());
  for (std::size_t i = 0; i < levels.size(); ++i) {
    const core::ObliviousLevel& level = levels[i];
    ir::NodeStats stats;
    stats.sample_count = level.sample_count;
    stats.impurity = level.impurity;
    stats.gain = level.gain;
    tree.levels.push_back(
        {i, oblivious_split_ir(level.feature_index, level.threshold_bin, preprocessing), stats});
  }
  // The leaf index reads level bits with level 0 as the most significant: at depth 3, bits 1, 0, 1
  // give leaf 4 + 0 + 1 = 5.
  tree.leaf_indexing = {"msb_first", "sum(bit[level] << (depth - 1 - level))"};
  tree.leaves = std::move(leaves);
  return {std::move(tree)};
}

}  // namespace arborvane::core::ir
