#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/tree/histogram.hpp"
#include "core/tree/sampling.hpp"
#include "data/table_access.hpp"
#include "platform/parallel.hpp"

namespace arborvane::core {

// Counts the rows into `out` (overwriting it), one feature per task. `targets[i]` is the target
// of `rows[i]`; sums run in row order, so results do not depend on the pool. `columns` holds
// the resolved view of every binned feature, and every bin must fit its feature's slots.
void build_regression_histograms(std::span<const data::BinnedColumnView> columns,
                                 std::span<const RowIndex> rows, std::span<const double> targets,
                                 Histograms& out, platform::ThreadPool* pool);

// One feature's share of `build_regression_histograms`, into `out` (overwritten).
void build_regression_feature_histogram(const data::BinnedColumnView& column,
                                        std::span<const RowIndex> rows,
                                        std::span<const double> targets,
                                        std::span<BinSums> out);

}  // namespace arborvane::core
