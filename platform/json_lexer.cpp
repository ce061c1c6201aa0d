/*
 * Turns JSON text into strings and numbers for the lexer. Every failure goes through fail, which
 * stores a message in error_ and returns false so callers can simply return its result.
 * parse_string_view first tries to return a view straight into the input and, only on an escape or
 * non-ASCII byte, decodes into the caller's scratch via parse_string and parse_escape. A number is
 * read in two steps: scan_number checks the grammar and records where its parts lie in NumberText,
 * then number_value converts that text, calling exceeds_one when a double is out of range.
 */
#include "platform/json_lexer.hpp"

#include <array>
#include <charconv>
#include <system_error>

#include "platform/str_cat.hpp"
#include "platform/utf8.hpp"

namespace arborvane::platform {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a non-hex character, which parse_hex4 turns into an error.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes as one to four bytes; for example 0xE9 becomes 0xC3 0xA9. parse_escape rejects lone
// surrogates and combines pairs before calling this, so the code point is at most 0x10FFFF.
void append_utf8(std::string& out, std::uint32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

// Bytes a string can copy without a closer look: printable ASCII other than '"' and '\\'.
constexpr std::array<bool, 256> kPlainStringByte = [] {
  std::array<bool, 256> table{};
  for (int c = 0x20; c < 0x80; ++c) table[static_cast<std::size_t>(c)] = true;
  table['"'] = false;
  table['\\'] = false;
  return table;
}();

}  // namespace

// Line and column are worked out only when an error is reported, off the hot path.
bool JsonLexer::fail(const char* at, std::string_view what) {
  // Columns count characters, not bytes: UTF-8 continuation bytes (10xxxxxx) do not advance it, so
  // "é" (two bytes) takes one column.
  std::size_t line = 1;
  std::size_t column = 1;
  for (const char* q = begin_; q != at; ++q) {
    if (*q == '\n') {
      ++line;
      column = 1;
    } else if ((static_cast<unsigned char>(*q) & 0xC0) != 0x80) {
      ++column;
    }
  }
  error_ = str_cat("line ", line, ", column ", column, ": ", what);
  return false;
}

std::string JsonLexer::describe_here() const {
  if (p_ == end_) return "the end of the input";
  const auto c = static_cast<unsigned char>(*p_);
  // Printable ASCII is shown quoted; anything else as two hex digits, so a newline reads "byte
  // 0x0A".
  if (c >= 0x20 && c < 0x7F) return str_cat("'", static_cast<char>(c), "'");
  static constexpr char kHex[] = "0123456789ABCDEF";
  return str_cat("byte 0x", kHex[c >> 4], kHex[c & 0xF]);
}

bool JsonLexer::parse_string(std::string& out) {
  // Kept so an unterminated string is reported where it began, not at the end of the input.
  const char* const start = p_;
  ++p_;  // '"'
  while (true) {
    const char* run = p_;
    while (p_ != end_ && kPlainStringByte[static_cast<unsigned char>(*p_)]) ++p_;
    // Plain runs are appended in one call rather than byte by byte.
    out.append(run, p_);
    if (p_ == end_) return fail(start, "unterminated string");
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      return true;
    }
    if (c == '\\') {
      if (!parse_escape(out)) return false;
    } else if (c < 0x20) {
      return fail(p_, "control character in a string (write it as an escape)");
    } else {
      // A byte of 0x80 or above starts a multibyte sequence; a length of 0 means invalid UTF-8,
      // and a valid sequence is copied whole.
      const auto* bytes = reinterpret_cast<const unsigned char*>(p_);
      const std::size_t length =
          utf8_sequence_length(bytes, reinterpret_cast<const unsigned char*>(end_));
      if (length == 0) return fail(p_, "invalid UTF-8 in a string");
      out.append(p_, length);
      p_ += length;
    }
  }
}

bool JsonLexer::parse_hex4(const char* at, std::uint32_t& value) {
  // The length check comes before any of the four characters is read.
  if (end_ - at < 4) return fail(at, "expected four hexadecimal digits after \\u");
  value = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = hex_value(at[i]);
    if (digit < 0) return fail(at, "expected four hexadecimal digits after \\u");
    value = value * 16 + static_cast<std::uint32_t>(digit);
  }
  return true;
}

bool JsonLexer::parse_escape(std::string& out) {
  const char* const escape_start = p_;
  ++p_;  // '\\'
  if (p_ == end_) return fail(escape_start, "unterminated string");
  const char c = *p_++;
  switch (c) {
    case '"':
      out.push_back('"');
      return true;
    case '\\':
      out.push_back('\\');
      return true;
    case '/':
      out.push_back('/');
      return true;
    case 'b':
      out.push_back('\b');
      return true;
    case 'f':
      out.push_back('\f');
      return true;
    case 'n':
      out.push_back('\n');
      return true;
    case 'r':
      out.push_back('\r');
      return true;
    case 't':
      out.push_back('\t');
      return true;
    case 'u':
      break;
    default:
      return fail(escape_start, "invalid escape sequence in a string");
  }
  std::uint32_t unit = 0;
  if (!parse_hex4(p_, unit)) return false;
  p_ += 4;
  // A low surrogate with no high surrogate before it is rejected.
  if (unit >= 0xDC00 && unit <= 0xDFFF) {
    return fail(escape_start, "unpaired surrogate escape in a string");
  }
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    std::uint32_t low = 0;
    if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u' || !parse_hex4(p_ + 2, low) ||
        low < 0xDC00 || low > 0xDFFF) {
      return fail(escape_start, "unpaired surrogate escape in a string");
    }
    p_ += 6;
    unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
  }
  append_utf8(out, unit);
  return true;
}

bool JsonLexer::parse_string_view(std::string_view& out, std::string& scratch) {
  // p_ is on the opening quote, so the text starts one byte later.
  const char* const start = p_ + 1;
  const char* q = start;
  while (q != end_ && kPlainStringByte[static_cast<unsigned char>(*q)]) ++q;
  // Without escapes or non-ASCII, the view points into the input and nothing is copied.
  if (q != end_ && *q == '"') {
    out = std::string_view(start, static_cast<std::size_t>(q - start));
    p_ = q + 1;
    return true;
  }
  // p_ is unchanged, so parse_string decodes again from the opening quote; out then views scratch
  // and stays valid only while scratch is unchanged.
  scratch.clear();
  if (!parse_string(scratch)) return false;
  out = scratch;
  return true;
}

// Follows the JSON number grammar: an optional '-' (never '+'), digits with no leading zeros, then
// an optional fraction and exponent. A fraction or exponent clears integral.
bool JsonLexer::scan_number(NumberText& text) {
  const char* const start = p_;
  text.start = start;
  text.negative = *p_ == '-';
  if (text.negative) ++p_;
  if (p_ == end_ || !is_digit(*p_)) return fail(start, "expected a digit in a number");
  text.int_start = p_;
  if (*p_ == '0') {
    ++p_;
    // "0.5" and "0" pass; "05" is rejected.
    if (p_ != end_ && is_digit(*p_)) return fail(start, "leading zeros in a number");
  } else {
    while (p_ != end_ && is_digit(*p_)) ++p_;
  }
  text.int_end = p_;
  text.integral = true;
  if (p_ != end_ && *p_ == '.') {
    text.integral = false;
    ++p_;
    if (p_ == end_ || !is_digit(*p_)) {
      return fail(start, "expected a digit after '.' in a number");
    }
    while (p_ != end_ && is_digit(*p_)) ++p_;
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    text.integral = false;
    ++p_;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_ || !is_digit(*p_)) {
      return fail(start, "expected a digit in the exponent of a number");
    }
    while (p_ != end_ && is_digit(*p_)) ++p_;
  }
  text.end = p_;
  return true;
}

bool JsonLexer::number_value(const NumberText& text, JsonNumber& out) {
  if (text.integral) {
    std::uint64_t magnitude = 0;
    // Only the digits are parsed, without the sign; above 18446744073709551615 from_chars reports
    // out of range and the text is read as a double instead.
    const auto parsed = std::from_chars(text.int_start, text.int_end, magnitude);
    if (parsed.ec == std::errc()) {
      out = text.negative ? JsonNumber::from_negative_integer(magnitude)
                          : JsonNumber::from_unsigned(magnitude);
      return true;
    }
    // Integers beyond 64 bits are still numbers: they read as floats below.
  }
  double value = 0.0;
  // The double is parsed from text.start, so the '-' is included.
  const auto parsed = std::from_chars(text.start, text.end, value);
  // Out of range covers overflow and underflow alike: "1e400" fails here, while "1e-400" becomes
  // zero with the written sign.
  if (parsed.ec == std::errc::result_out_of_range) {
    if (exceeds_one(text.int_start, text.end)) {
      return fail(text.start, "number out of the float range");
    }
    value = text.negative ? -0.0 : 0.0;  // underflow rounds to zero
  } else if (parsed.ec != std::errc() || parsed.ptr != text.end) {
    return fail(text.start, "malformed number");
  }
  out = JsonNumber::from_float(value);
  return true;
}

// Whether the unsigned number text [p, end) is at least 1; the text is known to be valid.
// Decides between overflow and underflow when from_chars reports a value out of range.
bool JsonLexer::exceeds_one(const char* p, const char* end) {
  // Decimal exponent of the first significant digit, plus the written exponent (saturated).
  long long position = 0;
  bool seen_point = false;
  bool found = false;
  // position counts digits before the point starting at the first significant one, or minus the
  // zeros after the point before it. "0.001e3" gives -2 + 3 = 1 > 0 (equal to 1), while "9e-1"
  // gives 1 - 1 = 0 (0.9, below 1).
  for (; p != end && *p != 'e' && *p != 'E'; ++p) {
    if (*p == '.') {
      seen_point = true;
    } else if (!found && *p != '0') {
      found = true;
      if (seen_point) break;
    } else if (!found && seen_point) {
      --position;
    }
    if (found && !seen_point) ++position;
  }
  while (p != end && *p != 'e' && *p != 'E') ++p;
  // Only zeros means the value is zero, below one.
  if (!found) return false;
  long long exponent = 0;
  if (p != end) {
    ++p;
    bool negative_exponent = false;
    if (*p == '+' || *p == '-') negative_exponent = *p++ == '-';
    constexpr long long kCap = 1'000'000'000;
    // Saturating at a billion keeps a very long exponent from overflowing long long without
    // changing the outcome.
    for (; p != end; ++p) exponent = std::min(kCap, exponent * 10 + (*p - '0'));
    if (negative_exponent) exponent = -exponent;
  }
  return position + exponent > 0;
}

}  // namespace arborvane::platform
