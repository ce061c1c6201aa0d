#pragma once

// Level-wise growth of an oblivious tree over a row buffer, shared by every learner: each level
// draws its candidate features, picks one split for all of its leaves, and every leaf (empty
// ones included) becomes its left part then its right part, ranges of the buffer split in
// place. Growth stops at the level limit, when no leaf can split, when no candidate offers a
// split, or on a canary feature. What a learner scores and records is its level policy:
//
//   struct Policy {
//     using Leaf = ...;  // .begin, .end and what scoring and the leaf record need
//     using Tree = ...;  // .levels and the leaf lists
//     Leaf root();
//     // The level's split, only one worth making: the shared reduction over the candidates.
//     std::optional<SplitChoice> choose(std::span<const std::uint64_t>, std::span<const Leaf>);
//     std::pair<Leaf, Leaf> split(Leaf& parent, const SplitChoice&);  // may take from parent
//     double impurity(std::span<const Leaf> level_leaves) const;
//     void record(Tree&, Leaf&&);
//     // Optional: the pool on which a level's leaves are split at once (disjoint ranges).
//     platform::ThreadPool* split_pool() const;
//   };

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/tree/features.hpp"
#include "core/tree/histogram.hpp"
#include "core/tree/learner.hpp"
#include "core/tree/parallel_work.hpp"
#include "core/tree/sampling.hpp"
#include "core/tree/split_choice.hpp"
#include "platform/cancellation.hpp"
#include "platform/parallel.hpp"
#include "platform/total_order.hpp"

namespace arborvane::core {

// What the level loop reads of a learner's problem and options.
struct LevelLimits {
  std::span<const FeatureInfo> features;
  std::size_t rows = 0;
  std::uint64_t max_levels = 0;
  std::uint64_t min_samples_split = 0;
  std::optional<std::uint64_t> max_features;  // absent: every feature at every level
  std::uint64_t seed = 0;

  template <class Options>
  static LevelLimits of(std::span<const FeatureInfo> features, std::size_t rows,
                        const Options& options) {
    return {features, rows, options.max_depth, options.min_samples_split, options.max_features,
            options.seed};
  }
};

template <class Tree>
struct LevelGrowth {
  Tree tree;
  bool root_canary = false;  // the first level's best split was on a canary feature
};

// A policy whose leaves may be split on different threads at once.
template <class Policy>
concept SplitsLeavesConcurrently =
    std::default_initializable<typename Policy::Leaf> && requires(const Policy& p) {
      { p.split_pool() } -> std::convertible_to<platform::ThreadPool*>;
    };

template <class Policy>
LevelGrowth<typename Policy::Tree> grow_levels(Policy& policy, const LevelLimits& limits) {
  using Leaf = typename Policy::Leaf;
  std::vector<Leaf> leaves;
  leaves.push_back(policy.root());
  std::vector<Leaf> next;
  LevelGrowth<typename Policy::Tree> growth;
  for (std::uint64_t level = 0; level < limits.max_levels; ++level) {
    platform::check_cancelled();
    const bool splittable = std::any_of(leaves.begin(), leaves.end(), [&](const Leaf& leaf) {
      return leaf.end - leaf.begin >= limits.min_samples_split;
    });
    if (!splittable) break;
    const std::vector<std::uint64_t> candidates = candidate_features(
        limits.features.size(), limits.max_features, level_seed(level, limits.seed));
    const std::optional<SplitChoice> best = policy.choose(candidates, leaves);
    if (!best) break;
    if (limits.features[best->feature_index].canary) {
      growth.root_canary = level == 0;
      break;
    }
    next.clear();
    if constexpr (SplitsLeavesConcurrently<Policy>) {
      // Leaves are disjoint ranges of the buffer; a lone leaf spreads its own partition. A
      // row costs a few nanoseconds (its bin, the move, the sums).
      constexpr std::size_t kRowCost = 8;
      next.resize(leaves.size() * 2);
      platform::ThreadPool* pool =
          leaves.size() > 1
              ? parallel_work::pool_for(policy.split_pool(), limits.rows * kRowCost)
              : nullptr;
      platform::parallel_for(pool, leaves.size(), [&](std::size_t i) {
        auto [left, right] = policy.split(leaves[i], *best);
        next[2 * i] = std::move(left);
        next[2 * i + 1] = std::move(right);
      });
    } else {
      next.reserve(leaves.size() * 2);
      for (Leaf& leaf : leaves) {
        auto [left, right] = policy.split(leaf, *best);
        next.push_back(std::move(left));
        next.push_back(std::move(right));
      }
    }
    std::swap(leaves, next);
    growth.tree.levels.push_back(ObliviousLevel{.feature_index = best->feature_index,
                                                .sample_count = limits.rows,
                                                .impurity = policy.impurity(leaves),
                                                .gain = best->gain,
                                                .threshold_bin = best->threshold_bin});
  }
  for (Leaf& leaf : leaves) policy.record(growth.tree, std::move(leaf));
  return growth;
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
  std::vector<std::uint8_t> eligible;  // the bins a level split may take; empty: all
  double binary = 0.0;                 // a binary feature's
  bool binary_counted = false;

  // Every bin eligible, or none until marked.
  void reset(std::size_t slots, double zero, bool every_bin) {
    bins.assign(slots, 0.0);
    eligible.assign(every_bin ? 0 : slots, 0);
    binary = zero;
    binary_counted = false;
  }
  void add_binary(double gain) {
    binary += gain;
    binary_counted = true;
  }
  // The best eligible total above `floor`.
  std::optional<SplitChoice> best(std::uint64_t feature, bool is_binary, double floor) const {
    if (is_binary) {
      if (!binary_counted || !(binary > floor)) return std::nullopt;
      return SplitChoice{feature, binary, 0};
    }
    const auto bin =
        eligible.empty()
            ? best_level_bin(bins, floor, [](std::size_t) { return true; })
            : best_level_bin(bins, floor, [&](std::size_t b) { return eligible[b] != 0; });
    if (!bin) return std::nullopt;
    return SplitChoice{feature, bins[*bin], *bin};
  }
};

// A level's histogram scratch: one set per leaf of a batch (`width` cells per bin).
template <class Set = Histograms>
struct LevelHistograms {
  explicit LevelHistograms(const HistogramLayout& layout, std::size_t width = 1)
      : layout(&layout), width(width) {}

  // Leaves counted at once: up to 16, fewer where the sets would pass 64 MiB (many classes).
  std::size_t batch() const {
    constexpr std::size_t kMostLeaves = 16;
    constexpr std::size_t kBudgetBytes = std::size_t{64} << 20;
    const std::size_t set_bytes =
        std::max<std::size_t>(1, layout->total_bins() * width * sizeof(typename Set::value_type));
    return std::clamp<std::size_t>(kBudgetBytes / set_bytes, 1, kMostLeaves);
  }

  const HistogramLayout* layout;
  std::size_t width;
  std::vector<Set> sets;
};

// Each leaf's histograms of the candidates in one pass over its rows (`count(leaf, out, pool)`),
// then each candidate's gains added leaf by leaf (`add(leaf, histograms, feature, totals)`, in
// parallel over the candidates), so every total adds the leaves' gains in leaf order. Leaves
// are counted a batch at a time, side by side on the pool, each into its own set; a lone leaf
// spreads its own count. `add_work` is the cost of adding one leaf's gains of every candidate;
// `totals` is by feature.
template <class Leaf, class Set, class Count, class Add>
void total_level_gains(std::span<const Leaf> leaves, std::span<const std::uint64_t> candidates,
                       platform::ThreadPool* pool, std::size_t add_work,
                       LevelHistograms<Set>& scratch, std::vector<LevelTotals>& totals,
                       Count&& count, Add&& add) {
  const std::size_t most = scratch.batch();
  for (std::size_t start = 0; start < leaves.size(); start += most) {
    const std::span<const Leaf> batch =
        leaves.subspan(start, std::min(most, leaves.size() - start));
    while (scratch.sets.size() < batch.size()) {
      scratch.sets.emplace_back(*scratch.layout, scratch.width);
    }
    if (batch.size() == 1) {
      count(batch[0], scratch.sets[0], pool);
    } else {
      std::size_t rows = 0;
      for (const Leaf& leaf : batch) rows += leaf.end - leaf.begin;
      platform::parallel_for(parallel_work::pool_for(pool, rows * candidates.size()),
                             batch.size(), [&](std::size_t j) {
                               count(batch[j], scratch.sets[j], nullptr);
                             });
    }
    platform::parallel_for(parallel_work::pool_for(pool, add_work * batch.size()),
                           candidates.size(), [&](std::size_t k) {
                             for (std::size_t j = 0; j < batch.size(); ++j) {
                               add(batch[j], scratch.sets[j], candidates[k],
                                   totals[candidates[k]]);
                             }
                           });
  }
}

}  // namespace arborvane::core
