// The CBOR reader on arbitrary bytes: skipping, a typed walk of whatever the bytes hold, and
// the writer's integers and floats read back unchanged.
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

#include "fuzz/fuzz_support.hpp"
#include "platform/cbor.hpp"

namespace {

using arborvane::platform::CborReader;
using arborvane::platform::CborWriter;
using arborvane::fuzz::require;

// Reads the value at the reader's position through the typed calls, choosing each call from
// the initial byte; maps are read twice, the second time after rewinding.
void walk(CborReader& in, std::span<const std::uint8_t> bytes, std::size_t budget) {
  if (budget == 0 || in.position() >= bytes.size()) {
    in.skip_value();
    return;
  }
  const std::uint8_t initial = bytes[in.position()];
  switch (initial >> 5) {
    case 0:
      if (initial & 1) {
        in.read_u8();
      } else {
        in.read_unsigned();
      }
      return;
    case 3:
      in.read_text();
      return;
    case 4:
      in.begin_array();
      while (in.next_element()) walk(in, bytes, budget - 1);
      return;
    case 5: {
      const std::size_t count = in.begin_map();
      std::string_view key;
      if (count == 0) {
        require(!in.next_key(key));
        return;
      }
      // Look at the first entry, go back, then read every entry typed.
      const CborReader::MapMark mark = in.mark_map();
      require(in.next_key(key));
      in.skip_value();
      in.rewind_map(mark);
      while (in.next_key(key)) walk(in, bytes, budget - 1);
      return;
    }
    case 7:
      if (initial == 0xF4 || initial == 0xF5) {
        in.read_bool();
      } else if (initial == 0xF6) {
        require(in.read_null());
      } else {
        in.read_float();
      }
      return;
    default:
      in.skip_value();
      return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  {
    CborReader in(bytes);
    try {
      in.skip_value();
      require(in.position() <= size);
    } catch (const CborReader::Failure& failure) {
      require(!failure.error.description.empty());
    }
  }
  {
    CborReader in(bytes);
    try {
      walk(in, bytes, 64);
      require(in.position() <= size);
    } catch (const CborReader::Failure&) {
    }
  }
  if (size >= 8) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, data, 8);
    CborWriter out;
    out.float_value(std::bit_cast<double>(bits));
    out.unsigned_value(bits);
    out.integer_value(static_cast<std::int64_t>(bits));
    const std::vector<std::uint8_t> written = out.take();
    CborReader in(written);
    require(std::bit_cast<std::uint64_t>(in.read_float()) == bits);
    require(in.read_unsigned() == bits);
    in.skip_value();
    require(in.at_end());
  }
  return 0;
}
