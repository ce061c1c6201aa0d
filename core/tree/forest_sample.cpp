/*
 * Picks where a tree's packed bins come from: packed from the table's columns when there is no
 * forest sample, or gathered from the forest's prepacked bins through the sample's row map.
 */
#include "core/tree/forest_sample.hpp"

#include "core/tree/second_order_bins.hpp"
#include "platform/check.hpp"

namespace arborvane::core {

PackedBins sample_bins(const data::TableAccess& table, std::span<const FeatureInfo> features,
                       const ForestSample* sample, platform::ThreadPool* pool) {
  if (sample == nullptr) return PackedBins::pack(table, features, pool);
  AV_CHECK(sample->bins->feature_count() == features.size() &&
               sample->rows.size() == table.n_rows(),
           "prepacked bins match the table");
  return PackedBins::gather(*sample->bins, sample->rows, pool);
}

}  // namespace arborvane::core
