#include "core/tree/regression_growth.hpp"

#include <algorithm>
#include <limits>

#include "core/tree/learner.hpp"
#include "core/tree/parallel_work.hpp"
#include "platform/check.hpp"

namespace arborvane::core::regression_growth {

Problem Problem::resolve(const data::TableAccess& table, TreeType algorithm, Criterion criterion,
                         platform::ThreadPool* pool, const DecisionTreeOptions& options) {
  Problem problem;
  problem.table = &table;
  problem.algorithm = algorithm;
  problem.criterion = criterion;
  problem.pool = pool;
  problem.options = options;
  problem.bin_cap = table.numeric_bin_cap();
  problem.features = describe_features(table);
  problem.columns = resolve_columns(table);
  check_bins_fit(problem.columns, problem.features, table.n_rows(), pool);
  return problem;
}

platform::ThreadPool* Problem::pool_for(std::size_t work) const {
  return parallel_work::pool_for(pool, work, parallel_work::kMinimumColumnCells);
}

RowBuffer::RowBuffer(std::vector<double> targets_by_row)
    : targets_(std::move(targets_by_row)) {
  AV_CHECK(targets_.size() <= std::numeric_limits<RowIndex>::max(), invariant::kRowBuffer);
  rows_.resize(targets_.size());
  for (std::size_t i = 0; i < rows_.size(); ++i) rows_[i] = static_cast<RowIndex>(i);
}

std::size_t RowBuffer::partition(std::size_t begin, std::size_t end,
                                 const data::BinnedColumnView& column,
                                 std::uint16_t threshold_bin) {
  return partition_rows(std::span<RowIndex>(rows_).subspan(begin, end - begin), column,
                        threshold_bin, std::span<double>(targets_).subspan(begin, end - begin));
}

}  // namespace arborvane::core::regression_growth
