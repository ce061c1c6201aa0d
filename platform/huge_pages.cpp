#include "platform/huge_pages.hpp"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace arborvane::platform {

void prefer_huge_pages(std::span<std::uint8_t> block) {
#if defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kHugePage = std::uintptr_t{1} << 21;
  const auto begin = reinterpret_cast<std::uintptr_t>(block.data());
  const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (begin + block.size()) & ~(kHugePage - 1);
  // A refusal (no transparent huge pages in this kernel) leaves ordinary pages: nothing to do.
  if (last > first) {
    static_cast<void>(madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE));
  }
#else
  static_cast<void>(block);
#endif
}

}  // namespace arborvane::platform
