#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>

#include "core/lib/optimize_error.hpp"
#include "platform/parallel.hpp"

namespace arborvane::core {

// Inputs below this many rows run on the calling thread whatever the thread count.
inline constexpr std::uint64_t kParallelRowThreshold = 256;

// The thread setting of an optimized model and its private pool: exactly `threads` workers,
// none for one thread. Copies share the pool; it stops when the last copy goes.
class InferenceExecutor {
 public:
  // `threads` is at least 1 (callers reject 0 first).
  static std::expected<InferenceExecutor, OptimizeError> create(std::uint64_t threads);

  std::uint64_t threads() const { return threads_; }
  // Null exactly when threads() is 1.
  platform::ThreadPool* pool() const { return pool_.get(); }

  // Splits `out` into consecutive chunks of `chunk_size` (the last one shorter) and calls
  // kernel(first_row, chunk) for each. With more than one thread and at least 256 entries the
  // chunks run on the pool; otherwise in order on the calling thread. Chunks never overlap, so
  // the result does not depend on scheduling.
  void fill_chunks(std::span<double> out, std::size_t chunk_size,
                   const std::function<void(std::uint64_t, std::span<double>)>& kernel) const;

  // Calls body(i) for i in [0, n): on the pool when `parallel` holds and there is one.
  void for_each(std::size_t n, bool parallel, const std::function<void(std::size_t)>& body) const;

 private:
  std::uint64_t threads_ = 1;
  std::shared_ptr<platform::ThreadPool> pool_;
};

}  // namespace arborvane::core
