/*
 * Builds the per-tree Problem once from the table and gives a step the pool only when its work is
 * large enough.
 */
#include "core/tree/regression_growth.hpp"

#include <numeric>

#include "core/tree/learner.hpp"
#include "core/tree/parallel_work.hpp"
#include "platform/check.hpp"

namespace arborvane::core::regression_growth {

Problem Problem::resolve(const data::TableAccess& table, TreeType algorithm, Criterion criterion,
                         platform::ThreadPool* pool, const DecisionTreeOptions& options,
                         const ForestSample* sample) {
  Problem problem;
  problem.algorithm = algorithm;
  problem.criterion = criterion;
  problem.pool = pool;
  problem.options = options;
  problem.bin_cap = table.numeric_bin_cap();
  problem.features = describe_features(table);
  problem.all_features.resize(problem.features.size());
  // Fills all_features with 0 through feature count − 1, the identity list of feature indices.
  std::iota(problem.all_features.begin(), problem.all_features.end(), std::uint64_t{0});
  problem.bins = sample_bins(table, problem.features, sample, pool);
  return problem;
}

platform::ThreadPool* Problem::pool_for(std::size_t work) const {
  // Uses the lower column-cell threshold of 2^15: work of 32768 gets the pool, while 32767 runs on
  // the calling thread.
  return parallel_work::pool_for(pool, work, parallel_work::kMinimumColumnCells);
}

}  // namespace arborvane::core::regression_growth
