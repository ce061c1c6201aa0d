/*
 * Keeps one token pointer per thread: a scope installs its token and restores the previous one
 * when it is destroyed, so scopes nest; check_cancelled reads that pointer and throws Cancelled
 * once the token is requested.
 */
#include "platform/cancellation.hpp"

namespace arborvane::platform {

namespace {

thread_local const CancellationToken* current_token = nullptr;

}  // namespace

CancellationScope::CancellationScope(const CancellationToken* token) noexcept
    : previous_(current_token) {
  current_token = token;
}

CancellationScope::~CancellationScope() { current_token = previous_; }

const CancellationToken* current_cancellation() noexcept { return current_token; }

void check_cancelled() {
  const CancellationToken* token = current_token;
  if (token != nullptr && token->requested()) [[unlikely]] {
    throw Cancelled{};
  }
}

}  // namespace arborvane::platform
