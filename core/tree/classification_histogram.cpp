/*
 * Builds per-node class-count histograms over binned features and keeps, for each feature, an
 * ascending list of the bins that hold rows. Counting overwrites a feature: clear_feature zeroes
 * only the previously observed bins, which relies on every other bin already being zero. Each
 * counting path then records the new observed bins, either while counting when there are few rows
 * or by scanning all bins afterwards. Four byte-layout features that share one row map are counted
 * in a single pass over the rows. Subtracting a child's histogram from its parent's leaves the
 * counts of the parent's other rows, and the free functions spread disjoint features over a thread
 * pool.
 */
#include "core/tree/classification_histogram.hpp"

#include <algorithm>
#include <array>

#include "core/tree/learner.hpp"
#include "platform/check.hpp"

namespace arborvane::core::classification {

// Every array is sized once here and starts at zero, so every bin is unobserved and the first
// clear_feature has nothing to zero. Example: 3 features, 256 bins and 2 classes give 1536 counts,
// 768 observed slots and 3 sizes.
NodeHistograms::NodeHistograms(std::size_t feature_count, std::size_t bins_per_feature,
                               std::size_t class_count)
    : bins_per_feature_(bins_per_feature),
      class_count_(class_count),
      counts_(feature_count * bins_per_feature * class_count, 0),
      observed_(feature_count * bins_per_feature, 0),
      observed_sizes_(feature_count, 0) {}

// Sums one bin's per-class counts in 64 bits; refresh_observed treats a bin as observed exactly
// when this sum is nonzero.
std::uint64_t NodeHistograms::bin_total(std::size_t f, std::size_t bin) const {
  const BinCount* counts = bin_counts(f, bin);
  std::uint64_t total = 0;
  for (std::size_t k = 0; k < class_count_; ++k) total += counts[k];
  return total;
}

void NodeHistograms::clear_feature(std::size_t f) {
  // Only observed bins hold counts, so clearing them clears the feature: a small node does not
  // pay for every bin of the previous, perhaps larger, one.
  BinCount* block = counts_.data() + f * bins_per_feature_ * class_count_;
  for (const std::uint16_t bin : observed_bins(f)) {
    std::fill(block + bin * class_count_, block + (bin + 1) * class_count_, BinCount{0});
  }
  // An empty size makes observed_bins empty; the old bin numbers past it stay as scratch.
  observed_sizes_[f] = 0;
}

void NodeHistograms::count_feature(std::size_t f, const data::BinnedColumnView& column,
                                   std::span<const RowIndex> rows,
                                   std::span<const ClassIndex> classes) {
  AV_CHECK(rows.size() == classes.size(), "one class per counted row");
  // Clearing first turns the call into an overwrite and leaves every cell at zero, which the
  // few-rows path needs to spot a bin's first row.
  clear_feature(f);
  const std::size_t width = class_count_;
  BinCount* block = counts_.data() + f * bins_per_feature_ * width;
  const ClassIndex* cls = classes.data();
  // Example: with 256 bins, fewer than 64 rows takes this path; no more bins than rows can be
  // touched, so the list fits the feature's slot.
  if (few_rows(rows.size())) {
    // Note each bin as a row first reaches it instead of scanning every bin afterwards.
    std::uint16_t* observed = observed_.data() + f * bins_per_feature_;
    std::uint32_t size = 0;
    for_each_bin(column, rows, [&](std::size_t i, std::uint16_t bin) {
      BinCount* cell = block + bin * width;
      // An all-zero cell before this row's increment means no earlier row reached the bin, so each
      // bin is recorded once.
      if (std::all_of(cell, cell + width, [](BinCount count) { return count == 0; })) {
        observed[size++] = bin;
      }
      ++cell[cls[i]];
    });
    // Bins are recorded in first-touch order; sorting gives the same ascending order that
    // refresh_observed produces and operator== compares.
    std::sort(observed, observed + size);
    observed_sizes_[f] = size;
    return;
  }
  // Two classes are the common case; a constant stride lets the compiler fold the multiply.
  if (width == 2) {
    for_each_bin(column, rows,
                 [block, cls](std::size_t i, std::uint16_t bin) { ++block[bin * 2 + cls[i]]; });
  } else {
    for_each_bin(column, rows, [block, cls, width](std::size_t i, std::uint16_t bin) {
      ++block[bin * width + cls[i]];
    });
  }
  // With many rows, one scan over all bins rebuilds the ascending observed list.
  refresh_observed(f);
}

namespace {

// Features counted per pass, and the size of the feature groups the builders give each task.
constexpr std::size_t kGroupWidth = 4;

// Counts four byte columns in one pass over the rows: each row's position and class are read
// once for all four, and the four increments do not wait on each other.
template <std::size_t Classes, bool Mapped>
void count_byte_columns(const std::array<const std::uint8_t*, kGroupWidth>& bins,
                        const std::uint64_t* map, std::span<const RowIndex> rows,
                        const ClassIndex* cls, std::size_t class_count,
                        const std::array<BinCount*, kGroupWidth>& blocks) {
  // Classes is a compile-time class count, or 0 to use class_count at run time; both give the same
  // stride.
  const std::size_t stride = Classes != 0 ? Classes : class_count;
  const std::uint8_t* b0 = bins[0];
  const std::uint8_t* b1 = bins[1];
  const std::uint8_t* b2 = bins[2];
  const std::uint8_t* b3 = bins[3];
  BinCount* h0 = blocks[0];
  BinCount* h1 = blocks[1];
  BinCount* h2 = blocks[2];
  BinCount* h3 = blocks[3];
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::uint64_t at = rows[i];
    // With a row map, the row index is looked up through map before any of the four byte columns
    // is read.
    if constexpr (Mapped) at = map[at];
    const std::size_t k = cls[i];
    ++h0[b0[at] * stride + k];
    ++h1[b1[at] * stride + k];
    ++h2[b2[at] * stride + k];
    ++h3[b3[at] * stride + k];
  }
}

}  // namespace

void NodeHistograms::count_features(std::span<const std::uint64_t> features,
                                    std::span<const data::BinnedColumnView> columns,
                                    std::span<const RowIndex> rows,
                                    std::span<const ClassIndex> classes) {
  AV_CHECK(features.size() <= kGroupWidth, "at most one group of features per pass");
  const data::BinnedColumnView& front = columns[features.front()];
  // The one-pass path needs exactly four features, enough rows that scanning all bins afterwards
  // is the chosen path, and four byte columns sharing the front column's row map, because one
  // looked-up index serves all four.
  const bool byte_group =
      features.size() == kGroupWidth && !few_rows(rows.size()) &&
      std::all_of(features.begin(), features.end(), [&](std::uint64_t f) {
        return columns[f].layout == data::BinnedColumnView::Layout::U8 &&
               columns[f].rows == front.rows;
      });
  if (!byte_group) {
    // Any other group counts each feature on its own, and each call picks the few-rows or
    // many-rows path.
    for (const std::uint64_t f : features) count_feature(f, columns[f], rows, classes);
    return;
  }
  AV_CHECK(rows.size() == classes.size(), "one class per counted row");
  const std::size_t cells = bins_per_feature_ * class_count_;
  std::array<const std::uint8_t*, kGroupWidth> bins{};
  std::array<BinCount*, kGroupWidth> blocks{};
  for (std::size_t j = 0; j < kGroupWidth; ++j) {
    // Each block is cleared before the pass, so the pass adds onto zero counts.
    clear_feature(features[j]);
    bins[j] = columns[features[j]].u8;
    blocks[j] = counts_.data() + features[j] * cells;
  }
  const std::uint64_t* map = front.rows;
  const ClassIndex* cls = classes.data();
  // Four instantiations: a fixed stride of two classes or a run-time stride, each with or without
  // the row map.
  if (class_count_ == 2) {
    if (map == nullptr) {
      count_byte_columns<2, false>(bins, map, rows, cls, class_count_, blocks);
    } else {
      count_byte_columns<2, true>(bins, map, rows, cls, class_count_, blocks);
    }
  } else if (map == nullptr) {
    count_byte_columns<0, false>(bins, map, rows, cls, class_count_, blocks);
  } else {
    count_byte_columns<0, true>(bins, map, rows, cls, class_count_, blocks);
  }
  // Observed bins are rebuilt by scanning, which suits this path because few_rows was ruled out
  // above.
  for (const std::uint64_t f : features) refresh_observed(f);
}

void NodeHistograms::subtract_feature(std::size_t f, const NodeHistograms& part) {
  AV_CHECK(part.bins_per_feature_ == bins_per_feature_ && part.class_count_ == class_count_ &&
               part.feature_count() == feature_count(),
           invariant::kHistogramShapes);
  const std::size_t cells = bins_per_feature_ * class_count_;
  BinCount* mine = counts_.data() + f * cells;
  const BinCount* theirs = part.counts_.data() + f * cells;
  // Every cell is subtracted, and the observed list is then rebuilt from the results, so bins that
  // fall to zero leave it. Example: parent {5, 3} minus part {5, 0} leaves {0, 3} and the bin
  // stays observed; minus {5, 3}, it drops out.
  for (std::size_t i = 0; i < cells; ++i) mine[i] -= theirs[i];
  refresh_observed(f);
}

bool operator==(const NodeHistograms& a, const NodeHistograms& b) {
  // counts_ and observed_sizes_ compare whole; observed_ is compared only up to each feature's
  // size, because slots beyond it may hold stale bins.
  if (a.bins_per_feature_ != b.bins_per_feature_ || a.class_count_ != b.class_count_ ||
      a.counts_ != b.counts_ || a.observed_sizes_ != b.observed_sizes_) {
    return false;
  }
  for (std::size_t f = 0; f < a.feature_count(); ++f) {
    const auto mine = a.observed_bins(f);
    const auto theirs = b.observed_bins(f);
    if (!std::equal(mine.begin(), mine.end(), theirs.begin(), theirs.end())) return false;
  }
  return true;
}

void NodeHistograms::refresh_observed(std::size_t f) {
  std::uint16_t* out = observed_.data() + f * bins_per_feature_;
  std::uint32_t size = 0;
  for (std::size_t bin = 0; bin < bins_per_feature_; ++bin) {
    // The ascending scan keeps the list sorted. When bins_per_feature comes from
    // histogram_bins_per_feature, its cap of 65536 keeps every bin number within 16 bits.
    if (bin_total(f, bin) != 0) out[size++] = static_cast<std::uint16_t>(bin);
  }
  observed_sizes_[f] = size;
}

std::size_t histogram_bins_per_feature(const data::TableAccess& table) {
  // Bin numbers are 16-bit, so a larger cap (a fixed bin count above that) cannot be reached.
  constexpr std::uint64_t kBinLimit = std::uint64_t{1} << 16;
  const std::uint64_t cap = std::min(table.numeric_bin_cap(), kBinLimit);
  // Example: a cap of 256 gives 256, a cap of 1 gives 2, and a cap of 100000 gives 65536.
  return std::max<std::size_t>(static_cast<std::size_t>(cap), 2);
}

void build_classification_node_histograms(std::span<const data::BinnedColumnView> columns,
                                          std::span<const RowIndex> rows,
                                          std::span<const ClassIndex> classes,
                                          NodeHistograms& out, platform::ThreadPool* pool) {
  AV_CHECK(columns.size() == out.feature_count(), "one resolved column per histogram feature");
  // Each task owns a group of consecutive features.
  const std::size_t groups = (columns.size() + kGroupWidth - 1) / kGroupWidth;
  // Groups cover disjoint features, so tasks write separate parts of out and the counts do not
  // depend on how the pool schedules them.
  platform::parallel_for(pool, groups, [&](std::size_t g) {
    std::array<std::uint64_t, kGroupWidth> group{};
    const std::size_t width = std::min(kGroupWidth, columns.size() - g * kGroupWidth);
    for (std::size_t j = 0; j < width; ++j) group[j] = g * kGroupWidth + j;
    out.count_features(std::span<const std::uint64_t>(group.data(), width), columns, rows,
                       classes);
  });
}

void build_classification_node_histograms(std::span<const std::uint64_t> features,
                                          std::span<const data::BinnedColumnView> columns,
                                          std::span<const RowIndex> rows,
                                          std::span<const ClassIndex> classes,
                                          NodeHistograms& out, platform::ThreadPool* pool) {
  AV_CHECK(columns.size() == out.feature_count(), "one resolved column per histogram feature");
  // Each task owns a group of listed features; each feature belongs to one group.
  const std::size_t groups = (features.size() + kGroupWidth - 1) / kGroupWidth;
  platform::parallel_for(pool, groups, [&](std::size_t g) {
    // Example: 6 listed features give groups at offsets 0 and 4, of four and two features.
    const std::size_t first = g * kGroupWidth;
    out.count_features(features.subspan(first, std::min(kGroupWidth, features.size() - first)),
                       columns, rows, classes);
  });
}

void subtract_classification_histograms(NodeHistograms& parent, const NodeHistograms& part,
                                        platform::ThreadPool* pool) {
  AV_CHECK(part.feature_count() == parent.feature_count(), invariant::kHistogramShapes);
  // One task per feature; each reads part and writes only its own feature of parent.
  platform::parallel_for(pool, parent.feature_count(),
                         [&](std::size_t f) { parent.subtract_feature(f, part); });
}

}  // namespace arborvane::core::classification
