#pragma once

// The lowered form of a trained model: only what prediction needs, as plain records whose
// fields are exactly those the compiled artifact stores. Split features and threshold bins,
// flat node lists with precomputed jumps, leaf values and probabilities, labels, tree weights
// and base scores; no training statistics and no feature preprocessing (the optimized model
// keeps a copy of the trained model for that).

#include <array>
#include <cstdint>
#include <limits>
#include <variant>
#include <vector>

namespace arborvane::core {

class Model;
class DecisionTreeClassifier;
class DecisionTreeRegressor;
struct StandardClassificationTree;
struct StandardRegressionTree;

// A `child_lookup` entry for a bin the multiway node has no branch for.
inline constexpr std::uint64_t kNoBranch = std::numeric_limits<std::uint64_t>::max();

// A split of a binary layout: a row goes right when its bin exceeds `threshold_bin`. The walk
// takes the jump exactly when (bin > threshold_bin) == jump_if_greater and otherwise falls
// through to the next node, which is always the child that saw more training rows.
struct OptimizedBranch {
  std::uint64_t feature_index = 0;
  std::uint16_t threshold_bin = 0;
  std::uint64_t jump_index = 0;
  bool jump_if_greater = true;

  friend bool operator==(const OptimizedBranch&, const OptimizedBranch&) = default;
};

namespace optimized_binary_regressor_node {
struct Leaf {
  double value = 0.0;
  friend bool operator==(const Leaf&, const Leaf&) = default;
};
using Branch = OptimizedBranch;
}  // namespace optimized_binary_regressor_node

namespace optimized_binary_classifier_node {
struct Leaf {
  std::vector<double> probabilities;  // one per class label, in label order
  friend bool operator==(const Leaf&, const Leaf&) = default;
};
using Branch = OptimizedBranch;
}  // namespace optimized_binary_classifier_node

namespace optimized_classifier_node {
struct Leaf {
  std::vector<double> probabilities;
  friend bool operator==(const Leaf&, const Leaf&) = default;
};
struct Binary {
  std::uint64_t feature_index = 0;
  std::uint16_t threshold_bin = 0;
  std::array<std::uint64_t, 2> children{};  // left, right
  friend bool operator==(const Binary&, const Binary&) = default;
};
struct Multiway {
  std::uint64_t feature_index = 0;
  std::vector<std::uint64_t> child_lookup;  // by bin; kNoBranch where the node has no branch
  std::uint64_t max_bin_index = 0;          // child_lookup has max_bin_index + 1 entries
  std::vector<double> fallback_probabilities;  // the node's own, for bins without a branch
  friend bool operator==(const Multiway&, const Multiway&) = default;
};
}  // namespace optimized_classifier_node

using OptimizedBinaryRegressorNode =
    std::variant<optimized_binary_regressor_node::Leaf, optimized_binary_regressor_node::Branch>;
using OptimizedBinaryClassifierNode =
    std::variant<optimized_binary_classifier_node::Leaf, optimized_binary_classifier_node::Branch>;
using OptimizedClassifierNode =
    std::variant<optimized_classifier_node::Leaf, optimized_classifier_node::Binary,
                 optimized_classifier_node::Multiway>;

struct OptimizedRuntime;

// The nine runtime kinds, in declaration order.
namespace optimized {
// A classification tree without multiway nodes: pre-order, hot child falls through.
struct BinaryClassifier {
  std::vector<OptimizedBinaryClassifierNode> nodes;
  std::vector<double> class_labels;
  friend bool operator==(const BinaryClassifier&, const BinaryClassifier&) = default;
};
// A classification tree with multiway nodes: the trained arena, index for index.
struct StandardClassifier {
  std::vector<OptimizedClassifierNode> nodes;
  std::uint64_t root = 0;
  std::vector<double> class_labels;
  friend bool operator==(const StandardClassifier&, const StandardClassifier&) = default;
};
// One split per level (level 0 first); 2^levels leaves, leaf index bits level 0 first.
struct ObliviousClassifier {
  std::vector<std::uint64_t> feature_indices;
  std::vector<std::uint16_t> threshold_bins;
  std::vector<std::vector<double>> leaf_values;  // one probability list per leaf
  std::vector<double> class_labels;
  friend bool operator==(const ObliviousClassifier&, const ObliviousClassifier&) = default;
};
struct BinaryRegressor {
  std::vector<OptimizedBinaryRegressorNode> nodes;
  friend bool operator==(const BinaryRegressor&, const BinaryRegressor&) = default;
};
struct ObliviousRegressor {
  std::vector<std::uint64_t> feature_indices;
  std::vector<std::uint16_t> threshold_bins;
  std::vector<double> leaf_values;
  friend bool operator==(const ObliviousRegressor&, const ObliviousRegressor&) = default;
};
struct ForestClassifier {
  std::vector<OptimizedRuntime> trees;
  std::vector<double> class_labels;  // the first tree's
  friend bool operator==(const ForestClassifier&, const ForestClassifier&);
};
struct ForestRegressor {
  std::vector<OptimizedRuntime> trees;
  friend bool operator==(const ForestRegressor&, const ForestRegressor&);
};
struct BoostedBinaryClassifier {
  std::vector<OptimizedRuntime> trees;
  std::vector<double> tree_weights;
  double base_score = 0.0;
  std::vector<double> class_labels;  // [lower, higher]
  friend bool operator==(const BoostedBinaryClassifier&, const BoostedBinaryClassifier&);
};
struct BoostedRegressor {
  std::vector<OptimizedRuntime> trees;
  std::vector<double> tree_weights;
  double base_score = 0.0;
  friend bool operator==(const BoostedRegressor&, const BoostedRegressor&);
};
}  // namespace optimized

// A lowered model. Owns all its data, immutable once built, deep-copyable.
struct OptimizedRuntime {
  using Variant =
      std::variant<optimized::BinaryClassifier, optimized::StandardClassifier,
                   optimized::ObliviousClassifier, optimized::BinaryRegressor,
                   optimized::ObliviousRegressor, optimized::ForestClassifier,
                   optimized::ForestRegressor, optimized::BoostedBinaryClassifier,
                   optimized::BoostedRegressor>;

  Variant variant;

  // Lowers every model kind and task; cannot fail.
  static OptimizedRuntime from_model(const Model& model);

  // Whether predictions are class labels with probabilities (the five classifier kinds).
  bool is_classifier() const;

  friend bool operator==(const OptimizedRuntime&, const OptimizedRuntime&) = default;
};

// Flattens the subtree of arena node `node` into `out` (pre-order, the child with more training
// rows first) and returns the index it was placed at.
std::uint64_t append_binary_regressor_node(const StandardRegressionTree& tree, std::uint64_t node,
                                           std::vector<OptimizedBinaryRegressorNode>& out);
std::uint64_t append_binary_classifier_node(const StandardClassificationTree& tree,
                                            std::uint64_t node,
                                            std::vector<OptimizedBinaryClassifierNode>& out);

// count / total per entry, or all 0.0 when the total is 0.
std::vector<double> normalized_probabilities_from_counts(const std::vector<std::uint64_t>& counts);

// The bins of one feature for all rows: 8-bit when every bin fits, else 16-bit.
struct CompactBinnedColumn {
  std::variant<std::vector<std::uint8_t>, std::vector<std::uint16_t>> bins;  // U8, U16

  std::uint64_t size() const;
  std::uint16_t at(std::uint64_t row) const;

  friend bool operator==(const CompactBinnedColumn&, const CompactBinnedColumn&) = default;
};

CompactBinnedColumn compact_binned_column(const std::vector<std::uint16_t>& bins);

// The column layout the batch kernels read: one compact column per feature, `n_rows` each.
struct ColumnMajorBinnedMatrix {
  std::vector<CompactBinnedColumn> columns;
  std::uint64_t n_rows = 0;

  // Entry `row` of column `feature`, widened to 16 bits; out of range is an invariant violation.
  std::uint16_t bin(std::uint64_t feature, std::uint64_t row) const;
};

}  // namespace arborvane::core
