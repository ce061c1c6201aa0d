/*
 * Renders an OptimizeError as display text by visiting its variant: one sentence giving the
 * requested and available core counts, or the thread pool's failure message.
 */
#include "core/lib/optimize_error.hpp"

#include "platform/overloaded.hpp"
#include "platform/str_cat.hpp"

namespace arborvane::core {

std::string OptimizeError::to_string() const {
  return std::visit(
      platform::Overloaded{
          [](const InvalidPhysicalCoreCount& e) {
            return platform::str_cat("Requested ", e.requested,
                                     " physical cores, but the available physical core count is ",
                                     e.available, ".");
          },
          [](const ThreadPoolBuildFailed& e) {
            return platform::str_cat("Failed to build inference thread pool: ", e.message, ".");
          },
      },
      error);
}

}  // namespace arborvane::core
