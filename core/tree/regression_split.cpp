/*
 * Scores the candidate regression splits of one feature at a node, either from per-bin target sums
 * (mean criterion) or from the node's targets and bins directly (median criterion). Cart tries
 * every observed bin as the threshold, while Randomized scores a single drawn one, and a binary
 * feature has only the split between bins 0 and 1. Gain is the node's loss minus the loss of its
 * two sides. A split leaving fewer than min_samples_leaf rows on either side is rejected. Median
 * scoring rebuilds the sides for each threshold with the buffer's partition rule.
 */
#include "core/tree/regression_split.hpp"

#include <algorithm>
#include <cmath>

#include "core/tree/partition.hpp"
#include "platform/check.hpp"

namespace arborvane::core {

TargetSums TargetSums::of(std::span<const double> targets) {
  TargetSums sums;
  for (const double y : targets) {
    sums.sum += y;
    sums.sum_sq += y * y;
  }
  sums.count = targets.size();
  return sums;
}

// Population variance, E[y²] − mean²: {1, 3} gives sum 4, sum_sq 10, mean 2, and 5 − 4 = 1.
std::optional<double> TargetSums::variance() const {
  if (count == 0) return std::nullopt;
  const double n = static_cast<double>(count);
  const double mean = sum / n;
  return sum_sq / n - mean * mean;
}

// Copies into scratch so that values keeps its order; an empty input gives 0.
double median_of(std::span<const double> values, std::vector<double>& scratch) {
  const std::size_t n = values.size();
  if (n == 0) return 0.0;
  scratch.assign(values.begin(), values.end());
  const auto middle = scratch.begin() + static_cast<std::ptrdiff_t>(n / 2);
  std::nth_element(scratch.begin(), middle, scratch.end());
  if (n % 2 == 1) return *middle;
  // For even n the lower middle is the largest element left of middle: {4, 1, 3, 2} puts 3 at
  // index 2, the lower middle is 2, and the result is 2.5.
  const double lower = *std::max_element(scratch.begin(), middle);
  return (lower + *middle) * 0.5;
}

double loss_of(std::span<const double> values, Criterion criterion, std::vector<double>& scratch) {
  // Starting at −0.0 leaves any sum unchanged, since x + (−0.0) is x even for +0.0; an empty slice
  // returns −0.0.
  double loss = -0.0;
  switch (criterion) {
    case Criterion::Mean: {
      if (values.empty()) return loss;
      const double mean = TargetSums::of(values).mean();
      for (const double y : values) loss += (y - mean) * (y - mean);
      return loss;
    }
    case Criterion::Median: {
      const double m = median_of(values, scratch);
      for (const double y : values) loss += std::abs(y - m);
      return loss;
    }
    case Criterion::Auto:
    case Criterion::Gini:
    case Criterion::Entropy:
    case Criterion::SecondOrder:
      break;
  }
  internal_failure("regression criterion only supports mean or median");
}

SideLosses split_side_losses(std::span<const double> targets, std::span<const std::uint16_t> bins,
                             std::uint16_t threshold, SideLoss loss, SplitScratch& scratch) {
  std::vector<double>& moved = scratch.targets;
  // Works on a copy so that node.targets keep buffer order for the next threshold.
  moved.assign(targets.begin(), targets.end());
  // The sides are made exactly as the row buffer would be split; a step only touches
  // positions up to i, so bins[i] is still the bin of moved[i].
  InPlacePartition<double> partition{std::span<double>(moved)};
  // With bins {2, 0, 1} and threshold 0, position 1 swaps to the front, giving the order t1, t0,
  // t2 and left = 1.
  for (std::size_t i = 0; i < moved.size(); ++i) partition.step(i, bins[i] <= threshold);
  const std::size_t left = partition.left();
  const std::span<const double> all(moved);
  auto side_loss = [&](std::span<const double> side) {
    // An empty side costs nothing.
    if (side.empty()) return 0.0;
    switch (loss) {
      case SideLoss::SumsSse:
        return TargetSums::of(side).sse();
      case SideLoss::Median:
        return loss_of(side, Criterion::Median, scratch.sort);
    }
    internal_failure("unknown side loss");
  };
  return SideLosses{side_loss(all.first(left)), side_loss(all.subspan(left)), left,
                    moved.size() - left};
}

namespace {

double sse_gain(const TargetSums& node, const TargetSums& left, const TargetSums& right) {
  return node.sse() - (left.sse() + right.sse());
}

bool sides_allowed(std::uint64_t left, std::uint64_t right, std::uint64_t min_samples_leaf) {
  return left >= min_samples_leaf && right >= min_samples_leaf;
}

[[noreturn]] void unsupported_tree_type() {
  internal_failure("regression node builder only supports cart or randomized");
}

}  // namespace

std::optional<SplitChoice> score_mean_split(std::span<const BinSums> bins,
                                                      bool binary, std::uint64_t feature,
                                                      TreeType algorithm,
                                                      const RegressionNodeScore& node) {
  const std::uint64_t m = node.min_samples_leaf;
  // A binary feature has one split: bin 0 goes left, bin 1 goes right, and the threshold is 0.
  if (binary) {
    const TargetSums left = TargetSums::of(bins[0]);
    const TargetSums right = TargetSums::of(bins[1]);
    if (!sides_allowed(left.count, right.count, m)) return std::nullopt;
    return SplitChoice{feature, sse_gain(node.sums, left, right), 0};
  }
  switch (algorithm) {
    case TreeType::Cart: {
      std::optional<SplitChoice> best;
      std::size_t observed = 0;
      TargetSums left;
      // Bins ascend, so left is the prefix through b and right the remainder. Empty bins are
      // skipped, so thresholds are only observed bins, and equal gains keep the earlier bin.
      for (std::size_t b = 0; b < bins.size(); ++b) {
        if (bins[b].count == 0) continue;
        ++observed;
        left.add(bins[b]);
        const TargetSums right = node.sums.minus(left);
        if (!sides_allowed(left.count, right.count, m)) continue;
        const double gain = sse_gain(node.sums, left, right);
        if (!best || total_order_greater(gain, best->gain)) {
          best = SplitChoice{feature, gain, static_cast<std::uint16_t>(b)};
        }
      }
      // With a single observed bin no threshold separates rows, whatever the leaf minimum.
      if (observed < 2) return std::nullopt;
      return best;
    }
    case TreeType::Randomized: {
      // The threshold is drawn among observed bins from the feature, the node's rows and a fixed
      // salt; the left side then sums bins 0 through it.
      const std::vector<std::uint16_t> present = observed_bins(bins);
      const std::optional<std::uint16_t> drawn =
          choose_random_threshold(present, feature, node.rows, seed_salt::kRegressionThreshold);
      if (!drawn) return std::nullopt;
      TargetSums left;
      for (std::size_t b = 0; b <= *drawn; ++b) left.add(bins[b]);
      const TargetSums right = node.sums.minus(left);
      if (!sides_allowed(left.count, right.count, m)) return std::nullopt;
      return SplitChoice{feature, sse_gain(node.sums, left, right), *drawn};
    }
    case TreeType::Id3:
    case TreeType::C45:
    case TreeType::Oblivious:
      break;
  }
  unsupported_tree_type();
}

std::optional<SplitChoice> score_median_split(std::span<const std::uint16_t> bins,
                                                        std::size_t bin_slots, bool binary,
                                                        std::uint64_t feature, TreeType algorithm,
                                                        const RegressionNodeScore& node,
                                                        SplitScratch& scratch) {
  const std::uint64_t m = node.min_samples_leaf;
  const std::uint64_t n = bins.size();
  // Each candidate copies and partitions the node's targets and takes two medians, so one
  // threshold costs a full pass over the node.
  auto choice_at = [&](std::uint16_t threshold) {
    const SideLosses sides =
        split_side_losses(node.targets, bins, threshold, SideLoss::Median, scratch);
    return SplitChoice{feature, node.loss - (sides.left + sides.right), threshold};
  };
  // bins[i] is the bin of node.targets[i]; counting them gives each side's size before any median
  // is taken, so leaf limits are checked cheaply.
  std::vector<std::uint64_t> counts(binary ? 2 : bin_slots, 0);
  for (const std::uint16_t bin : bins) ++counts[bin];
  if (binary) {
    if (!sides_allowed(counts[0], counts[1], m)) return std::nullopt;
    return choice_at(0);
  }
  std::vector<std::uint16_t> present;
  for (std::size_t b = 0; b < counts.size(); ++b) {
    if (counts[b] != 0) present.push_back(static_cast<std::uint16_t>(b));
  }
  switch (algorithm) {
    case TreeType::Cart: {
      std::optional<SplitChoice> best;
      std::uint64_t left = 0;
      for (const std::uint16_t b : present) {
        left += counts[b];
        // Rows through bin b go left, so the leaf minimum is checked from the counts alone.
        if (!sides_allowed(left, n - left, m)) continue;
        const SplitChoice choice = choice_at(b);
        // Equal gains: the later, higher bin wins.
        if (!best || !total_order_greater(best->gain, choice.gain)) best = choice;
      }
      return best;
    }
    case TreeType::Randomized: {
      const std::optional<std::uint16_t> drawn =
          choose_random_threshold(present, feature, node.rows, seed_salt::kRegressionThreshold);
      if (!drawn) return std::nullopt;
      std::uint64_t left = 0;
      // Counts through the drawn bin, empty ones included, give the left size.
      for (std::size_t b = 0; b <= *drawn; ++b) left += counts[b];
      if (!sides_allowed(left, n - left, m)) return std::nullopt;
      return choice_at(*drawn);
    }
    case TreeType::Id3:
    case TreeType::C45:
    case TreeType::Oblivious:
      break;
  }
  unsupported_tree_type();
}

}  // namespace arborvane::core
