#pragma once

#include <cstdint>
#include <span>

namespace arborvane::platform {

// Asks the kernel to back the whole 2 MiB pages inside `block`, a fresh buffer about to be
// filled, with huge pages: filling it then takes one page fault per 2 MiB instead of one per
// 4 KiB, which for tens of megabytes costs more than writing them. Advice only, with no effect
// on the contents; ignored where the kernel does not offer it and for blocks too small to hold
// a huge page.
void prefer_huge_pages(std::span<std::uint8_t> block);

}  // namespace arborvane::platform
