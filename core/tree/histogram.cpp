#include "core/tree/histogram.hpp"

#include <algorithm>

#include "core/tree/parallel_work.hpp"
#include "platform/check.hpp"

namespace arborvane::core {

namespace {

// How many rows ahead a count fetches records: a row's updates are too many for the processor
// to reach the next rows' records on its own.
constexpr std::size_t kRecordsAhead = 6;

// One task's share: every row once, each of the block's features updated from the row's
// record. Features of one row go to different histograms, so their updates overlap. With
// `Contiguous` the block is the features first, first + 1, ... and needs no feature list.
template <bool Contiguous, class Bin, class Sums>
void count_block(const Bin* packed, std::size_t stride, std::span<const std::uint64_t> features,
                 std::span<const std::size_t> offsets, std::span<const RowIndex> rows,
                 const Sums& sums, BinSums* histograms) {
  const std::size_t width = features.size();
  if (width == 0) return;
  const std::uint64_t* feature = features.data();
  const std::size_t* offset = offsets.data();
  // The part of a record this block reads.
  const auto [lowest, highest] = std::minmax_element(features.begin(), features.end());
  const std::size_t first = *lowest;
  const std::size_t span_bytes = (*highest - first + 1) * sizeof(Bin);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i + kRecordsAhead < rows.size()) {
      const char* ahead = reinterpret_cast<const char*>(
          packed + std::size_t{rows[i + kRecordsAhead]} * stride + first);
      for (std::size_t line = 0; line < span_bytes; line += 64) __builtin_prefetch(ahead + line);
    }
    const Bin* record = packed + std::size_t{rows[i]} * stride;
    const double first_sum = sums.first(i);
    const double second_sum = sums.second(i);
    for (std::size_t j = 0; j < width; ++j) {
      const std::size_t bin = Contiguous ? record[first + j] : record[feature[j]];
      BinSums& slot = histograms[offset[j] + bin];
      slot.first += first_sum;
      slot.second += second_sum;
      ++slot.count;
    }
  }
}

bool contiguous(std::span<const std::uint64_t> features) {
  for (std::size_t j = 1; j < features.size(); ++j) {
    if (features[j] != features[0] + j) return false;
  }
  return true;
}

// What row i of a node adds: its gradient pair, or its target and the target's square.
struct PairSums {
  const GradientPair* pairs;
  double first(std::size_t i) const { return pairs[i].gradient; }
  double second(std::size_t i) const { return pairs[i].hessian; }
};
struct TargetAndSquare {
  const double* targets;
  double first(std::size_t i) const { return targets[i]; }
  double second(std::size_t i) const { return targets[i] * targets[i]; }
};

template <class Sums>
void count_rows(const PackedBins& bins, std::span<const std::uint64_t> features,
                std::span<const RowIndex> rows, const Sums& sums, Histograms& out,
                platform::ThreadPool* pool) {
  const HistogramLayout& layout = out.layout();
  AV_CHECK(bins.feature_count() == layout.feature_count(), invariant::kHistogramShapes);
  std::vector<std::size_t> offsets(features.size());
  for (std::size_t j = 0; j < features.size(); ++j) {
    AV_CHECK(features[j] < layout.feature_count(), "feature index within the histograms");
    offsets[j] = layout.offset(features[j]);
    const std::span<BinSums> histogram = out.feature(features[j]);
    std::fill(histogram.begin(), histogram.end(), BinSums{});
  }
  // One block of features per worker: each walks the rows once.
  platform::ThreadPool* workers = parallel_work::pool_for(pool, rows.size() * features.size());
  const std::size_t blocks =
      std::max<std::size_t>(1, std::min(features.size(), workers ? workers->thread_count() : 1));
  platform::parallel_for(workers, blocks, [&](std::size_t b) {
    const std::size_t begin = b * features.size() / blocks;
    const std::size_t end = (b + 1) * features.size() / blocks;
    const std::span<const std::uint64_t> block = features.subspan(begin, end - begin);
    const std::span<const std::size_t> block_offsets =
        std::span<const std::size_t>(offsets).subspan(begin, end - begin);
    bins.visit([&](const auto* packed) {
      if (contiguous(block)) {
        count_block<true>(packed, bins.feature_count(), block, block_offsets, rows, sums,
                          out.data());
      } else {
        count_block<false>(packed, bins.feature_count(), block, block_offsets, rows, sums,
                           out.data());
      }
    });
  });
}

}  // namespace

HistogramLayout::HistogramLayout(std::span<const FeatureInfo> features) {
  offsets_.reserve(features.size() + 1);
  for (const FeatureInfo& feature : features) offsets_.push_back(offsets_.back() + feature.slots);
}

void count_histograms(const PackedBins& bins, std::span<const std::uint64_t> features,
                      std::span<const RowIndex> rows, std::span<const GradientPair> pairs,
                      Histograms& out, platform::ThreadPool* pool) {
  AV_CHECK(rows.size() == pairs.size(), "one gradient pair per row");
  count_rows(bins, features, rows, PairSums{pairs.data()}, out, pool);
}

void count_histograms(const PackedBins& bins, std::span<const std::uint64_t> features,
                      std::span<const RowIndex> rows, std::span<const double> targets,
                      Histograms& out, platform::ThreadPool* pool) {
  AV_CHECK(rows.size() == targets.size(), "one target per row");
  count_rows(bins, features, rows, TargetAndSquare{targets.data()}, out, pool);
}

void count_feature(const PackedBins& bins, std::uint64_t f, std::span<const RowIndex> rows,
                   std::span<const double> targets, std::span<BinSums> out) {
  AV_CHECK(rows.size() == targets.size(), "one target per row");
  AV_CHECK(f < bins.feature_count(), "feature index within the histograms");
  std::fill(out.begin(), out.end(), BinSums{});
  const std::size_t stride = bins.feature_count();
  bins.visit([&](const auto* packed) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      BinSums& slot = out[packed[std::size_t{rows[i]} * stride + f]];
      slot.first += targets[i];
      slot.second += targets[i] * targets[i];
      ++slot.count;
    }
  });
}

void subtract_histograms(Histograms& parent, const Histograms& child, platform::ThreadPool* pool) {
  AV_CHECK(&parent.layout() == &child.layout() || parent.layout() == child.layout(),
           invariant::kHistogramShapes);
  const HistogramLayout& layout = parent.layout();
  platform::parallel_for(parallel_work::pool_for(pool, layout.total_bins()), layout.feature_count(),
                         [&](std::size_t f) {
                           const std::span<BinSums> p = parent.feature(f);
                           const std::span<const BinSums> c = child.feature(f);
                           for (std::size_t b = 0; b < p.size(); ++b) {
                             p[b].first -= c[b].first;
                             p[b].second -= c[b].second;
                             p[b].count -= c[b].count;
                           }
                         });
}

std::vector<std::uint16_t> observed_bins(std::span<const BinSums> bins) {
  std::vector<std::uint16_t> observed;
  for (std::size_t b = 0; b < bins.size(); ++b) {
    if (bins[b].count != 0) observed.push_back(static_cast<std::uint16_t>(b));
  }
  return observed;
}

}  // namespace arborvane::core
