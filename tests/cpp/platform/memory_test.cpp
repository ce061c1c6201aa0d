// Large scratch arrays on mapped pages, the total-order key and its inverse, and handing free
// heap memory back.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "platform/memory.hpp"
#include "platform/page_allocator.hpp"
#include "platform/total_order.hpp"

namespace arborvane::platform {
namespace {

// Growing from heap-sized to page-mapped storage and back keeps every value; copies and moves
// between vectors of the allocator work like those of std::vector.
TEST(PageVector, KeepsValuesAcrossTheMappedSize) {
  PageVector<std::uint32_t> values;
  const std::size_t large = kMappedArrayBytes / sizeof(std::uint32_t) * 3 + 7;
  for (std::size_t i = 0; i < large; ++i) {
    values.push_back(static_cast<std::uint32_t>(i * 2654435761U));
  }
  for (std::size_t i = 0; i < large; i += 4099) {
    ASSERT_EQ(values[i], static_cast<std::uint32_t>(i * 2654435761U));
  }
  PageVector<std::uint32_t> copy = values;
  values.resize(10);
  values.shrink_to_fit();
  EXPECT_EQ(values.size(), 10U);
  EXPECT_EQ(values[9], copy[9]);
  const PageVector<std::uint32_t> moved = std::move(copy);
  EXPECT_EQ(moved.size(), large);
  EXPECT_EQ(moved.back(), static_cast<std::uint32_t>((large - 1) * 2654435761U));
  release_free_memory();  // only free memory goes: live vectors keep their values
  EXPECT_EQ(moved[large / 2], static_cast<std::uint32_t>(large / 2 * 2654435761U));
}

// Within a cache's scope a freed mapped array's pages serve the next array that fits (a smaller
// one too), and arrays outliving the scope, or freed without one, are unmapped whole.
TEST(ArrayPageCache, ReusesFreedMappingsInItsScope) {
  const std::size_t large = kMappedArrayBytes / sizeof(std::uint64_t) * 4;
  PageVector<std::uint64_t> outliving;
  {
    ArrayPageCache cache;
    const std::uint64_t* first = nullptr;
    {
      PageVector<std::uint64_t> values(large, 7);
      first = values.data();
    }
    EXPECT_GT(cache.cached_bytes(), large * sizeof(std::uint64_t));
    PageVector<std::uint8_t> smaller(kMappedArrayBytes * 2, 1);
    EXPECT_EQ(static_cast<const void*>(smaller.data()), static_cast<const void*>(first));
    EXPECT_EQ(cache.cached_bytes(), 0U);
    outliving.assign(large, 3);
    {
      ArrayPageCache inner;  // the innermost cache in scope takes what is freed
      smaller = PageVector<std::uint8_t>();
      EXPECT_GT(inner.cached_bytes(), 0U);
    }
    EXPECT_EQ(cache.cached_bytes(), 0U);
  }
  EXPECT_EQ(outliving[large - 1], 3U);
  outliving = PageVector<std::uint64_t>();  // after the scope: unmapped
}

TEST(TotalOrder, ValueOfKeyRestoresEveryBit) {
  std::vector<double> values{-std::numeric_limits<double>::quiet_NaN(),
                             -std::numeric_limits<double>::infinity(),
                             -1.5,
                             -std::numeric_limits<double>::denorm_min(),
                             -0.0,
                             0.0,
                             std::numeric_limits<double>::denorm_min(),
                             1.0,
                             std::numeric_limits<double>::max(),
                             std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::quiet_NaN(),
                             std::bit_cast<double>(std::uint64_t{0x7FF0000000000123})};
  std::mt19937_64 random(3);
  for (int i = 0; i < 1000; ++i) values.push_back(std::bit_cast<double>(random()));
  for (const double value : values) {
    EXPECT_EQ(std::bit_cast<std::uint64_t>(total_order_value(total_order_key(value))),
              std::bit_cast<std::uint64_t>(value));
  }
}

}  // namespace
}  // namespace arborvane::platform
