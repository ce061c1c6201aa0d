/*
 * Builds the executor and runs row kernels either on the calling thread or on a pool that all
 * copies of the executor share. create makes a pool only for more than one thread, so pool_ is
 * null at one thread, and both run paths then take their plain loop, which never touches the pool.
 */
#include "core/runtime/inference_executor.hpp"

#include <algorithm>

#include "platform/check.hpp"

namespace arborvane::core {

std::expected<InferenceExecutor, OptimizeError> InferenceExecutor::create(std::uint64_t threads) {
  AV_CHECK(threads >= 1, "inference thread count is at least 1");
  InferenceExecutor executor;
  executor.threads_ = threads;
  if (threads == 1) return executor;
  auto pool = platform::ThreadPool::create(threads);
  if (!pool) {
    return std::unexpected(OptimizeError{OptimizeError::ThreadPoolBuildFailed{pool.error()}});
  }
  executor.pool_ = std::shared_ptr<platform::ThreadPool>(std::move(*pool));
  return executor;
}

void InferenceExecutor::fill_chunks(
    std::span<double> out, std::size_t chunk_size,
    const std::function<void(std::uint64_t, std::span<double>)>& kernel) const {
  AV_CHECK(chunk_size > 0, "chunk size is positive");
  // Ceiling division: 1000 entries in chunks of 256 give 4 chunks, the last one holding 1000 - 768
  // = 232 entries.
  const std::size_t chunks = (out.size() + chunk_size - 1) / chunk_size;
  const auto run = [&](std::size_t c) {
    const std::size_t first = c * chunk_size;
    kernel(first, out.subspan(first, std::min(chunk_size, out.size() - first)));
  };
  if (threads_ != 1 && out.size() >= kParallelRowThreshold) {
    AV_CHECK(pool_ != nullptr, "thread pool exists when parallel inference is enabled");
    pool_->parallel_for(chunks, run);
    return;
  }
  for (std::size_t c = 0; c < chunks; ++c) run(c);
}

void InferenceExecutor::for_each(std::size_t n, bool parallel,
                                 const std::function<void(std::size_t)>& body) const {
  // No size threshold applies here, unlike fill_chunks: the caller's flag alone decides whether
  // the pool is used.
  if (parallel && threads_ != 1) {
    AV_CHECK(pool_ != nullptr, "thread pool exists when parallel inference is enabled");
    pool_->parallel_for(n, body);
    return;
  }
  for (std::size_t i = 0; i < n; ++i) body(i);
}

}  // namespace arborvane::core
