#pragma once

// Level-wise growth of an oblivious tree over a row buffer, shared by every learner: each level
// picks one split for all of its leaves, and every leaf (empty ones included) becomes its left
// part then its right part. Leaves are contiguous ranges of the buffer, split in place. What a
// learner scores, records and stops on is its level policy:
//
//   struct Policy {
//     using Leaf = ...;  // .begin, .end and what scoring and the leaf record need
//     using Tree = ...;  // .levels (a vector of ObliviousLevel) and the leaf lists
//     std::size_t row_count() const;
//     std::uint64_t max_levels() const;
//     std::uint64_t min_samples_split() const;
//     bool samples_features() const;  // whether a level's candidates read its seed
//     std::uint64_t seed() const;
//     std::vector<std::uint64_t> candidates(std::uint64_t level_seed) const;
//     Leaf root();
//     std::optional<SplitChoice> choose(std::span<const std::uint64_t>, std::span<const Leaf>);
//     bool accepts(double gain) const;
//     bool stops_on(std::uint64_t feature, std::uint64_t level);  // a canary, say
//     std::size_t partition(const Leaf&, const SplitChoice&);    // rows sent left
//     std::pair<Leaf, Leaf> children(Leaf& parent, std::size_t middle);  // may take from parent
//     double impurity(std::span<const Leaf> level_leaves) const;
//     void record(Tree&, Leaf&&);
//   };

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/tree/learner.hpp"
#include "core/tree/sampling.hpp"
#include "core/tree/split_choice.hpp"
#include "platform/cancellation.hpp"
#include "platform/parallel.hpp"
#include "platform/total_order.hpp"

namespace arborvane::core {

template <class Policy>
typename Policy::Tree grow_levels(Policy& policy) {
  using Leaf = typename Policy::Leaf;
  std::vector<Leaf> leaves;
  leaves.push_back(policy.root());
  std::vector<Leaf> next;
  typename Policy::Tree tree;
  for (std::uint64_t level = 0; level < policy.max_levels(); ++level) {
    platform::check_cancelled();
    const bool splittable = std::any_of(leaves.begin(), leaves.end(), [&](const Leaf& leaf) {
      return leaf.end - leaf.begin >= policy.min_samples_split();
    });
    if (!splittable) break;
    const std::uint64_t seed = policy.samples_features() ? level_seed(level, policy.seed()) : 0;
    const std::optional<SplitChoice> best =
        policy.choose(policy.candidates(seed), std::span<const Leaf>(leaves));
    if (!best || !policy.accepts(best->gain)) break;
    if (policy.stops_on(best->feature_index, level)) break;
    next.clear();
    next.reserve(leaves.size() * 2);
    for (Leaf& leaf : leaves) {
      const std::size_t middle = leaf.begin + policy.partition(leaf, *best);
      auto [left, right] = policy.children(leaf, middle);
      next.push_back(std::move(left));
      next.push_back(std::move(right));
    }
    std::swap(leaves, next);
    tree.levels.push_back(ObliviousLevel{.feature_index = best->feature_index,
                                         .sample_count = policy.row_count(),
                                         .impurity = policy.impurity(leaves),
                                         .gain = best->gain,
                                         .threshold_bin = best->threshold_bin});
  }
  for (Leaf& leaf : leaves) policy.record(tree, std::move(leaf));
  return tree;
}

// The bin with the largest total above `floor` among `eligible` bins, the higher bin on ties.
template <class Eligible>
std::optional<std::uint16_t> best_level_bin(std::span<const double> totals, double floor,
                                            Eligible&& eligible) {
  std::optional<std::uint16_t> best;
  for (std::size_t bin = 0; bin < totals.size(); ++bin) {
    if (!eligible(bin) || !(totals[bin] > floor)) continue;
    // Ascending walk: an equal total replaces the best.
    if (!best || !platform::total_order_greater(totals[*best], totals[bin])) {
      best = static_cast<std::uint16_t>(bin);
    }
  }
  return best;
}

// One candidate's split gains summed over a level's leaves, in leaf order.
struct LevelTotals {
  std::vector<double> bins;  // a numeric feature's, by threshold bin
  std::vector<std::uint8_t> counted;
  double binary = 0.0;  // a binary feature's
  bool binary_counted = false;

  void reset(std::size_t slots, double zero) {
    bins.assign(slots, 0.0);
    counted.assign(slots, 0);
    binary = zero;
    binary_counted = false;
  }
  void add_binary(double gain) {
    binary += gain;
    binary_counted = true;
  }
  void add(std::uint16_t bin, double gain) {
    bins[bin] += gain;
    counted[bin] = 1;
  }
  // The best counted total above `floor`.
  std::optional<SplitChoice> best(std::uint64_t feature, bool is_binary, double floor) const {
    if (is_binary) {
      if (!binary_counted || !(binary > floor)) return std::nullopt;
      return SplitChoice{feature, binary, 0};
    }
    const auto bin = best_level_bin(bins, floor, [&](std::size_t b) { return counted[b] != 0; });
    if (!bin) return std::nullopt;
    return SplitChoice{feature, bins[*bin], *bin};
  }
};

// Each leaf's histograms of the candidates in one pass over its rows (`count(leaf)`), then each
// candidate's gains added leaf by leaf (`add(leaf, feature, totals)`, in parallel over the
// candidates), so every total adds the leaves' gains in leaf order. `totals` is by feature.
template <class Leaf, class Count, class Add>
void total_level_gains(std::span<const Leaf> leaves, std::span<const std::uint64_t> candidates,
                       platform::ThreadPool* add_pool, std::vector<LevelTotals>& totals,
                       Count&& count, Add&& add) {
  for (const Leaf& leaf : leaves) {
    count(leaf);
    platform::parallel_for(add_pool, candidates.size(), [&](std::size_t j) {
      add(leaf, candidates[j], totals[candidates[j]]);
    });
  }
}

}  // namespace arborvane::core
