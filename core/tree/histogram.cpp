#include "core/tree/histogram.hpp"

#include "core/tree/parallel_work.hpp"
#include "platform/check.hpp"

namespace arborvane::core {

HistogramLayout::HistogramLayout(std::span<const FeatureInfo> features) {
  offsets_.reserve(features.size() + 1);
  for (const FeatureInfo& feature : features) offsets_.push_back(offsets_.back() + feature.slots);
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
