#pragma once

// When a growth step is worth handing to the pool. Only the schedule depends on these numbers,
// never a result: every parallel step gives the same bits on the calling thread.

#include <cstddef>

#include "platform/parallel.hpp"

namespace arborvane::core::parallel_work {

// Work (cell updates, or rough nanoseconds) below which a step runs on the calling thread:
// waking the pool's workers costs tens of microseconds.
inline constexpr std::size_t kMinimum = std::size_t{1} << 18;
// Regression's scoring of a node's or level's candidates, where each task is a long pass (a
// histogram walk, or the node's rows for median and oblivious scoring) and pays off sooner.
inline constexpr std::size_t kMinimumColumnCells = std::size_t{1} << 15;

// Tree growth hands a node's whole subtree to the pool once the node holds at most this share
// of the tree's rows: the tasks are then many enough to balance, and the nodes above few enough
// that their own steps (spread inside the node where large) cost little on one thread.
inline constexpr std::size_t kSubtreeShare = 16;
// Below this many rows a whole tree is cheaper than waking the pool for its subtrees.
inline constexpr std::size_t kMinimumSubtreeRows = std::size_t{1} << 12;

// The pool for a step of about `work`, or none for a small one.
inline platform::ThreadPool* pool_for(platform::ThreadPool* pool, std::size_t work,
                                      std::size_t minimum = kMinimum) {
  return work >= minimum ? pool : nullptr;
}

}  // namespace arborvane::core::parallel_work
