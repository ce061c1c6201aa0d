/*
 * Fills per-bin target sums for regression, one task per feature. Each task walks the node's rows
 * in order and adds every target, its square and a count into the bin its row falls in. U8 and U16
 * columns are read directly with prefetching, and bit and sparse layouts go through for_each_bin.
 */
#include "core/tree/regression_histogram.hpp"

#include <algorithm>

#include "core/tree/learner.hpp"
#include "core/tree/parallel_work.hpp"
#include "platform/check.hpp"

namespace arborvane::core {

void build_regression_feature_histogram(const data::BinnedColumnView& column,
                                        std::span<const RowIndex> rows,
                                        std::span<const double> targets,
                                        std::span<BinSums> out) {
  // Cleared first because add only accumulates.
  std::fill(out.begin(), out.end(), BinSums{});
  BinSums* bins = out.data();
  const double* y = targets.data();
  auto add = [bins, y](std::size_t i, std::uint16_t bin) {
    BinSums& b = bins[bin];
    b.first += y[i];
    b.second += y[i] * y[i];
    ++b.count;
  };
  // Below the root a node's rows are scattered over the column; fetching the bins a few rows
  // ahead hides most of that latency.
  constexpr std::size_t kAhead = 16;
  auto run = [&](const auto* stored) {
    const std::size_t n = rows.size();
    const RowIndex* r = rows.data();
    std::size_t i = 0;
    // Without a row map, stored is indexed by row; with one, map turns a row into its storage
    // position.
    if (column.rows == nullptr) {
      // Stops kAhead early so the prefetched index stays in range: with n = 20 this loop handles 0
      // to 3 and the tail handles 4 to 19.
      for (; i + kAhead < n; ++i) {
        __builtin_prefetch(stored + r[i + kAhead]);
        add(i, stored[r[i]]);
      }
      for (; i < n; ++i) add(i, stored[r[i]]);
    } else {
      const std::uint64_t* map = column.rows;
      for (; i + kAhead < n; ++i) {
        __builtin_prefetch(stored + map[r[i + kAhead]]);
        add(i, stored[map[r[i]]]);
      }
      for (; i < n; ++i) add(i, stored[map[r[i]]]);
    }
  };
  switch (column.layout) {
    case data::BinnedColumnView::Layout::U8:
      run(column.u8);
      return;
    case data::BinnedColumnView::Layout::U16:
      run(column.u16);
      return;
    case data::BinnedColumnView::Layout::Bits:
    case data::BinnedColumnView::Layout::Sparse:
      for_each_bin(column, rows, add);
      return;
  }
  // Reached only for a layout value outside the enumerators.
  internal_failure(invariant::kColumnLayout);
}

void build_regression_histograms(std::span<const data::BinnedColumnView> columns,
                                 std::span<const RowIndex> rows, std::span<const double> targets,
                                 Histograms& out, platform::ThreadPool* pool) {
  const HistogramLayout& layout = out.layout();
  AV_CHECK(columns.size() == layout.feature_count(), invariant::kHistogramShapes);
  AV_CHECK(rows.size() == targets.size(), "one target per row");
  // Each task writes only its own feature's slice and reads shared inputs, so features can run in
  // any order; 1000 rows by 40 features is 40000 ≥ 32768 cells and goes to the pool.
  platform::parallel_for(
      parallel_work::pool_for(pool, rows.size() * layout.feature_count(),
                              parallel_work::kMinimumColumnCells),
      layout.feature_count(),
      [&](std::size_t f) {
        build_regression_feature_histogram(columns[f], rows, targets, out.feature(f));
      });
}

}  // namespace arborvane::core
