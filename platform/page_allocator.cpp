/*
 * Arrays of kMappedArrayBytes or more get anonymous mmap pages on Linux; smaller ones, and all
 * arrays elsewhere, come from operator new. Each mapping keeps its mapped size in a 64-byte header
 * before the array, so release unmaps all of it even when the array was given a larger cached
 * mapping. ArrayPageCache objects form a per-thread stack through current_cache: while one is
 * innermost, freed mappings go into its list and allocations take from it. Allocation and release
 * must pass the same byte count, since that count alone chooses the path.
 */
#include "platform/page_allocator.hpp"

#include <algorithm>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace arborvane::platform {

namespace {

// Innermost cache of this thread: each constructor pushes itself and each destructor restores the
// one before, so caches on a thread must end in reverse order of creation.
thread_local ArrayPageCache* current_cache = nullptr;

#if defined(__linux__)
// Each mapping starts with its own size, so an array handed a larger cached mapping still
// unmaps all of it. The offset keeps the array aligned for any element type.
constexpr std::size_t kHeaderBytes = 64;

// mmap signals failure with MAP_FAILED rather than null; throwing bad_alloc keeps the failure
// behaviour of operator new.
void* map_pages(std::size_t bytes) {
  void* pages = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) throw std::bad_alloc();
  return pages;
}
#endif

}  // namespace

ArrayPageCache::ArrayPageCache() : previous_(current_cache) { current_cache = this; }

ArrayPageCache::~ArrayPageCache() {
  current_cache = previous_;
#if defined(__linux__)
  for (const Mapping& mapping : free_) munmap(mapping.base, mapping.bytes);
#endif
}

std::size_t ArrayPageCache::cached_bytes() const {
  std::size_t total = 0;
  for (const Mapping& mapping : free_) total += mapping.bytes;
  return total;
}

void* allocate_array_bytes(std::size_t bytes) {
#if defined(__linux__)
  if (bytes >= kMappedArrayBytes) {
    const std::size_t needed = bytes + kHeaderBytes;
    void* base = nullptr;
    std::size_t mapped = needed;
    if (ArrayPageCache* cache = current_cache) {
      auto& free = cache->free_;
      auto best = free.end();
      // Best fit: needing 3 MiB plus 64 bytes with 8 MiB and 4 MiB mappings cached, the 4 MiB one
      // is taken, and its full 4 MiB goes into the header.
      for (auto it = free.begin(); it != free.end(); ++it) {
        if (it->bytes >= needed && (best == free.end() || it->bytes < best->bytes)) best = it;
      }
      if (best != free.end()) {
        base = best->base;
        mapped = best->bytes;
        free.erase(best);
      }
    }
    if (base == nullptr) base = map_pages(needed);
    *static_cast<std::size_t*>(base) = mapped;
    return static_cast<char*>(base) + kHeaderBytes;
  }
#endif
  return ::operator new(bytes);
}

void release_array_bytes(void* pointer, std::size_t bytes) {
#if defined(__linux__)
  if (bytes >= kMappedArrayBytes) {
    void* base = static_cast<char*>(pointer) - kHeaderBytes;
    // The header gives the size actually mapped, which can exceed bytes plus the header when a
    // cached mapping was reused.
    const std::size_t mapped = *static_cast<const std::size_t*>(base);
    if (ArrayPageCache* cache = current_cache) {
      try {
        // push_back can throw while growing the list; the mapping is then unmapped below instead
        // of leaking.
        cache->free_.push_back({base, mapped});
        return;
      } catch (const std::bad_alloc&) {
        // No room to remember it: let it go instead.
      }
    }
    munmap(base, mapped);
    return;
  }
#endif
  ::operator delete(pointer, bytes);
}

}  // namespace arborvane::platform
