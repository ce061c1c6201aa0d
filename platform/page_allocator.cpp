#include "platform/page_allocator.hpp"

#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace arborvane::platform {

void* allocate_array_bytes(std::size_t bytes) {
#if defined(__linux__)
  if (bytes >= kMappedArrayBytes) {
    void* pages = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) throw std::bad_alloc();
    return pages;
  }
#endif
  return ::operator new(bytes);
}

void release_array_bytes(void* pointer, std::size_t bytes) {
#if defined(__linux__)
  if (bytes >= kMappedArrayBytes) {
    munmap(pointer, bytes);
    return;
  }
#endif
  ::operator delete(pointer, bytes);
}

}  // namespace arborvane::platform
