#pragma once

// Sorting 64-bit items by a field of their bits, in parallel, with a result that does not
// depend on the pool.

#include <cstdint>

#include "platform/page_allocator.hpp"
#include "platform/parallel.hpp"

namespace arborvane::platform {

// Bits one pass sorts at most.
inline constexpr unsigned kRadixDigitBits = 11;

// Stable least-significant-digit radix sort of `items` by bits [low, low + width) of each item;
// `scratch` is resized and used as the other buffer. A digit every item shares costs its count
// and no scatter. Items are cut into fixed slices that each keep their own bucket positions, so
// the order is the same whoever runs which slice, with or without a pool.
void radix_sort_bits(PageVector<std::uint64_t>& items, PageVector<std::uint64_t>& scratch,
                     unsigned low, unsigned width, ThreadPool* pool);

}  // namespace arborvane::platform
