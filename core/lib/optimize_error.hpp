#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace arborvane::core {

// Why a model could not be optimized for inference. Display texts reach Python unchanged as
// ValueError.
struct OptimizeError {
  struct InvalidPhysicalCoreCount {
    std::uint64_t requested;
    std::uint64_t available;
  };
  struct ThreadPoolBuildFailed {
    std::string message;
  };

  std::variant<InvalidPhysicalCoreCount, ThreadPoolBuildFailed> error;

  std::string to_string() const;
};

}  // namespace arborvane::core
