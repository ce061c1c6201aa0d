/*
 * Implements radix_sort_bits as least-significant-digit passes over the field, split into equal
 * digits of at most kRadixDigitBits bits. Each pass counts digits per fixed slice, turns the
 * counts into per-slice start positions bucket by bucket, then scatters every slice into scratch
 * and swaps the buffers. Slices depend only on n, and each keeps its own positions, so the output
 * order is the same with any pool.
 */
#include "platform/radix_sort.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>
#include <vector>

namespace arborvane::platform {

namespace {

constexpr std::size_t kSlices = 8;
using DigitCounts = std::array<std::size_t, std::size_t{1} << kRadixDigitBits>;

// Slice bounds: for n = 10 they fall at 0, 1, 2, 3, 5, 6, 7, 8, 10, so every item is in exactly
// one slice.
std::size_t slice_begin(std::size_t slice, std::size_t n) { return slice * n / kSlices; }

}  // namespace

void radix_sort_bits(PageVector<std::uint64_t>& items, PageVector<std::uint64_t>& scratch,
                     unsigned low, unsigned width, ThreadPool* pool) {
  const std::size_t n = items.size();
  if (width == 0 || n < 2) return;
  // Width 20 gives 2 passes of 10 bits and 1024 buckets; width 11 gives one pass of 11 bits.
  const unsigned passes = (width + kRadixDigitBits - 1) / kRadixDigitBits;
  const unsigned digit_bits = (width + passes - 1) / passes;
  const std::size_t buckets = std::size_t{1} << digit_bits;
  std::vector<DigitCounts> offsets(kSlices);  // per slice, then per bucket
  scratch.resize(n);
  for (unsigned pass = 0; pass < passes; ++pass) {
    const unsigned shift = low + pass * digit_bits;
    parallel_for(pool, kSlices, [&](std::size_t slice) {
      DigitCounts& mine = offsets[slice];
      std::fill_n(mine.begin(), buckets, std::size_t{0});
      for (std::size_t i = slice_begin(slice, n); i < slice_begin(slice + 1, n); ++i) {
        ++mine[(items[i] >> shift) & (buckets - 1)];
      }
    });
    // Bucket by bucket, each slice's items go after the earlier slices' items of that bucket.
    std::size_t position = 0;
    bool shared_digit = false;
    for (std::size_t bucket = 0; bucket < buckets && !shared_digit; ++bucket) {
      const std::size_t bucket_start = position;
      for (std::size_t slice = 0; slice < kSlices; ++slice) {
        // The slot becomes this slice's start in the bucket, and position moves past its count.
        position += std::exchange(offsets[slice][bucket], position);
      }
      // One bucket holding all n items means every item shares this digit; the loop stops with
      // later offsets unconverted, which is harmless because the scatter is skipped.
      shared_digit = position - bucket_start == n;
    }
    if (shared_digit) continue;
    parallel_for(pool, kSlices, [&](std::size_t slice) {
      DigitCounts& next = offsets[slice];
      for (std::size_t i = slice_begin(slice, n); i < slice_begin(slice + 1, n); ++i) {
        const std::uint64_t item = items[i];
        scratch[next[(item >> shift) & (buckets - 1)]++] = item;
      }
    });
    // Swapping after each scatter keeps the sorted result in items whatever the number of passes.
    items.swap(scratch);
  }
}

}  // namespace arborvane::platform
