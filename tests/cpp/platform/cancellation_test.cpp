/*
 * Tests thread-local cancellation. CancellationScope installs a token for the current thread and
 * restores the previous one when it ends. check_cancelled throws Cancelled only when the current
 * token has been requested. ThreadPool::parallel_for hands the submitter's token to its workers
 * for that job only.
 */
#include "platform/cancellation.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <thread>

#include "platform/parallel.hpp"

namespace arborvane::platform {
namespace {

TEST(Cancellation, SafePointsThrowOnlyOnceTheCurrentTokenIsRequested) {
  EXPECT_NO_THROW(check_cancelled());  // no token at all
  CancellationToken token;
  const CancellationScope scope(&token);
  EXPECT_EQ(current_cancellation(), &token);
  EXPECT_NO_THROW(check_cancelled());
  token.request();
  EXPECT_THROW(check_cancelled(), Cancelled);
  token.request();  // requesting again changes nothing
  EXPECT_THROW(check_cancelled(), Cancelled);
}

TEST(Cancellation, ScopesNestAndRestoreTheOuterToken) {
  CancellationToken outer;
  CancellationToken inner;
  outer.request();
  const CancellationScope outer_scope(&outer);
  {
    const CancellationScope inner_scope(&inner);
    EXPECT_NO_THROW(check_cancelled());
    // A null scope hides the requested outer token. Once both inner scopes end, the outer token is
    // current again and the check throws.
    const CancellationScope none(nullptr);
    EXPECT_EQ(current_cancellation(), nullptr);
  }
  EXPECT_THROW(check_cancelled(), Cancelled);
}

TEST(Cancellation, AThreadSeesOnlyItsOwnToken) {
  CancellationToken requested;
  requested.request();
  const CancellationScope scope(&requested);
  bool other_thread_threw = true;
  std::thread other([&] {
    CancellationToken own;
    // The new thread starts without the creator's requested token and installs its own unrequested
    // one, so its check must not throw.
    const CancellationScope own_scope(&own);
    try {
      check_cancelled();
      other_thread_threw = false;
    } catch (const Cancelled&) {
    }
  });
  other.join();
  EXPECT_FALSE(other_thread_threw);
}

TEST(Cancellation, PoolWorkersCheckTheSubmittersToken) {
  for (const std::size_t threads : {1, 2, 7}) {
    SCOPED_TRACE(threads);
    auto pool = ThreadPool::create(threads);
    ASSERT_TRUE(pool.has_value());
    CancellationToken token;
    const CancellationScope scope(&token);
    std::atomic<std::size_t> seen{0};
    (*pool)->parallel_for(100, [&](std::size_t) {
      // Every index must see the submitting thread's token, whatever the pool size.
      if (current_cancellation() == &token) ++seen;
    });
    EXPECT_EQ(seen.load(), 100u);
    token.request();
    std::atomic<std::size_t> ran{0};
    EXPECT_THROW((*pool)->parallel_for(100, [&](std::size_t) { ++ran; }), Cancelled);
    EXPECT_EQ(ran.load(), 0u);  // every chunk starts with a safe point
    // The workers forget the token with the job.
    const CancellationScope cleared(nullptr);
    // With no current token, the workers must not check against the token requested for the
    // previous job.
    EXPECT_NO_THROW((*pool)->parallel_for(100, [](std::size_t) { check_cancelled(); }));
  }
}

}  // namespace
}  // namespace arborvane::platform
