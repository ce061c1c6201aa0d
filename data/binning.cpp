/*
 * Turns each numeric column into rank bins and records, for each bin, the largest training value
 * in it. Values become IEEE total-order keys. A stable radix sort orders the rows by key,
 * GroupBinner gives each run of equal keys a bin, and consecutive runs that share a bin merge into
 * one boundary. Non-finite bounds are then settled. Columns whose values are all binary become bit
 * columns and get no boundaries.
 */
#include "data/binning.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>

#include "platform/page_allocator.hpp"
#include "platform/total_order.hpp"

namespace arborvane::data {

// Bounds are compared bit for bit, so two NaN bounds with the same bits are equal and -0.0 differs
// from +0.0. This is what lets a settled, reloaded boundary list compare equal to the trained one.
bool operator==(const NumericBinBoundary& a, const NumericBinBoundary& b) {
  return a.bin == b.bin &&
         std::bit_cast<std::uint64_t>(a.upper_bound) == std::bit_cast<std::uint64_t>(b.upper_bound);
}

namespace {

using platform::total_order_key;

using Keys = platform::PageVector<std::uint64_t>;

// Keys stay in row order here; sort_rows_by_key reorders them later.
Keys keys_of(std::span<const double> values) {
  Keys keys(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) keys[i] = total_order_key(values[i]);
  return keys;
}

// Sorts `keys` (given in row order) and returns the row of each sorted key, equal keys in row
// order. LSD radix sort over bytes: stable by construction, and byte positions where all keys
// agree are skipped.
template <class Index>
platform::PageVector<Index> sort_rows_by_key(Keys& keys) {
  const std::size_t n = keys.size();
  platform::PageVector<Index> rows(n);
  if (n == 0) return rows;
  // One histogram per byte position, filled in a single pass before any pass reorders the keys. A
  // byte's counts do not depend on the keys' order, so they hold for every later pass.
  std::array<std::array<std::size_t, 256>, 8> counts{};
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t key = keys[i];
    rows[i] = static_cast<Index>(i);
    for (int pass = 0; pass < 8; ++pass) ++counts[pass][(key >> (8 * pass)) & 0xFF];
  }
  Keys keys_out(n);
  platform::PageVector<Index> rows_out(n);
  for (int pass = 0; pass < 8; ++pass) {
    auto& count = counts[pass];
    const int shift = 8 * pass;
    // keys is already reordered by earlier passes, but any key works as a probe. If its bucket
    // holds all n keys, this byte is the same everywhere and the pass would change nothing.
    if (count[(keys[0] >> shift) & 0xFF] == n) continue;  // every key has this byte
    std::size_t offset = 0;
    // An exclusive prefix sum turns counts into first slots: counts {3, 0, 2} become {0, 3, 3}.
    for (std::size_t& c : count) {
      const std::size_t here = c;
      c = offset;
      offset += here;
    }
    for (std::size_t i = 0; i < n; ++i) {
      // The slot is taken in input order and then advanced, so keys with equal bytes keep their
      // order. That stability is what makes least-significant-first passes sort the whole key.
      const std::size_t slot = count[(keys[i] >> shift) & 0xFF]++;
      keys_out[slot] = keys[i];
      rows_out[slot] = rows[i];
    }
    // After the swaps the caller's keys are sorted, and bin_sorted relies on it.
    keys.swap(keys_out);
    rows.swap(rows_out);
  }
  return rows;
}

// Chooses the bin of each group of equal values along the sorted order.
class GroupBinner {
 public:
  // Auto bins use a power of two. For n = 10 and 7 distinct values, m is 5 (unless kAutoCap is
  // lower), giving 4 bins. A count of 0 is raised to a single bin.
  GroupBinner(std::uint64_t n, std::uint64_t distinct, NumericBins bins) : n_(n), distinct_(distinct) {
    if (bins.kind == NumericBins::Kind::Auto) {
      const std::uint64_t m =
          std::min({distinct, std::max<std::uint64_t>(1, n / 2), NumericBins::kAutoCap});
      auto_bins_ = m < 2 ? 1 : std::bit_floor(m);
    } else {
      const std::uint64_t b = std::max<std::uint64_t>(1, std::min(bins.count, distinct));
      // More than 65536 bins cannot be numbered in 16 bits: keep the most that can.
      fixed_top_ = std::min<std::uint64_t>(b - 1, std::numeric_limits<std::uint16_t>::max());
      fixed_ = true;
    }
  }

  // `first_position`: sorted position of the group's first element; `group`: its number.
  std::uint16_t bin(std::uint64_t first_position, std::uint64_t group) const {
    // Auto bins follow sorted position, so every bin gets about the same number of rows. With n =
    // 10 and 4 bins, a group starting at position 7 gets 7*4/10 = 2. A group spanning many rows
    // still gets one bin, from its first position.
    if (!fixed_) return static_cast<std::uint16_t>(first_position * auto_bins_ / n_);
    if (distinct_ == 1) return 0;
    // Fixed bins spread groups evenly by group number. With 5 groups and fixed_top_ = 2, groups 0
    // to 4 map to 0, 0, 1, 1, 2. A single group is handled first because it would divide by zero.
    return static_cast<std::uint16_t>(group * fixed_top_ / (distinct_ - 1));
  }

 private:
  std::uint64_t n_;
  std::uint64_t distinct_;
  bool fixed_ = false;
  std::uint64_t auto_bins_ = 1;
  std::uint64_t fixed_top_ = 0;
};

// Needs sorted keys, so that equal keys are adjacent; an empty column has 0 groups.
std::uint64_t count_groups(const Keys& sorted_keys) {
  std::uint64_t groups = sorted_keys.empty() ? 0 : 1;
  for (std::size_t i = 1; i < sorted_keys.size(); ++i) groups += sorted_keys[i] != sorted_keys[i - 1];
  return groups;
}

// Bins and boundaries from the keys of a column's values in row order. Every value is
// recovered from its key, so the values themselves are not needed here.
template <class Index>
NumericBinning bin_sorted(Keys keys, NumericBins bins, bool want_column) {
  // After this call keys is sorted, and rows[i] is the row that keys[i] came from.
  const platform::PageVector<Index> rows = sort_rows_by_key<Index>(keys);
  const std::uint64_t n = keys.size();
  const std::uint64_t groups = count_groups(keys);
  const GroupBinner binner(n, groups, bins);

  NumericBinning result;
  // Bins never decrease along the sorted order, so the last group's bin is the largest and
  // settles the column's width before any bin is written.
  bool wide = false;
  if (n > 0) {
    std::uint64_t last_group_start = n - 1;
    while (last_group_start > 0 && keys[last_group_start - 1] == keys[n - 1]) --last_group_start;
    wide = binner.bin(last_group_start, groups - 1) > std::numeric_limits<std::uint8_t>::max();
  }
  if (want_column) {
    result.column.kind = wide ? BinnedFeatureColumn::Kind::U16 : BinnedFeatureColumn::Kind::U8;
    if (wide) {
      result.column.u16.resize(n);
    } else {
      result.column.u8.resize(n);
    }
  }
  std::uint64_t group = 0;
  for (std::size_t start = 0; start < n; ++group) {
    std::size_t end = start + 1;
    while (end < n && keys[end] == keys[start]) ++end;
    const std::uint16_t bin = binner.bin(start, group);
    const double value = platform::total_order_value(keys[start]);
    // Keys ascend, so a group that shares the previous group's bin only raises that boundary. In
    // the fixed example, groups 0 and 1 give one bin-0 boundary holding group 1's value.
    if (!result.boundaries.empty() && result.boundaries.back().bin == bin) {
      result.boundaries.back().upper_bound = value;
    } else {
      result.boundaries.push_back({bin, value});
    }
    if (want_column && wide) {
      for (std::size_t i = start; i < end; ++i) result.column.u16[rows[i]] = bin;
    } else if (want_column) {
      for (std::size_t i = start; i < end; ++i) {
        result.column.u8[rows[i]] = static_cast<std::uint8_t>(bin);
      }
    }
    start = end;
  }
  settle_non_finite_bounds(result.boundaries);
  return result;
}

NumericBinning bin_keys(Keys keys, NumericBins bins, bool want_column) {
  // 32-bit row indices whenever the row count fits, halving the sort's row scratch.
  if (keys.size() <= std::numeric_limits<std::uint32_t>::max()) {
    return bin_sorted<std::uint32_t>(std::move(keys), bins, want_column);
  }
  return bin_sorted<std::uint64_t>(std::move(keys), bins, want_column);
}

NumericBinning bin_values(std::span<const double> values, NumericBins bins, bool want_column) {
  return bin_keys(keys_of(values), bins, want_column);
}

bool all_binary(std::span<const double> values) {
  return std::all_of(values.begin(), values.end(), is_binary_value);
}

BinnedFeatureColumn binary_column(std::span<const double> values) {
  BinnedFeatureColumn column;
  column.kind = BinnedFeatureColumn::Kind::Binary;
  column.bits = BitVector(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) column.bits.set(i, values[i] == 1.0);
  return column;
}

}  // namespace

void settle_non_finite_bounds(std::vector<NumericBinBoundary>& boundaries) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const auto finite = [](const NumericBinBoundary& b) { return std::isfinite(b.upper_bound); };
  const auto first = std::find_if(boundaries.begin(), boundaries.end(), finite);
  if (first == boundaries.end()) {
    const std::size_t n = boundaries.size();
    for (std::size_t i = 0; i < n; ++i) {
      // With no finite bound, 1 bound gives +inf, 2 give +inf, +NaN, and 3 give -inf, +inf, +NaN.
      const std::size_t infinities = n >= 3 ? 2 : 1;
      boundaries[i].upper_bound = i >= infinities ? nan : n >= 3 && i == 0 ? -kInf : kInf;
    }
    return;
  }
  // last points one past the final finite bound.
  const auto last = std::find_if(boundaries.rbegin(), boundaries.rend(), finite).base();
  for (auto it = boundaries.begin(); it != first; ++it) {
    // -nan is a quiet NaN with its sign bit set.
    it->upper_bound = it + 1 == first ? -kInf : -nan;
  }
  for (auto it = first; it != last; ++it) {
    if (!finite(*it)) it->upper_bound = nan;
  }
  for (auto it = last; it != boundaries.end(); ++it) it->upper_bound = it == last ? kInf : nan;
}

BinnedFeatureColumn build_binned_feature_column(std::span<const double> values, NumericBins bins) {
  // The binary test comes first, so a binary column ignores bins.
  if (all_binary(values)) return binary_column(values);
  return bin_values(values, bins, true).column;
}

std::vector<NumericBinBoundary> numeric_bin_boundaries(std::span<const double> values,
                                                       NumericBins bins) {
  return bin_values(values, bins, false).boundaries;
}

NumericBinning bin_numeric_column(std::span<const double> values, NumericBins bins) {
  return bin_values(values, bins, true);
}

NumericBinning bin_numeric_column(std::vector<double>&& values, NumericBins bins) {
  Keys keys = keys_of(values);
  // Swapping with an empty vector frees the values before the radix sort takes its scratch.
  std::vector<double>().swap(values);
  return bin_keys(std::move(keys), bins, true);
}

}  // namespace arborvane::data
