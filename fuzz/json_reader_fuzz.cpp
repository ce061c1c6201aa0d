// The JSON reader on arbitrary text. What it accepts must write back, compact and pretty, to
// text that reads to the same value, and writing that value again gives the same text; what it
// refuses is described by a sentence without a final full stop.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.hpp"
#include "platform/json.hpp"

using arborvane::fuzz::require;
namespace platform = arborvane::platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto value = platform::read_json(text);
  if (!value) {
    const std::string& description = value.error().description;
    require(!description.empty() && description.back() != '.');
    return 0;
  }
  for (const bool pretty : {false, true}) {
    const std::string written = platform::write_json(*value, pretty);
    const auto again = platform::read_json(written);
    require(again.has_value() && *again == *value);
    require(platform::write_json(*again, pretty) == written);
  }
  return 0;
}
