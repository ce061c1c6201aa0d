#pragma once

#include <cstddef>
#include <string_view>

namespace arborvane::platform {

// Length of the well-formed UTF-8 sequence starting at p (lead byte >= 0x80), or 0 when it is
// ill-formed: overlong forms, surrogates and code points above U+10FFFF are rejected.
std::size_t utf8_sequence_length(const unsigned char* p, const unsigned char* end);

// Whether the whole text is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

}  // namespace arborvane::platform
