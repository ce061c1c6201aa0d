#pragma once

// The per-bin histograms every learner keeps for a node: one flat array holding each binned
// feature's bins, and the subtraction that derives a child from its parent and sibling. A bin is
// one cell of sums (sum learners) or one count per class (classification).

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/tree/features.hpp"
#include "core/tree/sampling.hpp"
#include "core/tree/second_order_bins.hpp"
#include "platform/parallel.hpp"

namespace arborvane::core {

// The rows of one node that fall into one bin (false/true for a binary feature): two sums the
// learner chooses per row (gradient and hessian, or target and squared target) and the count.
// Bins start at +0.0 and add rows in node order.
struct BinSums {
  double first = 0.0;
  double second = 0.0;
  std::uint64_t count = 0;

  BinSums& operator-=(const BinSums& part) {
    first -= part.first;
    second -= part.second;
    count -= part.count;
    return *this;
  }
  friend bool operator==(const BinSums&, const BinSums&) = default;
};

// One class's rows in one bin. A node's rows fit 32 bits (row buffers do), so its counts do.
using ClassCount = std::uint32_t;
// A row's class: its position in the class vocabulary.
using ClassIndex = std::uint32_t;

// A row's first and second derivative, kept side by side in node order.
struct GradientPair {
  double gradient = 0.0;
  double hessian = 0.0;
};

// Where each feature's bins live in the flat array: `slots` of them per feature.
class HistogramLayout {
 public:
  explicit HistogramLayout(std::span<const FeatureInfo> features);

  std::size_t feature_count() const { return offsets_.size() - 1; }
  std::size_t total_bins() const { return offsets_.back(); }
  std::size_t offset(std::size_t feature) const { return offsets_[feature]; }
  std::size_t bins(std::size_t feature) const { return offsets_[feature + 1] - offsets_[feature]; }

  friend bool operator==(const HistogramLayout&, const HistogramLayout&) = default;

 private:
  std::vector<std::size_t> offsets_{0};
};

// The histograms of every binned feature for the rows of one node: `width` cells per bin (one
// per class for class counts, else one).
template <class Cell>
class HistogramSet {
 public:
  using value_type = Cell;

  explicit HistogramSet(const HistogramLayout& layout, std::size_t width = 1)
      : layout_(&layout), width_(width), cells_(layout.total_bins() * width) {}

  const HistogramLayout& layout() const { return *layout_; }
  std::size_t width() const { return width_; }
  std::span<const Cell> feature(std::size_t f) const {
    return std::span<const Cell>(cells_).subspan(layout_->offset(f) * width_,
                                                 layout_->bins(f) * width_);
  }
  std::span<Cell> feature(std::size_t f) {
    return std::span<Cell>(cells_).subspan(layout_->offset(f) * width_, layout_->bins(f) * width_);
  }
  Cell* data() { return cells_.data(); }

  friend bool operator==(const HistogramSet& a, const HistogramSet& b) {
    return *a.layout_ == *b.layout_ && a.width_ == b.width_ && a.cells_ == b.cells_;
  }

 private:
  const HistogramLayout* layout_;
  std::size_t width_;
  std::vector<Cell> cells_;
};

using Histograms = HistogramSet<BinSums>;
// Bin b of a feature holds the counts of classes 0 .. width - 1 at [b * width, (b + 1) * width).
using ClassHistograms = HistogramSet<ClassCount>;

// Counts `rows` into the histograms of `features`, overwriting them; other features'
// histograms are left alone. Row i adds `pairs[i]` (gradient, hessian), or `targets[i]` and its
// square. Every feature is summed in row order by a single task, so the sums never depend on
// the pool.
void count_histograms(const PackedBins& bins, std::span<const std::uint64_t> features,
                      std::span<const RowIndex> rows, std::span<const GradientPair> pairs,
                      Histograms& out, platform::ThreadPool* pool);
void count_histograms(const PackedBins& bins, std::span<const std::uint64_t> features,
                      std::span<const RowIndex> rows, std::span<const double> targets,
                      Histograms& out, platform::ThreadPool* pool);
// Row i adds one to its class `classes[i]`. Counts are integers, so any split of the work gives
// the same histograms.
void count_histograms(const PackedBins& bins, std::span<const std::uint64_t> features,
                      std::span<const RowIndex> rows, std::span<const ClassIndex> classes,
                      ClassHistograms& out, platform::ThreadPool* pool);

// Feature f's histogram alone, the same sums as `count_histograms`, into `out` (overwritten,
// one slot per bin).
void count_feature(const PackedBins& bins, std::uint64_t f, std::span<const RowIndex> rows,
                   std::span<const double> targets, std::span<BinSums> out);

// parent -= child, bin by bin: the histograms of the parent's other rows.
void subtract_histograms(Histograms& parent, const Histograms& child, platform::ThreadPool* pool);
void subtract_histograms(ClassHistograms& parent, const ClassHistograms& child,
                         platform::ThreadPool* pool);

// The bins of a feature histogram that hold at least one row, ascending (class counts: `width`
// per bin).
std::vector<std::uint16_t> observed_bins(std::span<const BinSums> bins);
std::vector<std::uint16_t> observed_bins(std::span<const ClassCount> counts, std::size_t width);

// The rows of one bin of class counts.
inline std::uint64_t bin_total(const ClassCount* counts, std::size_t width) {
  std::uint64_t total = 0;
  for (std::size_t k = 0; k < width; ++k) total += counts[k];
  return total;
}

}  // namespace arborvane::core
