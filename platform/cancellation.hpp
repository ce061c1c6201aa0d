#pragma once

// Cooperative cancellation of long work (training, large predictions). The caller owns one
// token per call and makes it current on its thread with a CancellationScope; the work checks
// it at safe points with check_cancelled(), which throws Cancelled once the token has been
// requested, so the work unwinds through its own destructors and nothing is left half-built.
// The thread pool carries the submitting thread's token to its workers for each job, so safe
// points read the same token on every thread of the call, and calls on other threads with
// tokens of their own never see it.

#include <atomic>

namespace arborvane::platform {

// What check_cancelled throws. Not a std::exception: no handler for ordinary failures may
// mistake it for one.
struct Cancelled {};

class CancellationToken {
 public:
  // May be called from any thread, any number of times.
  void request() noexcept { requested_.store(true, std::memory_order_relaxed); }
  bool requested() const noexcept { return requested_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> requested_{false};
};

// Makes `token` (null: none) the one this thread's safe points check, for the scope's life;
// the previous one comes back afterwards.
class CancellationScope {
 public:
  explicit CancellationScope(const CancellationToken* token) noexcept;
  CancellationScope(const CancellationScope&) = delete;
  CancellationScope& operator=(const CancellationScope&) = delete;
  ~CancellationScope();

 private:
  const CancellationToken* previous_;
};

// The token this thread's safe points check, or null.
const CancellationToken* current_cancellation() noexcept;

// A safe point: throws Cancelled when this thread's token has been requested.
void check_cancelled();

}  // namespace arborvane::platform
