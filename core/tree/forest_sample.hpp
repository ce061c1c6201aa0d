#pragma once

// What a forest resolves once for all of its trees, and one tree's sample of it. A learner
// handed one gathers its sample's packed records and targets instead of reading the sampled
// view's columns and targets value by value; the tree is the same.

#include <cstdint>
#include <span>

#include "core/tree/features.hpp"
#include "data/table_access.hpp"
#include "platform/parallel.hpp"

namespace arborvane::core {

class PackedBins;

struct ForestSample {
  const PackedBins* bins = nullptr;
  // Row i of the tree's table is row rows[i] of the table `bins` was packed from.
  std::span<const std::uint64_t> rows;
  // Classification: the class of every row of the forest's table among `labels`; empty when
  // some target is not finite (each tree then reads and checks its own).
  std::span<const std::uint32_t> classes;
  std::span<const double> labels;
  // Regression: the target of every row of the forest's table; empty to read the view's.
  std::span<const double> targets;
};

// The packed bins of `table`'s binned `features`: gathered from the forest's when there is a
// sample (whose rows are `table`'s), else packed from the table's columns.
PackedBins sample_bins(const data::TableAccess& table, std::span<const FeatureInfo> features,
                       const ForestSample* sample, platform::ThreadPool* pool);

}  // namespace arborvane::core
