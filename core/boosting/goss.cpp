#include "core/boosting/goss.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <utility>

#include "platform/check.hpp"
#include "platform/parallel.hpp"
#include "platform/radix_sort.hpp"
#include "platform/rng.hpp"

namespace arborvane::core {

namespace {

constexpr std::uint64_t kShuffleSalt = 0x5D1781ED3ECB4F0FULL;

// The 63 bits a non-negative double uses.
constexpr std::uint64_t kKeyBits = ~std::uint64_t{0} >> 1;

// Sort keys: the bits of |gradient| inverted, so ascending keys are descending magnitudes
// (non-negative doubles order like their bit patterns, NaN included).
std::uint64_t descending_key(double gradient) {
  return ~std::bit_cast<std::uint64_t>(std::fabs(gradient)) & kKeyBits;
}

// Key bits an item keeps at most: three digit passes. Wider keys would need more passes than
// the few items sharing these bits cost to put in order from their gradients.
constexpr unsigned kMaxKeyBits = 3 * platform::kRadixDigitBits;

// Items are cut into this many fixed slices for the parallel passes. Every slice keeps its own
// bucket positions, so the scatter is the same stable sort whoever runs which slice.
constexpr std::size_t kSlices = 8;
// Below this many items the passes run on the calling thread.
constexpr std::size_t kParallelItems = std::size_t{1} << 16;

std::size_t slice_begin(std::size_t slice, std::size_t n) { return slice * n / kSlices; }

// How a candidate becomes one word: the highest key bits that vary among the candidates, above
// the row number. Bits all keys share cannot order them and are left out, so the kept bits are
// the ones that tell keys apart and items rarely share a truncated key unless their gradients
// are equal.
struct Packing {
  unsigned row_bits = 1;
  unsigned low = 0;    // lowest key bit kept
  unsigned width = 0;  // key bits kept; 0 when every key is the same

  std::uint64_t row_mask() const { return (std::uint64_t{1} << row_bits) - 1; }
  std::uint64_t pack(std::uint64_t key, std::uint64_t row) const {
    return width == 0 ? row : ((key >> low) << row_bits) | row;
  }
  std::uint64_t row(std::uint64_t item) const { return item & row_mask(); }
  std::uint64_t key_part(std::uint64_t item) const { return item >> row_bits; }
};

// The candidates in row order: a list, or every row when there is none (so the common case of
// all rows needs no list of them).
struct CandidateRows {
  const std::uint64_t* list = nullptr;
  std::size_t n = 0;

  std::size_t size() const { return n; }
  std::uint64_t operator[](std::size_t i) const { return list == nullptr ? i : list[i]; }
};

Packing packing_for(CandidateRows rows, std::span<const double> gradients,
                    platform::ThreadPool* workers) {
  std::array<std::uint64_t, kSlices> any{};
  std::array<std::uint64_t, kSlices> all;
  all.fill(kKeyBits);
  const std::size_t n = rows.size();
  platform::parallel_for(workers, kSlices, [&](std::size_t slice) {
    std::uint64_t seen_any = 0;
    std::uint64_t seen_all = kKeyBits;
    for (std::size_t i = slice_begin(slice, n); i < slice_begin(slice + 1, n); ++i) {
      const std::uint64_t key = descending_key(gradients[rows[i]]);
      seen_any |= key;
      seen_all &= key;
    }
    any[slice] = seen_any;
    all[slice] = seen_all;
  });
  std::uint64_t varying = 0;
  std::uint64_t shared = kKeyBits;
  for (std::size_t slice = 0; slice < kSlices; ++slice) {
    varying |= any[slice];
    shared &= all[slice];
  }
  varying ^= shared;
  Packing packing;
  const std::uint64_t largest_row = gradients.empty() ? 0 : gradients.size() - 1;
  packing.row_bits = std::max(1U, static_cast<unsigned>(std::bit_width(largest_row)));
  if (varying == 0) return packing;
  const unsigned top = 63U - static_cast<unsigned>(std::countl_zero(varying));
  packing.width = std::min({top + 1, 64U - packing.row_bits, kMaxKeyBits});
  packing.low = top + 1 - packing.width;
  return packing;
}

// With a truncated key, items sharing their key part are in row order; put each such run in
// full key order, keeping row order among equal keys. Such runs are rare unless gradients are
// exactly equal, and then they are in order already. Slices start at run starts, so no run is
// split.
void order_runs_by_full_key(platform::PageVector<std::uint64_t>& items,
                            std::span<const double> gradients,
                            const Packing& packing, platform::ThreadPool* workers) {
  auto before = [&](std::uint64_t a, std::uint64_t b) {
    const std::uint64_t key_a = descending_key(gradients[packing.row(a)]);
    const std::uint64_t key_b = descending_key(gradients[packing.row(b)]);
    return key_a != key_b ? key_a < key_b : packing.row(a) < packing.row(b);
  };
  const std::size_t n = items.size();
  auto same_part = [&](std::size_t i, std::size_t j) {
    return packing.key_part(items[i]) == packing.key_part(items[j]);
  };
  auto run_start_at_or_after = [&](std::size_t i) {
    while (i > 0 && i < n && same_part(i, i - 1)) ++i;
    return i;
  };
  // A run is in order when its full keys never decrease: among equal keys the stable sort
  // already left the rows ascending. Each item's gradient is read once.
  auto in_order = [&](std::size_t begin, std::size_t end) {
    std::uint64_t previous = descending_key(gradients[packing.row(items[begin])]);
    for (std::size_t i = begin + 1; i < end; ++i) {
      const std::uint64_t key = descending_key(gradients[packing.row(items[i])]);
      if (key < previous) return false;
      previous = key;
    }
    return true;
  };
  platform::parallel_for(workers, kSlices, [&](std::size_t slice) {
    std::size_t begin = run_start_at_or_after(slice_begin(slice, n));
    const std::size_t stop = run_start_at_or_after(slice_begin(slice + 1, n));
    while (begin < stop) {
      std::size_t end = begin + 1;
      while (end < n && same_part(end, begin)) ++end;
      if (end - begin > 1 && !in_order(begin, end)) {
        std::sort(items.begin() + begin, items.begin() + end, before);
      }
      begin = end;
    }
  });
}

// The candidates ascending by row (a counting sort: bootstrap draws arrive in draw order).
void ascending_rows(std::span<const std::uint64_t> candidates, std::size_t row_count,
                    platform::PageVector<std::uint64_t>& rows) {
  rows.resize(candidates.size());
  std::vector<std::size_t> starts(row_count + 1, 0);
  for (const std::uint64_t row : candidates) ++starts[row + 1];
  std::partial_sum(starts.begin(), starts.end(), starts.begin());
  for (const std::uint64_t row : candidates) rows[starts[row]++] = row;
}

// buffers.items = the candidates in sampling order, packed as `Packing` says. Without a
// candidate list every row is a candidate.
Packing order_into(const std::span<const std::uint64_t>* candidates,
                   std::span<const double> gradients, GossBuffers& buffers,
                   platform::ThreadPool* pool) {
  AV_CHECK(gradients.size() <= std::numeric_limits<std::uint32_t>::max(),
           "row count fits the sampling order");
  // Radix sorting is stable: rows ascending first, then by key.
  CandidateRows rows{nullptr, gradients.size()};
  if (candidates != nullptr) {
    for (const std::uint64_t row : *candidates) {
      AV_CHECK(row < gradients.size(), "candidate row within the gradients");
    }
    if (!std::is_sorted(candidates->begin(), candidates->end())) {
      ascending_rows(*candidates, gradients.size(), buffers.ascending);
      rows = {buffers.ascending.data(), buffers.ascending.size()};
    } else {
      rows = {candidates->data(), candidates->size()};
    }
  }
  const std::size_t n = rows.size();
  platform::ThreadPool* workers = n >= kParallelItems ? pool : nullptr;
  const Packing packing = packing_for(rows, gradients, workers);
  platform::PageVector<std::uint64_t>& items = buffers.items;
  items.resize(n);
  platform::parallel_for(workers, kSlices, [&](std::size_t slice) {
    for (std::size_t i = slice_begin(slice, n); i < slice_begin(slice + 1, n); ++i) {
      items[i] = packing.pack(descending_key(gradients[rows[i]]), rows[i]);
    }
  });
  if (packing.width == 0) return packing;  // one key: row order is the order
  platform::radix_sort_bits(items, buffers.scratch, packing.row_bits, packing.width, workers);
  if (packing.low > 0) order_runs_by_full_key(items, gradients, packing, workers);
  return packing;
}

// The first `kept` positions after Fisher-Yates from the last position down, as
// `ChaCha12Rng::shuffle` leaves them: the same draws, but a position past `kept` is final once
// its step is done, so those steps only move the value down and never read the drawn slot.
void shuffle_front(std::span<std::uint64_t> values, std::size_t kept, platform::ChaCha12Rng& rng) {
  for (std::size_t i = values.size(); i > 1; --i) {
    const std::size_t last = i - 1;
    const auto j = static_cast<std::size_t>(rng.uniform_below(i));
    if (last >= kept) {
      values[j] = values[last];
    } else {
      std::swap(values[last], values[j]);
    }
  }
}

}  // namespace

std::vector<std::uint64_t> order_by_absolute_gradient(std::span<const std::uint64_t> candidates,
                                                      std::span<const double> gradients) {
  GossBuffers buffers;
  const Packing packing = order_into(&candidates, gradients, buffers, nullptr);
  std::vector<std::uint64_t> rows(buffers.items.size());
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = packing.row(buffers.items[i]);
  return rows;
}

GossSample select_goss_rows(std::span<const std::uint64_t> candidates,
                            std::span<const double> gradients, GossFractions fractions,
                            std::uint64_t tree_seed) {
  GossBuffers buffers;
  return select_goss_rows(candidates, gradients, fractions, tree_seed, buffers, nullptr);
}

namespace {

GossSample select_ordered(const std::span<const std::uint64_t>* candidates,
                          std::span<const double> gradients, GossFractions fractions,
                          std::uint64_t tree_seed, GossBuffers& buffers,
                          platform::ThreadPool* pool) {
  const Packing packing = order_into(candidates, gradients, buffers, pool);
  platform::PageVector<std::uint64_t>& ordered = buffers.items;
  const std::uint64_t n = ordered.size();
  const double top_share = std::ceil(fractions.top * static_cast<double>(n));
  const std::uint64_t top_count =
      std::min(n, std::max<std::uint64_t>(1, static_cast<std::uint64_t>(top_share)));

  GossSample sample;
  sample.top_count = top_count;
  const std::uint64_t m = n - top_count;
  std::uint64_t other_count = 0;
  if (fractions.other > 0.0 && m > 0) {
    const double other_share = std::ceil(fractions.other * static_cast<double>(m));
    other_count = std::min(static_cast<std::uint64_t>(other_share), m);
  }
  if (other_count > 0) {
    // The shuffle runs over the remaining rows in their sorted order.
    platform::ChaCha12Rng rng(tree_seed ^ kShuffleSalt);
    shuffle_front(std::span<std::uint64_t>(ordered).subspan(top_count), other_count, rng);
    sample.other_weight = (1.0 - fractions.top) / fractions.other;
  }
  sample.rows.resize(top_count + other_count);
  for (std::size_t i = 0; i < sample.rows.size(); ++i) sample.rows[i] = packing.row(ordered[i]);
  return sample;
}

}  // namespace

GossSample select_goss_rows(std::span<const std::uint64_t> candidates,
                            std::span<const double> gradients, GossFractions fractions,
                            std::uint64_t tree_seed, GossBuffers& buffers,
                            platform::ThreadPool* pool) {
  return select_ordered(&candidates, gradients, fractions, tree_seed, buffers, pool);
}

GossSample select_goss_rows(std::span<const double> gradients, GossFractions fractions,
                            std::uint64_t tree_seed, GossBuffers& buffers,
                            platform::ThreadPool* pool) {
  return select_ordered(nullptr, gradients, fractions, tree_seed, buffers, pool);
}

}  // namespace arborvane::core
