#pragma once

// The split one candidate feature offers, and the one reduction that picks a node's (or a
// level's) best: the largest gain in IEEE total order, the later candidate among equal gains.
// Candidates are scored independently, on the pool when there is enough work, and the winner
// never depends on the thread count.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "platform/parallel.hpp"
#include "platform/total_order.hpp"

namespace arborvane::core {

// A binary split: rows with bin <= threshold_bin go left (threshold 0 for a binary feature).
struct SplitChoice {
  std::uint64_t feature_index = 0;
  double gain = 0.0;
  std::uint16_t threshold_bin = 0;

  friend bool operator==(const SplitChoice&, const SplitChoice&) = default;
};

// score(feature) gives the candidate's choice (anything with a `gain`), or none.
template <class Choice = SplitChoice, class Score>
std::optional<Choice> best_candidate(platform::ThreadPool* pool,
                                     std::span<const std::uint64_t> candidates, Score&& score) {
  auto best = platform::parallel_max<Choice>(
      pool, candidates.size(), [&](std::size_t i) { return score(candidates[i]); },
      [](const Choice& a, const Choice& b) { return platform::total_order_greater(a.gain, b.gain); });
  if (!best) return std::nullopt;
  return std::move(best->second);
}

}  // namespace arborvane::core
