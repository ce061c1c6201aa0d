#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

// CBOR (RFC 8949) in the one form this library writes, and a strict reader for it.
namespace arborvane::platform {

// The description never ends with a full stop, so callers can embed it in a sentence.
struct CborError {
  std::string description;
  bool operator==(const CborError&) const = default;
};

// Containers nested deeper than this are rejected, so hostile input cannot exhaust the stack.
inline constexpr std::size_t kCborMaxDepth = 256;

// `text` for a message: cut after 40 bytes at a character boundary and marked "...".
std::string shown_cbor_text(std::string_view text);

namespace detail {

template <class Word>
Word load_word(const char* p) {
  Word word;
  std::memcpy(&word, p, sizeof(word));
  return word;
}

// Equal bytes, compared a word at a time: keys are short, and a library call costs more than
// the comparison.
inline bool same_bytes(const char* a, const char* b, std::size_t n) {
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 < n; i += 8) {
      if (load_word<std::uint64_t>(a + i) != load_word<std::uint64_t>(b + i)) return false;
    }
    return load_word<std::uint64_t>(a + n - 8) == load_word<std::uint64_t>(b + n - 8);
  }
  if (n >= 4) {
    return load_word<std::uint32_t>(a) == load_word<std::uint32_t>(b) &&
           load_word<std::uint32_t>(a + n - 4) == load_word<std::uint32_t>(b + n - 4);
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// Whether every byte is below 0x80, a word at a time (the last word overlapping the one
// before it).
inline bool is_ascii(std::string_view text) {
  const char* p = text.data();
  const std::size_t n = text.size();
  if (n >= 8) {
    std::uint64_t bits = load_word<std::uint64_t>(p + n - 8);
    for (std::size_t i = 0; i + 8 < n; i += 8) bits |= load_word<std::uint64_t>(p + i);
    return (bits & 0x8080808080808080u) == 0;
  }
  if (n >= 4) {
    return ((load_word<std::uint32_t>(p) | load_word<std::uint32_t>(p + n - 4)) & 0x80808080u) == 0;
  }
  unsigned bits = 0;
  for (std::size_t i = 0; i < n; ++i) bits |= static_cast<unsigned char>(p[i]);
  return bits < 0x80;
}

}  // namespace detail

// A text key (or value) of N bytes as CborWriter writes it: the initial byte, the length
// byte when N does not fit the initial one, then the text.
template <std::size_t N>
constexpr std::array<char, N + (N < 24 ? 1 : 2)> encoded_key(std::string_view name) {
  static_assert(N < 256, "names are short");
  std::array<char, N + (N < 24 ? 1 : 2)> out{};
  std::size_t at = 0;
  if constexpr (N < 24) {
    out[at++] = static_cast<char>(0x60 + N);
  } else {
    out[at++] = static_cast<char>(0x78);
    out[at++] = static_cast<char>(N);
  }
  for (std::size_t i = 0; i < N; ++i) out[at++] = name[i];
  return out;
}

// The position of `key` among `names`, or names.size(). Record readers match map keys with
// it; `hint` is tried first, since writers put members in a known order.
template <std::size_t N>
std::size_t find_key(const std::array<std::string_view, N>& names, std::string_view key,
                     std::size_t hint) {
  const auto same = [&](std::string_view name) {
    return name.size() == key.size() && detail::same_bytes(name.data(), key.data(), key.size());
  };
  if (hint < N && same(names[hint])) return hint;
  for (std::size_t i = 0; i < N; ++i) {
    if (same(names[i])) return i;
  }
  return N;
}

// Where a CborWriter puts its bytes when they should end up in a buffer of the caller's (one
// handed out afterwards without a copy) rather than in the writer's own vector.
class CborOutput {
 public:
  // A block of at least `capacity` bytes that begins with the `used` bytes written so far.
  virtual std::span<std::uint8_t> enlarge(std::size_t used, std::size_t capacity) = 0;

 protected:
  ~CborOutput() = default;
};

// Fills a block the caller owns. Should the bytes outgrow it, they move to storage of this
// output's own (uninitialised, so growing never writes a byte twice) and the writing goes on
// there; `spilled` then tells the caller where they are.
class CborBlockOutput final : public CborOutput {
 public:
  explicit CborBlockOutput(std::span<std::uint8_t> block) : block_(block) {}
  CborBlockOutput(const CborBlockOutput&) = delete;
  CborBlockOutput& operator=(const CborBlockOutput&) = delete;

  std::span<std::uint8_t> enlarge(std::size_t used, std::size_t capacity) override;
  // Whether the bytes left the caller's block; if so, they begin at spilled().
  bool has_spilled() const { return spill_ != nullptr; }
  const std::uint8_t* spilled() const { return spill_.get(); }

 private:
  std::span<std::uint8_t> block_;
  std::unique_ptr<std::uint8_t[]> spill_;
};

// Appends data items to one growing buffer: the writer's own vector, or a CborOutput. Every
// item is written in its shortest form: integer arguments in the fewest bytes, floats in the
// narrowest of half, single and double precision that gives back the same 64-bit pattern (so
// NaN and the infinities take two bytes), text and containers with definite lengths. A
// container's length is given when it opens; the caller then writes exactly that many items
// (maps: key, value, key, value, ...).
class CborWriter {
 public:
  CborWriter() = default;
  // Writes through `output`, which must outlive the writer; take() is then not available.
  explicit CborWriter(CborOutput& output) : output_(&output) {}
  CborWriter(const CborWriter&) = delete;
  CborWriter& operator=(const CborWriter&) = delete;

  void unsigned_value(std::uint64_t value) { head(0, value); }
  void integer_value(std::int64_t value);
  void float_value(double value);
  void bool_value(bool value) { *room(1) = value ? 0xF5 : 0xF4; }
  void null_value() { *room(1) = 0xF6; }
  void text_value(std::string_view text) {
    head(3, text.size());
    if (!text.empty()) std::memcpy(room(text.size()), text.data(), text.size());
  }
  void begin_array(std::size_t count) { head(4, count); }
  void begin_map(std::size_t count) { head(5, count); }
  // Bytes as they are: a header before the first item, or an item encoded beforehand (a
  // constant key). Inlined, so a copy of constant length is a few moves.
  [[gnu::always_inline]] void raw_bytes(std::span<const std::uint8_t> bytes) {
    if (!bytes.empty()) std::memcpy(room(bytes.size()), bytes.data(), bytes.size());
  }

  // Room for `bytes` in all, so a caller who knows the size spares the growing.
  void reserve(std::size_t bytes) {
    if (capacity_ < bytes) resize_block(bytes);
  }
  std::size_t size() const { return size_; }
  // The bytes written into the writer's own vector; the writer is left empty.
  std::vector<std::uint8_t> take();

 private:
  void head(std::uint8_t major, std::uint64_t argument) {
    if (argument < 24) {
      *room(1) = static_cast<std::uint8_t>((major << 5) | argument);
    } else {
      long_head(major, argument);
    }
  }
  void long_head(std::uint8_t major, std::uint64_t argument);
  // `bytes` more bytes at the end, to be written by the caller.
  std::uint8_t* room(std::size_t bytes) {
    if (capacity_ - size_ < bytes) grow(bytes);
    std::uint8_t* at = data_ + size_;
    size_ += bytes;
    return at;
  }
  void grow(std::size_t bytes);
  void resize_block(std::size_t capacity);

  // Items are written into data_[0, size_); the rest of the block, up to capacity_, is room
  // to grow, so writing a byte is a store rather than a push_back.
  CborOutput* output_ = nullptr;
  std::vector<std::uint8_t> own_;  // the block when there is no output_
  std::uint8_t* data_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
};

// Reads data items front to back, for readers that know the shape they expect. Accepted:
// integers, floats of the three widths, text, byte strings (skipped only), arrays and maps of
// definite length, false, true and null. Rejected with a description: indefinite lengths,
// tags, other simple values, reserved encodings, text that is not UTF-8, a length larger than
// the bytes that remain (checked before anything is read or allocated), nesting deeper than
// kCborMaxDepth, a map key given twice. Every failure throws CborReader::Failure; descriptions
// name the path of the value ("model.trees[3].nodes[7].depth: expected an unsigned integer,
// found a text string (byte 812)").
//
// Views returned by read_text and next_key point into the input.
class CborReader {
 public:
  struct Failure {
    CborError error;
  };

  explicit CborReader(std::span<const std::uint8_t> bytes);
  // The reader keeps a view of its input: a temporary buffer would be gone before it is read.
  explicit CborReader(std::vector<std::uint8_t>&&) = delete;

  // At a map: enters it and returns its entry count. next_key then yields each text key in
  // turn and returns false once the map is finished; after a key, its value must be read or
  // skipped. Keys that are not text are rejected, and so is a key given twice.
  std::size_t begin_map() {
    // A count in the initial byte, the usual case, is taken here; the general path checks
    // everything else.
    if (pos_ < bytes_.size() && depth_ < kCborMaxDepth) {
      const std::uint8_t initial = bytes_[pos_];
      const std::size_t count = initial - std::size_t{0xA0};
      if (count < 24 && count <= (bytes_.size() - pos_ - 1) / 2) {
        ++pos_;
        open(true, count);
        return count;
      }
    }
    return begin_container_slow(true);
  }
  bool next_key(std::string_view& key);
  // The same without the UTF-8 and duplicate checks, for a reader that matches keys against
  // names it knows (which are valid text) and remembers which it has seen: it must pass every
  // other key to check_other_key before anything else, and report a repeat of a known key with
  // fail_duplicate_key. The outcome, errors included, is that of next_key.
  bool next_key_unchecked(std::string_view& key) {
    Frame& frame = frames_[depth_ - 1];
    if (frame.next == frame.count) {
      close();
      return false;
    }
    ++frame.next;
    frame.key_at = pos_;
    // A short text key, the usual case, is taken here; the general path checks everything else.
    const std::size_t length = pos_ < bytes_.size() ? bytes_[pos_] - std::size_t{0x60} : 24;
    if (length < 24 && length < bytes_.size() - pos_) {
      key = std::string_view(reinterpret_cast<const char*>(bytes_.data() + pos_ + 1), length);
      pos_ += 1 + length;
    } else {
      frame.key = {};
      key = read_key_slow();
    }
    frame.key = key;
    return true;
  }
  void check_other_key(std::string_view key);
  // Whether the next key is exactly `encoded`: a key as written, its initial byte included
  // (see encoded_key). If so it is consumed as next_key_unchecked would; otherwise nothing
  // is. A reader that expects keys in the order writers put them tries each in turn.
  // Inlined, so the comparison with a constant key compiles to a few word compares.
  [[gnu::always_inline]] bool next_key_is(std::string_view encoded) {
    Frame& frame = frames_[depth_ - 1];
    if (frame.next == frame.count || bytes_.size() - pos_ < encoded.size() ||
        std::memcmp(bytes_.data() + pos_, encoded.data(), encoded.size()) != 0) {
      return false;
    }
    ++frame.next;
    frame.key_at = pos_;
    const std::size_t head = encoded.size() <= 24 ? 1 : 2;  // see encoded_key
    frame.key = std::string_view(reinterpret_cast<const char*>(bytes_.data() + pos_ + head),
                                 encoded.size() - head);
    pos_ += encoded.size();
    return true;
  }
  [[noreturn]] void fail_duplicate_key() const;
  // At an array: enters it and returns its length; next_element returns false once done.
  std::size_t begin_array() {
    if (pos_ < bytes_.size() && depth_ < kCborMaxDepth) {
      const std::uint8_t initial = bytes_[pos_];
      const std::size_t count = initial - std::size_t{0x80};
      if (count < 24 && count <= bytes_.size() - pos_ - 1) {
        ++pos_;
        open(false, count);
        return count;
      }
    }
    return begin_container_slow(false);
  }
  bool next_element() {
    Frame& frame = frames_[depth_ - 1];
    if (frame.next == frame.count) {
      close();
      return false;
    }
    ++frame.next;
    return true;
  }

  // The value at the current position, which must have the named type; integers must fit.
  std::uint64_t read_unsigned() {
    if (pos_ < bytes_.size() && bytes_[pos_] < 24) return bytes_[pos_++];
    return read_unsigned_as<std::uint64_t>("an unsigned integer");
  }
  std::uint16_t read_u16() {
    if (pos_ < bytes_.size() && bytes_[pos_] < 24) return bytes_[pos_++];
    return read_unsigned_as<std::uint16_t>("an unsigned 16-bit integer");
  }
  std::uint8_t read_u8() {
    if (pos_ < bytes_.size() && bytes_[pos_] < 24) return bytes_[pos_++];
    return read_unsigned_as<std::uint8_t>("an unsigned 8-bit integer");
  }
  double read_float();  // half, single or double precision
  bool read_bool() {
    if (pos_ < bytes_.size() && (bytes_[pos_] & 0xFE) == 0xF4) return bytes_[pos_++] == 0xF5;
    fail_type("a boolean");
  }
  std::string_view read_text() {
    const std::size_t length = pos_ < bytes_.size() ? bytes_[pos_] - std::size_t{0x60} : 24;
    if (length < 24 && length < bytes_.size() - pos_) {
      const std::string_view text(reinterpret_cast<const char*>(bytes_.data() + pos_ + 1), length);
      if (detail::is_ascii(text)) {
        pos_ += 1 + length;
        return text;
      }
    }
    return read_text_slow();
  }
  // Consumes a null and returns true, or leaves any other value in place and returns false.
  bool read_null() {
    if (pos_ < bytes_.size() && bytes_[pos_] == 0xF6) return ++pos_, true;
    return false;
  }
  // Consumes one complete value of any type, checking all of it.
  void skip_value();

  // The position just inside the innermost open map, and a way back to it: a reader that must
  // see one entry (a tag) before the others scans ahead and returns.
  struct MapMark {
    std::size_t position;
  };
  MapMark mark_map() const;
  void rewind_map(MapMark mark);

  // Bytes read so far (the end of the first complete item once it has been read).
  std::size_t position() const { return pos_; }
  bool at_end() const { return pos_ == bytes_.size(); }
  std::size_t remaining() const { return bytes_.size() - pos_; }
  // The input from the current position, and a way past a value that another reader (a
  // CborCursor) has read from it and checked as this reader would.
  std::span<const std::uint8_t> rest() const { return bytes_.subspan(pos_); }
  void pass_value_read_elsewhere(std::size_t bytes) { pos_ += bytes; }

  // Fails with "<path of the current value>: <what> (byte <offset>)".
  [[noreturn]] void fail_here(std::string_view what) const;
  [[noreturn]] void fail_at(std::size_t at, std::string_view what) const;
  // Right after next_key returned false: the map just finished lacks `name`.
  [[noreturn]] void fail_missing_key(std::string_view name) const;

 private:
  struct Head {
    std::uint8_t major;
    std::uint8_t info;      // the low five bits of the initial byte
    std::uint64_t argument;
  };
  struct Frame {
    bool is_map = false;
    std::uint64_t count = 0;  // entries (maps) or elements (arrays)
    std::uint64_t next = 0;   // entries or elements begun so far
    std::string_view key;     // maps: the current key
    std::size_t key_at = 0;   // maps: where the current key begins
    std::vector<std::string_view> seen;           // maps: keys so far (duplicate check)
    std::unordered_set<std::string_view> seen_set;  // the same, once a map grows large
  };

  Head peek_head(std::size_t at, std::size_t& after) const;
  Head read_head();
  [[noreturn]] void fail_type(std::string_view expected) const;
  std::string describe_value_at(std::size_t at) const;
  std::uint64_t container_count(const Head& head, std::uint64_t bytes_per_item,
                                std::size_t at) const;
  void open(bool is_map, std::uint64_t count) {
    if (frames_.size() == depth_) frames_.emplace_back();
    Frame& frame = frames_[depth_];
    frame.is_map = is_map;
    frame.count = count;
    frame.next = 0;
    frame.key = {};
    frame.seen.clear();
    // Clearing a hash set wipes all its buckets, even when it holds nothing.
    if (!frame.seen_set.empty()) frame.seen_set.clear();
    ++depth_;
  }
  std::string_view read_text_slow();
  void close() { --depth_; }
  void remember_key(Frame& frame, std::string_view key);
  std::size_t begin_container_slow(bool is_map);
  std::string_view read_key_slow();
  std::string path(std::size_t frames) const;
  template <class U>
  U read_unsigned_as(std::string_view expected);
  void skip_at_depth(std::size_t depth);
  std::string_view take_text(const Head& head, std::size_t at);
  std::string_view take_bytes(const Head& head, std::size_t at);

  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  std::vector<Frame> frames_;  // kept across containers so their buffers are reused
  std::size_t depth_ = 0;      // frames_[0, depth_) are open
};

// Reads items in exactly the form CborWriter writes them (short text keys, definite lengths,
// keys in the order the reader expects), for readers that take that form the short way: no
// path, depth or key records are kept. Integers may use any argument width and floats any of
// the three, as CborReader accepts. Anything else, a problem or merely another form, throws
// CborCursor::Departure; the caller then reads the same input with CborReader, which accepts
// it or reports the problem. What the cursor accepts, CborReader accepts with the same values.
class CborCursor {
 public:
  struct Departure {};

  explicit CborCursor(std::span<const std::uint8_t> bytes)
      : at_(bytes.data()), end_(bytes.data() + bytes.size()), begin_(bytes.data()) {}

  std::uint64_t read_unsigned() { return argument(0); }
  std::uint16_t read_u16() { return narrow<std::uint16_t>(argument(0)); }
  std::uint8_t read_u8() { return narrow<std::uint8_t>(argument(0)); }
  double read_float();
  bool read_bool() {
    if (at_ == end_ || (*at_ & 0xFE) != 0xF4) depart();
    return *at_++ == 0xF5;
  }
  bool read_null() {
    if (at_ == end_ || *at_ != 0xF6) return false;
    ++at_;
    return true;
  }
  // Valid UTF-8; the view points into the input.
  std::string_view read_text() {
    const std::uint64_t length = argument(3);
    if (length > remaining()) depart();
    const std::string_view text(reinterpret_cast<const char*>(at_), static_cast<std::size_t>(length));
    if (!detail::is_ascii(text)) check_utf8(text);
    at_ += text.size();
    return text;
  }
  // Entry and element counts; a count the remaining bytes cannot hold departs.
  std::size_t begin_map() { return count<5, 2>(); }
  std::size_t begin_array() { return count<4, 1>(); }
  // Consumes the next key, or text value, when it is exactly `encoded` (see encoded_key);
  // false otherwise. A reader that knows the written form may pass a longer constant run of
  // heads and keys the same way.
  [[gnu::always_inline]] bool next_key_is(std::string_view encoded) {
    if (static_cast<std::size_t>(end_ - at_) < encoded.size() ||
        std::memcmp(at_, encoded.data(), encoded.size()) != 0) {
      return false;
    }
    at_ += encoded.size();
    return true;
  }

  // Consumes the next text (a key or a value) when it is `text`, which is shorter than 24
  // bytes; false otherwise.
  bool next_text_is(std::string_view text) {
    if (remaining() <= text.size() || *at_ != 0x60 + text.size() ||
        std::memcmp(at_ + 1, text.data(), text.size()) != 0) {
      return false;
    }
    at_ += 1 + text.size();
    return true;
  }

  std::size_t position() const { return static_cast<std::size_t>(at_ - begin_); }
  std::size_t remaining() const { return static_cast<std::size_t>(end_ - at_); }
  [[noreturn]] static void depart() { throw Departure{}; }

 private:
  [[gnu::always_inline]] std::uint64_t argument(std::uint8_t major) {
    if (at_ == end_ || (*at_ >> 5) != major) depart();
    const std::uint8_t info = *at_ & 0x1F;
    if (info < 24) return *at_++ & 0x1F;
    // One byte after the head (node numbers, counts below 256) is nearly as common.
    if (info == 24 && remaining() >= 2) {
      at_ += 2;
      return at_[-1];
    }
    return long_argument(info);
  }
  std::uint64_t long_argument(std::uint8_t info);
  static void check_utf8(std::string_view text);
  template <class U>
  static U narrow(std::uint64_t value) {
    if (value > std::numeric_limits<U>::max()) depart();
    return static_cast<U>(value);
  }
  // Constants, so the bound is a shift rather than a division.
  template <std::uint8_t major, std::size_t bytes_per_item>
  std::size_t count() {
    const std::uint64_t n = argument(major);
    if (n > remaining() / bytes_per_item) depart();
    return static_cast<std::size_t>(n);
  }

  const std::uint8_t* at_;
  const std::uint8_t* end_;
  const std::uint8_t* begin_;
};

}  // namespace arborvane::platform
