/*
 * Checks UTF-8 by skipping eight-byte runs of ASCII with one mask test, then walking the rest:
 * ASCII bytes advance by one, and any other byte must start a sequence that utf8_sequence_length
 * accepts.
 */
#include "platform/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace arborvane::platform {

std::size_t utf8_sequence_length(const unsigned char* p, const unsigned char* end) {
  const unsigned char lead = p[0];
  std::size_t length = 0;
  // Narrowed second-byte ranges reject overlong forms (E0, F0), surrogates (ED) and code points
  // above U+10FFFF (F4).
  unsigned char second_min = 0x80;
  unsigned char second_max = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) second_min = 0xA0;
    if (lead == 0xED) second_max = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) second_min = 0x90;
    if (lead == 0xF4) second_max = 0x8F;
  } else {
    // Bytes 80 to C1 (continuations and overlong two-byte leads) and F5 and above never start a
    // sequence.
    return 0;
  }
  if (static_cast<std::size_t>(end - p) < length) return 0;
  if (p[1] < second_min || p[1] > second_max) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
  }
  return length;
}

bool is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  // ASCII, the usual case, eight bytes at a time.
  while (end - p >= 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, p, sizeof(word));
    // Any high bit in the word stops the fast loop; the byte-wise loop resumes at the start of
    // that word.
    if ((word & 0x8080808080808080u) != 0) break;
    p += 8;
  }
  while (p != end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const std::size_t length = utf8_sequence_length(p, end);
    if (length == 0) return false;
    p += length;
  }
  return true;
}

}  // namespace arborvane::platform
