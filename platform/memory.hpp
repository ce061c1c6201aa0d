#pragma once

#include <cstddef>

namespace arborvane::platform {

// Work on inputs below this many bytes (as 64-bit values) frees too little scratch to be worth
// handing back.
inline constexpr std::size_t kReleaseAfterBytes = std::size_t{32} << 20;

// Hands the C heap's free pages back to the system. Large scratch buffers freed by pool threads
// stay in those threads' heaps, where the next phase, allocating on another thread, cannot
// reuse them: without this, the memory of a finished phase stays resident beside the next
// one's. Releases only what is already free; every live allocation is left as it is.
void release_free_memory();

}  // namespace arborvane::platform
