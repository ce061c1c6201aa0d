/*
 * Scores candidate splits from per-bin gradient, hessian and count sums. Each split's gain is
 * S(left) + S(right) - S(parent), counted only when both sides meet the leaf rules; otherwise the
 * functions return no result. Binary features have one fixed split. Cart scans every threshold for
 * the best one, while Randomized scores a single threshold. That threshold is drawn from a seed
 * that RowFold derives from the node's rows, folded once and applied per feature.
 */
#include "core/tree/second_order_split.hpp"

#include "platform/check.hpp"
#include "platform/rng.hpp"

namespace arborvane::core::second_order {

namespace {

constexpr std::uint64_t kFoldMultiplier = 0x5851F42D4C957F2DULL;

}  // namespace

std::optional<double> binary_split_gain(std::span<const BinSums> bins,
                                        const SplitRules& rules) {
  AV_CHECK(bins.size() == 2, "binary histogram has a false and a true side");
  const BinSums& off = bins[0];
  const BinSums& on = bins[1];
  // The check is written as a negated comparison, so a NaN hessian also rejects the split.
  if (!(on.second >= rules.min_sum_hessian_in_leaf && off.count >= rules.min_samples_leaf &&
        on.count >= rules.min_samples_leaf && off.second >= rules.min_sum_hessian_in_leaf)) {
    return std::nullopt;
  }
  const double l2 = rules.l2_regularization;
  // Example with l2 = 1: off has G = -2, H = 2 and on has G = 2, H = 2. Each side scores 0.5 * 4 /
  // 3 ≈ 0.667, the parent has G = 0 and scores 0, so the gain is about 1.333.
  return newton_score(off.first, off.second, l2) + newton_score(on.first, on.second, l2) -
         newton_score(off.first + on.first, off.second + on.second, l2);
}

std::optional<SplitChoice> best_threshold(std::span<const BinSums> bins, std::uint64_t feature,
                                          std::uint64_t n, const SplitRules& rules) {
  std::optional<SplitChoice> best;
  for_each_threshold(bins, n, rules, [&](std::uint16_t bin, double gain) {
    // Replaces the best only on a strictly greater gain, so the first, lowest bin keeps a tie.
    if (!best || total_order_greater(gain, best->gain)) best = SplitChoice{feature, gain, bin};
  });
  return best;
}

std::optional<SplitChoice> threshold_split(std::span<const BinSums> bins, std::uint64_t feature,
                                           std::uint64_t n, std::uint16_t threshold,
                                           const SplitRules& rules) {
  AV_CHECK(threshold < bins.size(), "threshold bin within the histogram");
  // The totals include empty bins, which add zero.
  double g = 0.0;
  double h = 0.0;
  for (const BinSums& bin : bins) {
    g += bin.first;
    h += bin.second;
  }
  // The left side accumulates exactly as the cart walk does, so both agree at every bin.
  double left_g = 0.0;
  double left_h = 0.0;
  std::uint64_t left_count = 0;
  // The threshold bin itself goes left, and skipping empty bins keeps the additions identical to
  // those in for_each_threshold.
  for (std::size_t b = 0; b <= threshold; ++b) {
    if (bins[b].count == 0) continue;
    left_g += bins[b].first;
    left_h += bins[b].second;
    left_count += bins[b].count;
  }
  const double right_g = g - left_g;
  const double right_h = h - left_h;
  if (!(right_h >= rules.min_sum_hessian_in_leaf && left_count >= rules.min_samples_leaf &&
        n - left_count >= rules.min_samples_leaf && left_h >= rules.min_sum_hessian_in_leaf)) {
    return std::nullopt;
  }
  const double l2 = rules.l2_regularization;
  const double gain = newton_score(left_g, left_h, l2) + newton_score(right_g, right_h, l2) -
                      newton_score(g, h, l2);
  return SplitChoice{feature, gain, threshold};
}

RowFold RowFold::of(std::span<const RowIndex> rows) {
  // Folding r into h * M + r + 1 multiplies everything folded so far by M and adds r + 1.
  RowFold fold;
  for (const RowIndex row : rows) {
    // After k rows, factor_ holds M^k and offset_ holds the fold started from 0, with all
    // arithmetic wrapping modulo 2^64. For rows {3}, factor_ is M and offset_ is 4, so apply(s) =
    // s * M + 4.
    fold.factor_ *= kFoldMultiplier;
    fold.offset_ = fold.offset_ * kFoldMultiplier + std::uint64_t{row} + 1;
  }
  return fold;
}

std::optional<std::uint16_t> random_threshold(std::span<const BinSums> bins,
                                              std::uint64_t feature, std::uint64_t n,
                                              const RowFold& fold) {
  std::uint64_t observed = 0;
  // Only bins with rows can be drawn.
  for (const BinSums& bin : bins) observed += bin.count != 0 ? 1 : 0;
  if (observed == 0) return std::nullopt;
  // Shifting the feature into the high 32 bits gives each feature its own start from the same
  // fold.
  const std::uint64_t start = n ^ ((feature << 32) | seed_salt::kRegressionThreshold);
  platform::ChaCha12Rng rng(fold.apply(start));
  // Draws wanted in [0, observed), and the loop returns the wanted-th non-empty bin. For counts
  // {0, 5, 0, 2} and wanted = 1, bin 3 is returned.
  std::uint64_t wanted = rng.uniform_below(observed);
  for (std::size_t b = 0; b < bins.size(); ++b) {
    if (bins[b].count == 0) continue;
    if (wanted == 0) return static_cast<std::uint16_t>(b);
    --wanted;
  }
  // Reached only if fewer non-empty bins are found than were counted above.
  internal_failure("drawn threshold among the observed bins");
}

}  // namespace arborvane::core::second_order
