#pragma once

// The fast form of a lowered runtime, built once when a model is optimized (it is not part of
// the lowered record and is not stored). Every tree becomes a run of compact nodes in one
// array: the fall-through child is the next node, and a leaf jumps to itself, so a walk is a
// fixed number of branch-free steps and many walks (rows of a block, or trees for one row)
// advance side by side. Nodes exist twice: with 16-bit bin thresholds for binned input, and
// with raw-value thresholds for raw input, so raw matrices are never binned. A raw threshold is
// used only where it provably sends every value (NaN, infinities and -0.0 included) the way its
// bin would go; other features are binned as the rows are read. Results equal the reference
// walks bit for bit.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "core/runtime/inference_executor.hpp"
#include "core/runtime/lowered_runtime.hpp"
#include "data/binning.hpp"

namespace arborvane::core {

// A dense matrix of raw feature values, read in place: a NumPy array's memory or a list of
// column vectors. Column c starts at `columns[c]` when `columns` is set, else at
// `data + c * column_stride`; row r of a column is `r * row_stride` bytes further.
struct RawMatrix {
  enum class Element : std::uint8_t { Float64, Int64, Int32, Bool };

  const char* data = nullptr;
  const char* const* columns = nullptr;
  std::uint64_t n_rows = 0;
  std::uint64_t n_columns = 0;
  std::ptrdiff_t row_stride = sizeof(double);
  std::ptrdiff_t column_stride = 0;
  Element element = Element::Float64;

  // The value as the array readers convert it (bools to 0.0 / 1.0, integers to double).
  double value(std::uint64_t row, std::uint64_t column) const;
};

class FlatForest {
 public:
  // The fast form of `runtime`, or nothing for what it does not cover (multiway trees and
  // runtimes that are not well formed, which the reference walks answer).
  static std::optional<FlatForest> build(
      const OptimizedRuntime& runtime, const std::vector<data::FeaturePreprocessing>& preprocessing);

  bool is_classifier() const;
  // Entries per probability row.
  std::uint64_t n_classes() const { return width_; }

  // Point values (class labels for classifiers) into `out`, one per row. A single row uses the
  // row path's order of boosted sums, more rows the matrix path's.
  void predict_raw(const RawMatrix& matrix, std::span<double> out,
                   const InferenceExecutor& executor) const;
  void predict_binned(const ColumnMajorBinnedMatrix& matrix, std::span<double> out,
                      const InferenceExecutor& executor) const;
  // Probability rows, row-major, n_classes() per row. Classifiers only.
  void predict_proba_raw(const RawMatrix& matrix, std::span<double> out,
                         const InferenceExecutor& executor) const;
  void predict_proba_binned(const ColumnMajorBinnedMatrix& matrix, std::span<double> out,
                            const InferenceExecutor& executor) const;

  // A node as walks read it. The left child (bin <= threshold) is the next node, the right
  // child is `jump` (a byte offset into the node array); a leaf sends every row right, to
  // itself. Raw thresholds compare as !(value <= threshold), bins as bin > threshold.
  template <class V>
  struct Node {
    std::conditional_t<std::is_same_v<V, double>, double, std::int32_t> threshold;
    std::uint32_t feature;
    std::uint32_t jump;
  };
  struct Tree {
    std::uint32_t root = 0;    // node index
    std::uint32_t height = 0;  // steps from the root to the deepest leaf
    std::uint32_t width = 0;   // classifier trees: entries per leaf probability list
    double weight = 1.0;       // boosted trees
    // Oblivious trees also keep their levels, so a block of rows computes leaf indices level
    // by level (comparisons over contiguous values) instead of walking nodes.
    bool oblivious = false;
    std::uint32_t first_level = 0;  // into levels_
    std::uint32_t first_leaf = 0;   // into oblivious_leaves_: leaf index -> node index
  };
  struct Level {
    std::uint32_t column = 0;  // feature * rows per block
    std::int32_t bin_threshold = 0;
    double raw_threshold = 0.0;
    std::uint64_t raw_keep = 1;  // 0: no raw value goes right on this level
  };
  enum class Kind : std::uint8_t { Value, ForestValue, BoostedValue, Proba, ForestProba, BoostedProba };

 private:
  enum class Target : std::uint8_t { Values, Probabilities };
  struct Scratch;
  class Builder;

  template <class Source>
  void run(const Source& source, std::uint64_t n_rows, Target target, std::span<double> out,
           const InferenceExecutor& executor) const;
  template <class V>
  void evaluate_block(const V* rows, std::size_t count, bool row_path, Target target, double* out,
                      Scratch& scratch) const;
  template <class V>
  const std::vector<Node<V>>& nodes() const;
  static void oblivious_raw_indices(const double* rows, const Level* levels,
                                    std::uint32_t n_levels, std::uint64_t* index);

  Kind kind_ = Kind::Value;
  std::vector<Tree> trees_;
  std::vector<Node<double>> raw_nodes_;
  std::vector<Node<std::uint16_t>> bin_nodes_;
  std::vector<Level> levels_;
  std::vector<std::uint32_t> oblivious_leaves_;
  std::vector<double> leaf_values_;           // per node: regressor leaf value
  std::vector<std::uint32_t> leaf_offsets_;   // per node: classifier leaf's first probability
  std::vector<double> probabilities_;
  std::vector<double> class_labels_;
  std::vector<bool> binned_features_;  // per feature: no provable raw threshold, binned on reading
  std::vector<data::FeaturePreprocessing> preprocessing_;  // for features binned on reading
  double base_score_ = 0.0;
  std::uint64_t n_features_ = 0;
  std::uint32_t width_ = 0;
  bool uniform_width_ = false;  // no classifier tree has fewer entries than the first
};

}  // namespace arborvane::core
