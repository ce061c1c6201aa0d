/*
 * Fills one node's histograms from packed bin records. Each count splits the requested features
 * into contiguous blocks, at most one per worker. Each block walks the node's rows once, in row
 * order, and adds the row's contribution (a gradient pair, a target and its square, or a one for
 * its class) to that feature's bin. Because of this the floating sums never depend on how work is
 * spread. Subtraction derives the sibling of a counted child from the parent, and observed_bins
 * lists the non-empty bins of one feature histogram.
 */
#include "core/tree/histogram.hpp"

#include <algorithm>

#include "core/tree/parallel_work.hpp"
#include "platform/check.hpp"

namespace arborvane::core {

namespace {

// How many rows ahead a count fetches records: a row's updates are too many for the processor
// to reach the next rows' records on its own.
constexpr std::size_t kRecordsAhead = 6;
// Records of a matrix this small stay in the core's cache, so fetching them ahead only costs.
constexpr std::size_t kCachedMatrixBytes = std::size_t{1} << 20;

// One task's share: every row once, each of the block's features updated from the row's
// record. Features of one row go to different histograms, so their updates overlap. With
// `Contiguous` the block is the features first, first + 1, ... and needs no feature list.
// `sums.row(i)` is what row i adds, read once for all features; `sums.add` adds it to a bin.
template <bool Contiguous, bool Prefetch, class Bin, class Sums, class Cell>
void count_block(const Bin* packed, std::size_t stride, std::span<const std::uint64_t> features,
                 std::span<const std::size_t> offsets, std::span<const RowIndex> rows,
                 const Sums& sums, Cell* histograms) {
  const std::size_t width = features.size();
  // An empty block returns before minmax_element, whose end iterators could not be dereferenced.
  if (width == 0) return;
  const std::uint64_t* feature = features.data();
  const std::size_t* offset = offsets.data();
  // The part of a record this block reads.
  const auto [lowest, highest] = std::minmax_element(features.begin(), features.end());
  const std::size_t first = *lowest;
  // Prefetching covers only the bytes from the block's lowest to its highest feature. For example,
  // features 3 and 9 with one-byte bins span (9 - 3 + 1) * 1 = 7 bytes, which is a single line.
  const std::size_t span_bytes = (*highest - first + 1) * sizeof(Bin);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Issues one prefetch per 64-byte line for the record kRecordsAhead rows later. The bound
    // keeps it from indexing past the node's last row.
    if (Prefetch && i + kRecordsAhead < rows.size()) {
      const char* ahead = reinterpret_cast<const char*>(
          packed + std::size_t{rows[i + kRecordsAhead]} * stride + first);
      for (std::size_t line = 0; line < span_bytes; line += 64) __builtin_prefetch(ahead + line);
    }
    const Bin* record = packed + std::size_t{rows[i]} * stride;
    // The row's contribution is computed once and reused for every feature of the block.
    const auto added = sums.row(i);
    for (std::size_t j = 0; j < width; ++j) {
      // A contiguous block indexes the record directly from `first` and never reads the feature
      // list.
      const std::size_t bin = Contiguous ? record[first + j] : record[feature[j]];
      sums.add(histograms, offset[j] + bin, added);
    }
  }
}

// True when the features run one after another from the first, such as 4, 5, 6. A list of zero or
// one feature also counts as contiguous.
bool contiguous(std::span<const std::uint64_t> features) {
  for (std::size_t j = 1; j < features.size(); ++j) {
    if (features[j] != features[0] + j) return false;
  }
  return true;
}

struct TwoSums {
  double first;
  double second;
};
inline void add_sums(BinSums* histograms, std::size_t bin, const TwoSums& added) {
  BinSums& slot = histograms[bin];
  slot.first += added.first;
  slot.second += added.second;
  // Every row adds one to count, so a bin's emptiness can be read from count alone.
  ++slot.count;
}

// What row i of a node adds: its gradient pair, or its target and the target's square, or one
// to its class's count. A bin's class counts are `Width` cells (0: `width` at run time; two
// classes, the common case, get a constant stride).
struct PairSums {
  const GradientPair* pairs;
  TwoSums row(std::size_t i) const { return {pairs[i].gradient, pairs[i].hessian}; }
  static void add(BinSums* histograms, std::size_t bin, const TwoSums& added) {
    add_sums(histograms, bin, added);
  }
};
struct TargetAndSquare {
  const double* targets;
  TwoSums row(std::size_t i) const { return {targets[i], targets[i] * targets[i]}; }
  static void add(BinSums* histograms, std::size_t bin, const TwoSums& added) {
    add_sums(histograms, bin, added);
  }
};
template <std::size_t Width>
struct ClassOnes {
  const ClassIndex* classes;
  std::size_t width;
  std::size_t row(std::size_t i) const { return classes[i]; }
  void add(ClassCount* histograms, std::size_t bin, std::size_t k) const {
    // Cells are bin-major. With two classes, class 1 of bin 3 lands at 3 * 2 + 1 = 7. A Width of 0
    // takes the stride from the run-time width instead.
    ++histograms[bin * (Width != 0 ? Width : width) + k];
  }
};

template <class Sums, class Cell>
void count_rows(const PackedBins& bins, std::span<const std::uint64_t> features,
                std::span<const RowIndex> rows, const Sums& sums, HistogramSet<Cell>& out,
                platform::ThreadPool* pool) {
  const HistogramLayout& layout = out.layout();
  AV_CHECK(bins.feature_count() == layout.feature_count(), invariant::kHistogramShapes);
  // Offsets are looked up once here rather than per row. Only the requested features' histograms
  // are zeroed; the rest of `out` keeps its contents.
  std::vector<std::size_t> offsets(features.size());
  for (std::size_t j = 0; j < features.size(); ++j) {
    AV_CHECK(features[j] < layout.feature_count(), "feature index within the histograms");
    offsets[j] = layout.offset(features[j]);
    const std::span<Cell> histogram = out.feature(features[j]);
    std::fill(histogram.begin(), histogram.end(), Cell{});
  }
  // One block of features per worker: each walks the rows once.
  platform::ThreadPool* workers = parallel_work::pool_for(pool, rows.size() * features.size());
  // The worker count caps the blocks, and fewer features than workers gives one feature per block.
  // With no pool there is a single block.
  const std::size_t blocks =
      std::max<std::size_t>(1, std::min(features.size(), workers ? workers->thread_count() : 1));
  platform::parallel_for(workers, blocks, [&](std::size_t b) {
    // Integer division spreads the features evenly: 10 features over 4 blocks give [0,2), [2,5),
    // [5,7) and [7,10).
    const std::size_t begin = b * features.size() / blocks;
    const std::size_t end = (b + 1) * features.size() / blocks;
    const std::span<const std::uint64_t> block = features.subspan(begin, end - begin);
    const std::span<const std::size_t> block_offsets =
        std::span<const std::size_t>(offsets).subspan(begin, end - begin);
    bins.visit([&](const auto* packed) {
      const std::size_t stride = bins.feature_count();
      // Prefetching is only used when the whole packed matrix is larger than kCachedMatrixBytes.
      // The four branches each select a template instance, so the per-row loop makes no run-time
      // choice.
      const bool far = bins.row_count() * stride * sizeof(*packed) > kCachedMatrixBytes;
      const bool together = contiguous(block);
      if (together && far) {
        count_block<true, true>(packed, stride, block, block_offsets, rows, sums, out.data());
      } else if (together) {
        count_block<true, false>(packed, stride, block, block_offsets, rows, sums, out.data());
      } else if (far) {
        count_block<false, true>(packed, stride, block, block_offsets, rows, sums, out.data());
      } else {
        count_block<false, false>(packed, stride, block, block_offsets, rows, sums, out.data());
      }
    });
  });
}

}  // namespace

HistogramLayout::HistogramLayout(std::span<const FeatureInfo> features) {
  offsets_.reserve(features.size() + 1);
  // offsets_ starts with a single 0, so each push appends a running total. Slots 2, 16, 2 give
  // offsets 0, 2, 18, 20, and total_bins is 20.
  for (const FeatureInfo& feature : features) offsets_.push_back(offsets_.back() + feature.slots);
}

void count_histograms(const PackedBins& bins, std::span<const std::uint64_t> features,
                      std::span<const RowIndex> rows, std::span<const GradientPair> pairs,
                      Histograms& out, platform::ThreadPool* pool) {
  // pairs line up with rows by position, not by row index: pairs[i] belongs to rows[i].
  AV_CHECK(rows.size() == pairs.size(), "one gradient pair per row");
  count_rows(bins, features, rows, PairSums{pairs.data()}, out, pool);
}

void count_histograms(const PackedBins& bins, std::span<const std::uint64_t> features,
                      std::span<const RowIndex> rows, std::span<const double> targets,
                      Histograms& out, platform::ThreadPool* pool) {
  AV_CHECK(rows.size() == targets.size(), "one target per row");
  count_rows(bins, features, rows, TargetAndSquare{targets.data()}, out, pool);
}

void count_histograms(const PackedBins& bins, std::span<const std::uint64_t> features,
                      std::span<const RowIndex> rows, std::span<const ClassIndex> classes,
                      ClassHistograms& out, platform::ThreadPool* pool) {
  AV_CHECK(rows.size() == classes.size(), "one class per counted row");
  // Two classes use the fixed-stride instance; any other class count reads its stride at run time.
  if (out.width() == 2) {
    count_rows(bins, features, rows, ClassOnes<2>{classes.data(), 2}, out, pool);
  } else {
    count_rows(bins, features, rows, ClassOnes<0>{classes.data(), out.width()}, out, pool);
  }
}

// A serial, single-feature version of the target count that runs without a pool.
void count_feature(const PackedBins& bins, std::uint64_t f, std::span<const RowIndex> rows,
                   std::span<const double> targets, std::span<BinSums> out) {
  AV_CHECK(rows.size() == targets.size(), "one target per row");
  AV_CHECK(f < bins.feature_count(), "feature index within the histograms");
  std::fill(out.begin(), out.end(), BinSums{});
  const std::size_t stride = bins.feature_count();
  bins.visit([&](const auto* packed) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // `out` is indexed directly by bin value, so it needs a slot for every bin the rows hold.
      BinSums& slot = out[packed[std::size_t{rows[i]} * stride + f]];
      slot.first += targets[i];
      slot.second += targets[i] * targets[i];
      ++slot.count;
    }
  });
}

namespace {

template <class Cell>
void subtract_cells(HistogramSet<Cell>& parent, const HistogramSet<Cell>& child,
                    platform::ThreadPool* pool) {
  // The layouts may be the same object or merely equal in value. Widths must match so that cells
  // line up.
  AV_CHECK((&parent.layout() == &child.layout() || parent.layout() == child.layout()) &&
               parent.width() == child.width(),
           invariant::kHistogramShapes);
  const HistogramLayout& layout = parent.layout();
  // Each feature is one task, and tasks touch disjoint slices of the parent.
  platform::parallel_for(parallel_work::pool_for(pool, layout.total_bins() * parent.width()),
                         layout.feature_count(), [&](std::size_t f) {
                           const std::span<Cell> p = parent.feature(f);
                           const std::span<const Cell> c = child.feature(f);
                           for (std::size_t b = 0; b < p.size(); ++b) p[b] -= c[b];
                         });
}

}  // namespace

void subtract_histograms(Histograms& parent, const Histograms& child, platform::ThreadPool* pool) {
  subtract_cells(parent, child, pool);
}

void subtract_histograms(ClassHistograms& parent, const ClassHistograms& child,
                         platform::ThreadPool* pool) {
  subtract_cells(parent, child, pool);
}

std::vector<std::uint16_t> observed_bins(std::span<const BinSums> bins) {
  std::vector<std::uint16_t> observed;
  for (std::size_t b = 0; b < bins.size(); ++b) {
    // Bins are visited in order, so the result is ascending; indices are narrowed to 16 bits.
    if (bins[b].count != 0) observed.push_back(static_cast<std::uint16_t>(b));
  }
  return observed;
}

std::vector<std::uint16_t> observed_bins(std::span<const ClassCount> counts, std::size_t width) {
  const std::size_t bins = counts.size() / width;
  std::vector<std::uint16_t> observed(bins);
  std::size_t size = 0;
  // Compacts without branching. Each bin is written at position `size`, but `size` only advances
  // when the bin holds rows, so the next bin overwrites an empty one. Counts [0,0], [1,0], [0,2]
  // leave {1, 2} after the resize.
  const auto note = [&](std::size_t b, bool holds_rows) {
    observed[size] = static_cast<std::uint16_t>(b);
    size += holds_rows ? 1 : 0;
  };
  if (width == 2) {
    // The OR of two counts is non-zero exactly when their sum is.
    for (std::size_t b = 0; b < bins; ++b) note(b, (counts[2 * b] | counts[2 * b + 1]) != 0);
  } else {
    for (std::size_t b = 0; b < bins; ++b) note(b, bin_total(counts.data() + b * width, width) != 0);
  }
  // Drops the slots past the last bin that held rows.
  observed.resize(size);
  return observed;
}

}  // namespace arborvane::core
