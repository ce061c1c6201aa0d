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
