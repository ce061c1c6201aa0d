#pragma once

// The per-bin histograms every sum-based learner keeps for a node: one flat array holding each
// binned feature's bins, and the subtraction that derives a child from its parent and sibling.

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

  friend bool operator==(const BinSums&, const BinSums&) = default;
};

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

// The histograms of every binned feature for the rows of one node.
class Histograms {
 public:
  explicit Histograms(const HistogramLayout& layout)
      : layout_(&layout), bins_(layout.total_bins()) {}

  const HistogramLayout& layout() const { return *layout_; }
  std::span<const BinSums> feature(std::size_t f) const {
    return std::span<const BinSums>(bins_).subspan(layout_->offset(f), layout_->bins(f));
  }
  std::span<BinSums> feature(std::size_t f) {
    return std::span<BinSums>(bins_).subspan(layout_->offset(f), layout_->bins(f));
  }
  BinSums* data() { return bins_.data(); }

  friend bool operator==(const Histograms& a, const Histograms& b) {
    return *a.layout_ == *b.layout_ && a.bins_ == b.bins_;
  }

 private:
  const HistogramLayout* layout_;
  std::vector<BinSums> bins_;
};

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

// Feature f's histogram alone, the same sums as `count_histograms`, into `out` (overwritten,
// one slot per bin).
void count_feature(const PackedBins& bins, std::uint64_t f, std::span<const RowIndex> rows,
                   std::span<const double> targets, std::span<BinSums> out);

// parent -= child, bin by bin: the histograms of the parent's other rows.
void subtract_histograms(Histograms& parent, const Histograms& child, platform::ThreadPool* pool);

// The bins of a feature histogram that hold at least one row, ascending.
std::vector<std::uint16_t> observed_bins(std::span<const BinSums> bins);

}  // namespace arborvane::core
