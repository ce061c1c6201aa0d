#pragma once

// An allocator for large flat scratch arrays that takes them straight from the system and gives
// them straight back. The C heap keeps large blocks freed by a thread inside that thread's heap
// (and, once one such block is freed, serves later ones of that size from the heap too), so a
// phase's scratch can stay resident after the phase; pages mapped for one array cannot.

#include <cstddef>
#include <vector>

namespace arborvane::platform {

// Arrays from this size on are mapped pages; smaller ones come from the ordinary heap.
inline constexpr std::size_t kMappedArrayBytes = std::size_t{1} << 20;

// Throws std::bad_alloc when the system has no memory for it.
void* allocate_array_bytes(std::size_t bytes);
void release_array_bytes(void* pointer, std::size_t bytes);

// Mapped arrays freed on a thread while a cache is in scope there stay mapped in the cache, and
// later arrays on that thread take the smallest cached mapping they fit in: a loop whose every
// iteration makes and frees the same large scratch (one phase's arrays, then the next's) keeps
// reusing the pages it has instead of mapping, clearing and unmapping them each time, and one
// phase's freed pages serve the next phase instead of adding to them. Arrays freed after the
// scope, or on other threads, are unmapped as usual.
class ArrayPageCache {
 public:
  ArrayPageCache();
  ArrayPageCache(const ArrayPageCache&) = delete;
  ArrayPageCache& operator=(const ArrayPageCache&) = delete;
  // Unmaps the cached mappings; arrays still in use stay valid.
  ~ArrayPageCache();

  // Bytes of the mappings now cached (free for reuse).
  std::size_t cached_bytes() const;

 private:
  friend void* allocate_array_bytes(std::size_t bytes);
  friend void release_array_bytes(void* pointer, std::size_t bytes);
  struct Mapping {
    void* base = nullptr;
    std::size_t bytes = 0;
  };
  std::vector<Mapping> free_;
  ArrayPageCache* previous_ = nullptr;
};

template <class T>
struct PageAllocator {
  using value_type = T;

  PageAllocator() = default;
  template <class U>
  explicit(false) PageAllocator(const PageAllocator<U>&) {}

  T* allocate(std::size_t n) { return static_cast<T*>(allocate_array_bytes(n * sizeof(T))); }
  void deallocate(T* pointer, std::size_t n) { release_array_bytes(pointer, n * sizeof(T)); }

  template <class U>
  friend bool operator==(const PageAllocator&, const PageAllocator<U>&) {
    return true;
  }
};

template <class T>
using PageVector = std::vector<T, PageAllocator<T>>;

}  // namespace arborvane::platform
