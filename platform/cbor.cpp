/*
 * Encodes and decodes a restricted CBOR. CborWriter appends each head with the shortest argument
 * width and each float in the narrowest of half, single or double that holds its bits exactly. It
 * writes into a buffer that either it owns or a CborBlockOutput lends it. CborReader walks a byte
 * span with a position and a stack of frames, one per open container, recording the item index,
 * current key and keys seen. It refuses indefinite lengths, tags, other simple values, invalid
 * UTF-8, duplicate keys, deep nesting and counts the input cannot hold, throwing Failure with a
 * path and byte offset. CborCursor reads only the form the writer produces and calls depart on
 * anything else.
 */
#include "platform/cbor.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "platform/check.hpp"
#include "platform/str_cat.hpp"
#include "platform/utf8.hpp"

namespace arborvane::platform {
namespace {

// The CBOR major types, held in the top three bits of each initial byte.
constexpr std::uint8_t kMajorUnsigned = 0;
constexpr std::uint8_t kMajorNegative = 1;
constexpr std::uint8_t kMajorBytes = 2;
constexpr std::uint8_t kMajorText = 3;
constexpr std::uint8_t kMajorArray = 4;
constexpr std::uint8_t kMajorMap = 5;
constexpr std::uint8_t kMajorTag = 6;
constexpr std::uint8_t kMajorSimple = 7;

// Additional-information values of major type 7: the three accepted simple values, the three float
// widths, and 31, which marks indefinite lengths or a break.
constexpr std::uint8_t kInfoFalse = 20;
constexpr std::uint8_t kInfoTrue = 21;
constexpr std::uint8_t kInfoNull = 22;
constexpr std::uint8_t kInfoHalf = 25;
constexpr std::uint8_t kInfoSingle = 26;
constexpr std::uint8_t kInfoDouble = 27;
constexpr std::uint8_t kInfoIndefinite = 31;

// Keys and tags in messages are cut after this many bytes (at a character boundary, marked
// "..."), so hostile input keeps messages short.
constexpr std::size_t kShownTextBytes = 40;

// Maps with more keys than this check duplicates through a hash set, so hostile input with
// huge maps stays linear.
constexpr std::size_t kPairwiseDuplicateLimit = 16;

// The sign bit and the 52-bit fraction field of an IEEE double.
constexpr std::uint64_t kDoubleSignBit = std::uint64_t{1} << 63;
constexpr std::uint64_t kDoubleMantissa = (std::uint64_t{1} << 52) - 1;

// The half-precision pattern equal to the double `bits`, when there is one. NaN payloads count:
// only the payload bits a half can carry may be set.
bool to_half(std::uint64_t bits, std::uint16_t& half) {
  // The sign moves from bit 63 to bit 15; the exponent is the 11-bit field and the fraction the
  // low 52 bits.
  const std::uint16_t sign = static_cast<std::uint16_t>((bits >> 48) & 0x8000);
  const int exponent = static_cast<int>((bits >> 52) & 0x7FF);
  const std::uint64_t mantissa = bits & kDoubleMantissa;
  // Infinity or NaN: a half keeps only the top 10 of the 52 fraction bits, so the low 42 must be
  // zero for the payload to survive.
  if (exponent == 0x7FF) {
    if ((mantissa & ((std::uint64_t{1} << 42) - 1)) != 0) return false;
    half = static_cast<std::uint16_t>(sign | 0x7C00 | (mantissa >> 42));
    return true;
  }
  if (exponent == 0) {
    if (mantissa != 0) return false;  // double subnormals are far below half range
    half = sign;
    return true;
  }
  // Unbiased exponent. Normal halves cover -14..15, e.g. 1.5 has e = 0 and fraction bit 51 set,
  // giving (15 << 10) | 0x200 = 0x3E00.
  const int e = exponent - 1023;
  if (e >= -14 && e <= 15) {
    if ((mantissa & ((std::uint64_t{1} << 42) - 1)) != 0) return false;
    half = static_cast<std::uint16_t>(sign | ((e + 15) << 10) | (mantissa >> 42));
    return true;
  }
  // Below the normal range the value is significand * 2^(e-52), and a half subnormal is m * 2^-24,
  // so m = significand >> (28 - e): e = -24 shifts by 52 and gives m = 1, the smallest half.
  if (e >= -24 && e < -14) {
    // A half subnormal: significand * 2^-24 with the significand below 2^10.
    const std::uint64_t significand = mantissa | (std::uint64_t{1} << 52);
    const int shift = 28 - e;
    if ((significand & ((std::uint64_t{1} << shift) - 1)) != 0) return false;
    half = static_cast<std::uint16_t>(sign | (significand >> shift));
    return true;
  }
  // Exponents above 15 or below -24 have no exact half.
  return false;
}

// The single-precision pattern equal to the double `bits`, when there is one, under the same rules
// as to_half with 23 fraction bits, so 29 low bits must be clear.
bool to_single(std::uint64_t bits, std::uint32_t& single) {
  const std::uint32_t sign = static_cast<std::uint32_t>((bits >> 32) & 0x80000000u);
  const int exponent = static_cast<int>((bits >> 52) & 0x7FF);
  const std::uint64_t mantissa = bits & kDoubleMantissa;
  if (exponent == 0x7FF) {
    if ((mantissa & ((std::uint64_t{1} << 29) - 1)) != 0) return false;
    single = sign | 0x7F800000u | static_cast<std::uint32_t>(mantissa >> 29);
    return true;
  }
  if (exponent == 0) {
    if (mantissa != 0) return false;
    single = sign;
    return true;
  }
  const int e = exponent - 1023;
  // Normal singles cover exponents -126..127 with a bias of 127.
  if (e >= -126 && e <= 127) {
    if ((mantissa & ((std::uint64_t{1} << 29) - 1)) != 0) return false;
    single = sign | (static_cast<std::uint32_t>(e + 127) << 23) |
             static_cast<std::uint32_t>(mantissa >> 29);
    return true;
  }
  // Single subnormals are m * 2^-149, so m = significand >> (-97 - e): e = -149 shifts by 52 and
  // gives m = 1.
  if (e >= -149 && e < -126) {
    const std::uint64_t significand = mantissa | (std::uint64_t{1} << 52);
    const int shift = -97 - e;
    if ((significand & ((std::uint64_t{1} << shift) - 1)) != 0) return false;
    single = sign | static_cast<std::uint32_t>(significand >> shift);
    return true;
  }
  return false;
}

// Widening by bits, not by float conversion, so NaN payloads (signalling ones too) survive.
std::uint64_t from_half(std::uint16_t half) {
  const std::uint64_t sign = static_cast<std::uint64_t>(half & 0x8000) << 48;
  const int exponent = (half >> 10) & 0x1F;
  const std::uint64_t mantissa = half & 0x3FF;
  // Infinity or NaN: the 10 payload bits go to the top of the double's fraction.
  if (exponent == 0x1F) return sign | (std::uint64_t{0x7FF} << 52) | (mantissa << 42);
  if (exponent == 0) {
    if (mantissa == 0) return sign;
    // Subnormal: mantissa * 2^-24, normalised for the double.
    const int top = std::bit_width(mantissa) - 1;  // 0..9
    const std::uint64_t fraction = (mantissa << (52 - top)) & kDoubleMantissa;
    return sign | (static_cast<std::uint64_t>(top - 24 + 1023) << 52) | fraction;
  }
  // Normal half: rebias the exponent from 15 to 1023 and place the 10 fraction bits at the top of
  // the 52.
  return sign | (static_cast<std::uint64_t>(exponent - 15 + 1023) << 52) | (mantissa << 42);
}

std::uint64_t from_single(std::uint32_t single) {
  const std::uint64_t sign = static_cast<std::uint64_t>(single & 0x80000000u) << 32;
  const int exponent = static_cast<int>((single >> 23) & 0xFF);
  const std::uint64_t mantissa = single & 0x7FFFFFu;
  // Infinity and NaN are rebuilt by bits, since converting a float to double may alter a
  // signalling NaN.
  if (exponent == 0xFF) return sign | (std::uint64_t{0x7FF} << 52) | (mantissa << 29);
  // Finite singles widen exactly.
  return std::bit_cast<std::uint64_t>(static_cast<double>(std::bit_cast<float>(single)));
}

// `value` with its most significant byte first in memory.
template <class Word>
Word big_endian_word(Word value) {
  // A byte swap puts the most significant byte first on little-endian hosts; on big-endian hosts
  // the value is already in that order.
  if constexpr (std::endian::native == std::endian::little) return std::byteswap(value);
  return value;
}

// The unsigned number in the `bytes` bytes at p, most significant first; arguments and floats
// take 1, 2, 4 or 8, each read as one word.
std::uint64_t big_endian(const std::uint8_t* p, std::size_t bytes) {
  const auto* at = reinterpret_cast<const char*>(p);
  switch (bytes) {
    case 1: return p[0];
    case 2: return big_endian_word(detail::load_word<std::uint16_t>(at));
    case 4: return big_endian_word(detail::load_word<std::uint32_t>(at));
    case 8: return big_endian_word(detail::load_word<std::uint64_t>(at));
  }
  // Any other count is accumulated one byte at a time.
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < bytes; ++i) value = (value << 8) | p[i];
  return value;
}

}  // namespace

// Keeps text of up to 40 bytes whole. Longer text is cut at byte 40, or earlier when byte 40 is a
// UTF-8 continuation byte (10xxxxxx). For example, if byte 40 is the second byte of a two-byte
// character, 39 bytes are kept.
std::string shown_cbor_text(std::string_view text) {
  if (text.size() <= kShownTextBytes) return std::string(text);
  std::size_t end = kShownTextBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return str_cat(text.substr(0, end), "...");
}

// ---- writing ----

std::span<std::uint8_t> CborBlockOutput::enlarge(std::size_t used, std::size_t capacity) {
  // Until the first spill, requests that fit the fixed block are served by the block itself with
  // no copy.
  if (spill_ == nullptr && capacity <= block_.size()) return block_;
  const std::uint8_t* from = spill_ != nullptr ? spill_.get() : block_.data();
  // Left uninitialised; only the first `used` bytes are copied from the block or the previous
  // spill, and the old spill is freed when replaced.
  std::unique_ptr<std::uint8_t[]> larger = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
  if (used > 0) std::memcpy(larger.get(), from, used);
  spill_ = std::move(larger);
  return {spill_.get(), capacity};
}

// Doubles the capacity, or grows to at least size plus the request (never less than 256). For
// example, capacity 256, size 250 and a 10-byte request give max(512, 506) = 512.
void CborWriter::grow(std::size_t bytes) {
  resize_block(std::max(2 * capacity_, size_ + std::max<std::size_t>(bytes, 256)));
}

// The buffer may move, so data_ and capacity_ are reloaded from whichever storage now holds the
// bytes.
void CborWriter::resize_block(std::size_t capacity) {
  if (output_ != nullptr) {
    const std::span<std::uint8_t> block = output_->enlarge(size_, capacity);
    data_ = block.data();
    capacity_ = block.size();
  } else {
    own_.resize(capacity);
    data_ = own_.data();
    capacity_ = own_.size();
  }
}

// Info 24 to 27 means 1, 2, 4 or 8 argument bytes follow, and the smallest width that holds the
// argument is chosen. For example, unsigned 300 is written 0x19 0x01 0x2C.
void CborWriter::long_head(std::uint8_t major, std::uint64_t argument) {
  const auto initial = static_cast<std::uint8_t>(major << 5);
  // The argument's bytes, most significant first, stored as one word.
  if (argument <= 0xFF) {
    std::uint8_t* p = room(2);
    p[0] = static_cast<std::uint8_t>(initial | 24);
    p[1] = static_cast<std::uint8_t>(argument);
  } else if (argument <= 0xFFFF) {
    std::uint8_t* p = room(3);
    p[0] = static_cast<std::uint8_t>(initial | 25);
    const auto word = big_endian_word(static_cast<std::uint16_t>(argument));
    std::memcpy(p + 1, &word, sizeof(word));
  } else if (argument <= 0xFFFFFFFFu) {
    std::uint8_t* p = room(5);
    p[0] = static_cast<std::uint8_t>(initial | 26);
    const auto word = big_endian_word(static_cast<std::uint32_t>(argument));
    std::memcpy(p + 1, &word, sizeof(word));
  } else {
    std::uint8_t* p = room(9);
    p[0] = static_cast<std::uint8_t>(initial | 27);
    const auto word = big_endian_word(argument);
    std::memcpy(p + 1, &word, sizeof(word));
  }
}

// CBOR stores a negative v as n = -1 - v, and ~v is exactly that in two's complement: -1 becomes 0
// and -500 becomes 499.
void CborWriter::integer_value(std::int64_t value) {
  if (value >= 0) {
    head(kMajorUnsigned, static_cast<std::uint64_t>(value));
  } else {
    // -1 - n, computed without overflow for the smallest value.
    head(kMajorNegative, ~static_cast<std::uint64_t>(value));
  }
}

// 0xF9, 0xFA and 0xFB are major 7 with info 25, 26 and 27. For example, 1.5 takes 3 bytes (F9 3E
// 00), while 0.1 fits neither half nor single and takes 9.
void CborWriter::float_value(double value) {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  std::uint16_t half = 0;
  std::uint32_t single = 0;
  if (to_half(bits, half)) {
    std::uint8_t* p = room(3);
    p[0] = 0xF9;
    p[1] = static_cast<std::uint8_t>(half >> 8);
    p[2] = static_cast<std::uint8_t>(half);
  } else if (to_single(bits, single)) {
    std::uint8_t* p = room(5);
    p[0] = 0xFA;
    const std::uint32_t word = big_endian_word(single);
    std::memcpy(p + 1, &word, sizeof(word));
  } else {
    std::uint8_t* p = room(9);
    p[0] = 0xFB;
    const std::uint64_t word = big_endian_word(bits);
    std::memcpy(p + 1, &word, sizeof(word));
  }
}

// Trims the owned buffer to the bytes written and hands it over, leaving the writer with no
// buffer.
std::vector<std::uint8_t> CborWriter::take() {
  AV_CHECK(output_ == nullptr, "only a writer without an output holds its bytes");
  own_.resize(size_);
  std::vector<std::uint8_t> out = std::move(own_);
  own_.clear();
  data_ = nullptr;
  capacity_ = 0;
  size_ = 0;
  return out;
}

// ---- reading ----

CborReader::CborReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

// Joins the current key of each map frame with dots and appends [index] for each array frame,
// where next - 1 is the item being read. For example, a key, then item 2 of its array, then a key
// inside that item gives "trees[2].split".
std::string CborReader::path(std::size_t frames) const {
  std::string out;
  for (std::size_t i = 0; i < frames; ++i) {
    const Frame& frame = frames_[i];
    if (frame.next == 0) break;  // nothing of this container has begun yet
    if (frame.is_map) {
      if (frame.key.empty()) break;  // failed while reading the key itself
      if (!out.empty()) out.push_back('.');
      out += shown_cbor_text(frame.key);
    } else {
      out += str_cat("[", frame.next - 1, "]");
    }
  }
  return out;
}

// Every reader failure is a Failure exception whose message reads "path: what (byte N)".
void CborReader::fail_at(std::size_t at, std::string_view what) const {
  const std::string where = path(depth_);
  std::string description = where.empty() ? std::string(what) : str_cat(where, ": ", what);
  description += str_cat(" (byte ", at, ")");
  throw Failure{CborError{std::move(description)}};
}

void CborReader::fail_here(std::string_view what) const { fail_at(pos_, what); }

// Called after the map has closed, so its own frame is gone and the key name is appended to the
// enclosing path.
void CborReader::fail_missing_key(std::string_view name) const {
  // The map has closed: its path is that of the value holding it.
  std::string where = path(depth_);
  where += where.empty() ? "" : ".";
  where.append(name);
  throw Failure{CborError{str_cat(where, ": missing required key (byte ", pos_, ")")}};
}

// Decodes the head at `at` without moving pos_: the major type is the top three bits, and the
// argument is the low five bits when they are below 24, or else the 1, 2, 4 or 8 bytes that
// follow. For example, 0x19 0x01 0x2C gives major 0 with argument 300 and after = at + 3.
CborReader::Head CborReader::peek_head(std::size_t at, std::size_t& after) const {
  if (at >= bytes_.size()) fail_at(at, "unexpected end of input");
  const std::uint8_t initial = bytes_[at];
  Head head{static_cast<std::uint8_t>(initial >> 5), static_cast<std::uint8_t>(initial & 0x1F), 0};
  std::size_t p = at + 1;
  if (head.info < 24) {
    head.argument = head.info;
  } else if (head.info <= 27) {
    const std::size_t bytes = std::size_t{1} << (head.info - 24);
    // The subtraction cannot wrap, since at < size means p <= size.
    if (bytes_.size() - p < bytes) fail_at(at, "unexpected end of input");
    head.argument = big_endian(bytes_.data() + p, bytes);
    p += bytes;
  } else if (head.info == kInfoIndefinite &&
             (head.major == kMajorBytes || head.major == kMajorText ||
              head.major == kMajorArray || head.major == kMajorMap)) {
    fail_at(at, "indefinite lengths are not accepted");
  } else if (head.info == kInfoIndefinite && head.major == kMajorSimple) {
    fail_at(at, "unexpected break byte");
  } else {
    // Info 28 to 30 is reserved in every major type, as is 31 for integers and tags.
    fail_at(at, str_cat("reserved initial byte ", static_cast<unsigned>(initial)));
  }
  if (head.major == kMajorTag) fail_at(at, "tags are not accepted");
  // Major 7 with info below 25 other than 20 to 22 is refused; this covers simple values 0 to 19
  // and 23 and the one-byte simple form (info 24).
  if (head.major == kMajorSimple && head.info < kInfoHalf && head.info != kInfoFalse &&
      head.info != kInfoTrue && head.info != kInfoNull) {
    fail_at(at, "simple values other than false, true and null are not accepted");
  }
  after = p;
  return head;
}

CborReader::Head CborReader::read_head() {
  std::size_t after = 0;
  const Head head = peek_head(pos_, after);
  pos_ = after;
  return head;
}

// Used only to build messages, so it never throws: a head that fails to decode is named by its
// byte value instead.
std::string CborReader::describe_value_at(std::size_t at) const {
  if (at >= bytes_.size()) return "the end of the input";
  std::size_t after = 0;
  Head head{};
  try {
    head = peek_head(at, after);
  } catch (const Failure&) {
    return str_cat("the malformed initial byte ", static_cast<unsigned>(bytes_[at]));
  }
  switch (head.major) {
    case kMajorUnsigned: return str_cat("the unsigned integer ", head.argument);
    case kMajorNegative: return "a negative integer";
    case kMajorBytes: return "a byte string";
    case kMajorText: return "a text string";
    case kMajorArray: return "an array";
    case kMajorMap: return "a map";
    default: break;
  }
  if (head.info == kInfoFalse) return "false";
  if (head.info == kInfoTrue) return "true";
  if (head.info == kInfoNull) return "null";
  // Every other major-7 head that survives peek_head is a float.
  return "a float";
}

void CborReader::fail_type(std::string_view expected) const {
  fail_here(str_cat("expected ", expected, ", found ", describe_value_at(pos_)));
}

// Maps pass 2 bytes per item for key and value. For example, with 10 bytes left, a map claiming 6
// pairs is refused because 6 > 10 / 2.
std::uint64_t CborReader::container_count(const Head& head, std::uint64_t bytes_per_item,
                                          std::size_t at) const {
  // Every item takes at least one byte, so a count the remaining bytes cannot hold is refused
  // before a caller sizes anything by it.
  const std::uint64_t remaining = bytes_.size() - pos_;
  if (head.argument > remaining / bytes_per_item) {
    fail_at(at, str_cat("length ", head.argument, " exceeds the ", remaining,
                        " bytes that remain"));
  }
  return head.argument;
}

std::size_t CborReader::begin_container_slow(bool is_map) {
  const std::size_t at = pos_;
  std::size_t after = 0;
  const Head head = peek_head(at, after);
  // The type is checked before pos_ moves, so the message describes the value actually found at
  // its own offset.
  if (head.major != (is_map ? kMajorMap : kMajorArray)) fail_type(is_map ? "a map" : "an array");
  if (depth_ >= kCborMaxDepth) fail_at(at, "nesting too deep");
  pos_ = after;
  const std::uint64_t count = container_count(head, is_map ? 2 : 1, at);
  open(is_map, count);
  return static_cast<std::size_t>(count);
}

// Keys come back as raw bytes; UTF-8 and duplicate checks happen here.
bool CborReader::next_key(std::string_view& key) {
  if (!next_key_unchecked(key)) return false;
  check_other_key(key);
  return true;
}

std::string_view CborReader::read_key_slow() {
  std::size_t after = 0;
  const Head head = peek_head(pos_, after);
  if (head.major != kMajorText) {
    fail_here(str_cat("expected a text key, found ", describe_value_at(pos_)));
  }
  // The offset of the key's head, used for the length error in take_bytes.
  const std::size_t key_at = pos_;
  pos_ = after;
  return take_bytes(head, key_at);
}

void CborReader::check_other_key(std::string_view key) {
  Frame& frame = frames_[depth_ - 1];
  if (!is_valid_utf8(key)) {
    // The frame key is cleared first so that path() stops at this map instead of printing the
    // invalid key.
    frame.key = {};
    fail_at(frame.key_at, "invalid UTF-8 in a text string");
  }
  remember_key(frame, key);
}

// The first 16 keys are compared pairwise. When the 16th is added, all 16 move into the hash set,
// and every later key is checked against the set alone. The views point into the input, which must
// outlive the frame.
void CborReader::remember_key(Frame& frame, std::string_view key) {
  if (frame.seen.size() < kPairwiseDuplicateLimit) {
    for (const std::string_view seen : frame.seen) {
      if (seen == key) fail_duplicate_key();
    }
    frame.seen.push_back(key);
    if (frame.seen.size() == kPairwiseDuplicateLimit) {
      frame.seen_set.insert(frame.seen.begin(), frame.seen.end());
    }
  } else if (!frame.seen_set.insert(key).second) {
    fail_duplicate_key();
  }
}

void CborReader::fail_duplicate_key() const {
  const Frame& frame = frames_[depth_ - 1];
  // Reported at the offset of the repeated key.
  fail_at(frame.key_at, str_cat("the key '", shown_cbor_text(frame.key), "' occurs twice"));
}

template <class U>
U CborReader::read_unsigned_as(std::string_view expected) {
  // Arguments in the initial byte or in the one or two bytes after it.
  if (pos_ < bytes_.size()) {
    const std::uint8_t initial = bytes_[pos_];
    // Initial bytes below 24 are major 0 with the value in the byte itself. 24 and 25 carry one or
    // two big-endian bytes, decoded here when those bytes are present.
    if (initial < 24) return static_cast<U>(bytes_[pos_++]);
    if (initial == 24 && bytes_.size() - pos_ > 1 && sizeof(U) >= 1) {
      pos_ += 2;
      return static_cast<U>(bytes_[pos_ - 1]);
    }
    if (initial == 25 && bytes_.size() - pos_ > 2 && sizeof(U) >= 2) {
      pos_ += 3;
      return static_cast<U>((bytes_[pos_ - 2] << 8) | bytes_[pos_ - 1]);
    }
  }
  // Everything else, including truncation and values too wide for U, goes through the full head.
  // For example, reading a uint8_t from 0x19 0x01 0x2C fails with "found the unsigned integer
  // 300".
  std::size_t after = 0;
  const Head head = peek_head(pos_, after);
  if (head.major != kMajorUnsigned || head.argument > std::numeric_limits<U>::max()) {
    fail_type(expected);
  }
  pos_ = after;
  return static_cast<U>(head.argument);
}

// The template is defined in this file, so other files can use only these three widths.
template std::uint64_t CborReader::read_unsigned_as<std::uint64_t>(std::string_view);
template std::uint16_t CborReader::read_unsigned_as<std::uint16_t>(std::string_view);
template std::uint8_t CborReader::read_unsigned_as<std::uint8_t>(std::string_view);

double CborReader::read_float() {
  if (pos_ < bytes_.size()) {
    const std::uint8_t initial = bytes_[pos_];
    const std::size_t left = bytes_.size() - pos_;
    const std::uint8_t* p = bytes_.data() + pos_ + 1;
    // Each fast path needs the initial byte plus 8, 2 or 4 bytes; for example, F9 3C 00 reads as
    // 1.0.
    if (initial == 0xFB && left > 8) {
      pos_ += 9;
      return std::bit_cast<double>(big_endian(p, 8));
    }
    if (initial == 0xF9 && left > 2) {
      pos_ += 3;
      return std::bit_cast<double>(from_half(static_cast<std::uint16_t>(big_endian(p, 2))));
    }
    if (initial == 0xFA && left > 4) {
      pos_ += 5;
      return std::bit_cast<double>(from_single(static_cast<std::uint32_t>(big_endian(p, 4))));
    }
  }
  std::size_t after = 0;
  const Head head = peek_head(pos_, after);
  // Integers are not accepted as floats: a 0 encoded as unsigned 0 is refused with a type error.
  if (head.major != kMajorSimple ||
      (head.info != kInfoHalf && head.info != kInfoSingle && head.info != kInfoDouble)) {
    fail_type("a float");
  }
  pos_ = after;
  std::uint64_t bits = head.argument;
  if (head.info == kInfoHalf) bits = from_half(static_cast<std::uint16_t>(bits));
  if (head.info == kInfoSingle) bits = from_single(static_cast<std::uint32_t>(bits));
  return std::bit_cast<double>(bits);
}

// Returns a view into the input, not a copy, so it lives only as long as the bytes given to the
// reader.
std::string_view CborReader::take_bytes(const Head& head, std::size_t at) {
  // pos_ is just past the head that starts at `at`.
  const std::uint64_t remaining = bytes_.size() - pos_;
  if (head.argument > remaining) {
    fail_at(at, str_cat("length ", head.argument, " exceeds the ", remaining,
                        " bytes that remain"));
  }
  const std::string_view text(reinterpret_cast<const char*>(bytes_.data() + pos_),
                              static_cast<std::size_t>(head.argument));
  pos_ += text.size();
  return text;
}

std::string_view CborReader::take_text(const Head& head, std::size_t at) {
  const std::string_view text = take_bytes(head, at);
  // Only text strings must be UTF-8; byte strings are returned as they are.
  if (head.major == kMajorText && !is_valid_utf8(text)) fail_at(at, "invalid UTF-8 in a text string");
  return text;
}

std::string_view CborReader::read_text_slow() {
  std::size_t after = 0;
  const Head head = peek_head(pos_, after);
  if (head.major != kMajorText) fail_type("a text string");
  const std::size_t at = pos_;
  pos_ = after;
  return take_text(head, at);
}

void CborReader::skip_value() { skip_at_depth(depth_); }

// Recurses once per nested value, and the depth check at each container bounds the recursion at
// kCborMaxDepth, counting the frames already open.
void CborReader::skip_at_depth(std::size_t depth) {
  const std::size_t at = pos_;
  const Head head = read_head();
  switch (head.major) {
    case kMajorBytes:
    case kMajorText:
      take_text(head, at);
      return;
    case kMajorArray:
    case kMajorMap: {
      if (depth >= kCborMaxDepth) fail_at(at, "nesting too deep");
      const bool is_map = head.major == kMajorMap;
      // The claimed count is checked against the remaining bytes before any item is walked.
      const std::uint64_t count = container_count(head, is_map ? 2 : 1, at);
      // Keys of skipped maps may be of any type; they are compared by their encoded bytes.
      std::unordered_set<std::string_view> keys;
      for (std::uint64_t i = 0; i < count; ++i) {
        if (is_map) {
          const std::size_t key_at = pos_;
          skip_at_depth(depth + 1);
          // A key is its whole encoding, so 1 written as 0x01 and as 0x18 0x01 count as different
          // keys.
          const std::string_view key(reinterpret_cast<const char*>(bytes_.data() + key_at),
                                     pos_ - key_at);
          if (!keys.insert(key).second) fail_at(key_at, "a map key occurs twice");
        }
        skip_at_depth(depth + 1);
      }
      return;
    }
    default:
      return;  // integers, floats and the three simple values are complete with their head
  }
}

// Records only the position; rewinding returns there and resets the innermost frame's item count,
// key and seen keys, so keys read again are not taken for duplicates.
CborReader::MapMark CborReader::mark_map() const { return MapMark{pos_}; }

void CborReader::rewind_map(MapMark mark) {
  Frame& frame = frames_[depth_ - 1];
  frame.next = 0;
  frame.key = {};
  frame.seen.clear();
  frame.seen_set.clear();
  pos_ = mark.position;
}

// ---- reading in the written form ----

std::uint64_t CborCursor::long_argument(std::uint8_t info) {
  if (info > 27) depart();
  const std::size_t bytes = std::size_t{1} << (info - 24);
  if (remaining() < 1 + bytes) depart();
  const std::uint64_t value = big_endian(at_ + 1, bytes);
  at_ += 1 + bytes;
  return value;
}

// Accepts only the three float heads with their full argument present; anything else, including an
// integer, departs without a message.
double CborCursor::read_float() {
  if (at_ == end_) depart();
  const std::uint8_t initial = *at_;
  const std::size_t left = remaining();
  if (initial == 0xFB && left > 8) {
    at_ += 9;
    return std::bit_cast<double>(big_endian(at_ - 8, 8));
  }
  if (initial == 0xF9 && left > 2) {
    at_ += 3;
    return std::bit_cast<double>(from_half(static_cast<std::uint16_t>(big_endian(at_ - 2, 2))));
  }
  if (initial == 0xFA && left > 4) {
    at_ += 5;
    return std::bit_cast<double>(from_single(static_cast<std::uint32_t>(big_endian(at_ - 4, 4))));
  }
  depart();
}

// Text is checked as a whole, and invalid UTF-8 departs the same way as any other unexpected form.
void CborCursor::check_utf8(std::string_view text) {
  if (!is_valid_utf8(text)) depart();
}

}  // namespace arborvane::platform
