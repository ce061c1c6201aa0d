/*
 * Problem::resolve prepares the per-tree state. It copies the options, takes the split rules from
 * them, describes the table's features, lists every feature index and builds the packed bins,
 * either from the table's columns or from a prepacked base. GradientRows pairs the row buffer with
 * one gradient pair per row and sums any range of it. Resolve the Problem first, because the
 * GradientRows constructor checks its pair count against the Problem's n_rows.
 */
#include "core/tree/second_order_growth.hpp"

#include <numeric>
#include <vector>

#include "core/tree/parallel_work.hpp"
#include "platform/check.hpp"

namespace arborvane::core::second_order {

Problem Problem::resolve(const data::TableAccess& table, platform::ThreadPool* pool,
                         const SecondOrderTreeOptions& options, const PrepackedRows* packed) {
  Problem problem;
  problem.options = options;
  problem.rules = SplitRules{.min_samples_leaf = options.min_samples_leaf,
                             .min_sum_hessian_in_leaf = options.min_sum_hessian_in_leaf,
                             .l2_regularization = options.l2_regularization};
  problem.pool = pool;
  problem.features = describe_features(table);
  problem.all_features.resize(problem.features.size());
  // Fills 0, 1, ..., n - 1; for three features this gives {0, 1, 2}.
  std::iota(problem.all_features.begin(), problem.all_features.end(), std::uint64_t{0});
  if (packed == nullptr) {
    problem.bins = PackedBins::pack(table, problem.features, pool);
  } else {
    // The prepacked base must describe as many features as this table and list exactly one base
    // row per table row; otherwise the check fails instead of packing mismatched bins.
    AV_CHECK(packed->base->feature_count() == problem.features.size() &&
                 packed->rows.size() == table.n_rows(),
             "prepacked bins match the table");
    problem.bins = PackedBins::gather(*packed->base, packed->rows, pool);
  }
  problem.n_rows = table.n_rows();
  return problem;
}

platform::ThreadPool* Problem::pool_for(std::size_t work) const {
  return parallel_work::pool_for(pool, work);
}

bool Problem::samples_features() const {
  // False when max_features equals or exceeds the feature count. For example, 5 of 5 features
  // skips sampling, so no seed is needed.
  return options.max_features.has_value() && *options.max_features < feature_count();
}

std::vector<std::uint64_t> Problem::candidates(std::uint64_t sample_seed) const {
  return candidate_features(feature_count(), options.max_features, sample_seed);
}

GradientRows::GradientRows(const Problem& problem, std::vector<GradientPair> pairs)
    : PartitionedRows<GradientPair>(std::move(pairs)) {
  // Histogram counting pairs row i with pairs[i], so a count mismatch is rejected here.
  AV_CHECK(size() == problem.n_rows, "one gradient and hessian per row");
}

GradientPair GradientRows::sums(std::size_t begin, std::size_t end) const {
  // Adds the range sequentially in buffer order, so the same row order always gives the same bits.
  GradientPair total;
  for (const GradientPair& pair : pairs(begin, end)) {
    total.gradient += pair.gradient;
    total.hessian += pair.hessian;
  }
  return total;
}

}  // namespace arborvane::core::second_order
