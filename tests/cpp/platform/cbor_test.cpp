/*
 * Checks CborWriter output byte for byte against hex text and reads it back with CborReader,
 * requiring both the value and at_end. Each test passes its writes or reads as a lambda. Failures
 * are compared through the description in CborReader::Failure, which joins a path of keys and
 * indices, a message and the byte offset of the offending item. Later tests cover a
 * caller-supplied output block that spills, the nesting limit, map rewinding, unchecked key
 * reading, and CborCursor. CborCursor reads the writer's own form and departs on any other.
 */
#include "platform/cbor.hpp"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace arborvane::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Turns each pair of hex digits into one byte. An empty string gives no bytes, and an odd trailing
// digit is dropped because the loop needs two characters.
Bytes hex(std::string_view text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Runs the caller's writes on a fresh CborWriter and returns take(), so every call starts from
// empty output.
Bytes written(const std::function<void(CborWriter&)>& write) {
  CborWriter w;
  write(w);
  return w.take();
}

// The reader's failure description, or "" when `read` succeeds.
std::string failure(const Bytes& bytes, const std::function<void(CborReader&)>& read) {
  CborReader in(bytes);
  // Only CborReader::Failure is caught; any other exception, such as the `throw 0` used by one
  // test, propagates to gtest and fails the test.
  try {
    read(in);
  } catch (const CborReader::Failure& f) {
    return f.error.description;
  }
  // Success means only that `read` returned without throwing; the reader need not have reached the
  // end of the input.
  return "";
}

// RFC 8949 Appendix A, the items this library writes.
TEST(Cbor, IntegersTakeTheShortestArgument) {
  // Each pair of neighbouring values crosses an argument width from RFC 8949. 0 to 23 fit in the
  // initial byte, 24 needs the one-byte form 0x18, 256 the two-byte 0x19, 65536 the four-byte 0x1a
  // and 4294967296 the eight-byte 0x1b.
  const std::vector<std::pair<std::uint64_t, const char*>> unsigned_cases{
      {0, "00"},           {1, "01"},       {10, "0a"},         {23, "17"},
      {24, "1818"},        {25, "1819"},    {100, "1864"},      {255, "18ff"},
      {256, "190100"},     {1000, "1903e8"}, {65535, "19ffff"}, {65536, "1a00010000"},
      {1000000, "1a000f4240"}, {4294967295u, "1affffffff"},     {4294967296u, "1b0000000100000000"},
      {1000000000000, "1b000000e8d4a51000"}, {18446744073709551615u, "1bffffffffffffffff"}};
  // Every case goes both ways: the writer must give exactly these bytes, and the reader must
  // return the value with no byte left over.
  for (const auto& [value, bytes] : unsigned_cases) {
    SCOPED_TRACE(bytes);
    EXPECT_EQ(written([&](CborWriter& w) { w.unsigned_value(value); }), hex(bytes));
    const Bytes encoded = hex(bytes);
    CborReader in(encoded);
    EXPECT_EQ(in.read_unsigned(), value);
    EXPECT_TRUE(in.at_end());
  }
  // Negative integers use major type 1 with the argument -1 - n. So -1 is 0x20, -100 is 0x38 0x63
  // (99), and INT64_MIN needs the eight-byte argument 0x7fffffffffffffff.
  const std::vector<std::pair<std::int64_t, const char*>> signed_cases{
      {-1, "20"}, {-10, "29"}, {-100, "3863"}, {-1000, "3903e7"},
      {std::numeric_limits<std::int64_t>::min(), "3b7fffffffffffffff"}};
  // Only the writer is checked for the signed cases.
  for (const auto& [value, bytes] : signed_cases) {
    EXPECT_EQ(written([&](CborWriter& w) { w.integer_value(value); }), hex(bytes)) << bytes;
  }
}

TEST(Cbor, FloatsTakeTheNarrowestExactWidth) {
  const double inf = std::numeric_limits<double>::infinity();
  // Each double goes out as a half (f9), a single (fa) or a double (fb), whichever is the
  // narrowest that holds it exactly. 1.5 fits a half, 100000.0 is past the half maximum 65504 but
  // exact as a single, and 0.1 and 1.1 need all 64 bits.
  const std::vector<std::pair<double, const char*>> cases{
      {0.0, "f90000"},
      {-0.0, "f98000"},
      {1.0, "f93c00"},
      {1.1, "fb3ff199999999999a"},
      {1.5, "f93e00"},
      {0.1, "fb3fb999999999999a"},
      {65504.0, "f97bff"},
      {100000.0, "fa47c35000"},
      {3.4028234663852886e+38, "fa7f7fffff"},
      {1.0e+300, "fb7e37e43c8800759c"},
      {5.960464477539063e-8, "f90001"},
      {0.00006103515625, "f90400"},
      {-4.0, "f9c400"},
      {-4.1, "fbc010666666666666"},
      {inf, "f97c00"},
      {-inf, "f9fc00"},
      {std::numeric_limits<double>::quiet_NaN(), "f97e00"},
      {1.401298464324817e-45, "fa00000001"},  // the smallest single subnormal
      {std::numeric_limits<double>::denorm_min(), "fb0000000000000001"},
  };
  // Reads are compared as bit patterns, so -0.0 against 0.0 and a NaN, which never equals itself,
  // are checked exactly.
  for (const auto& [value, bytes] : cases) {
    SCOPED_TRACE(bytes);
    EXPECT_EQ(written([&](CborWriter& w) { w.float_value(value); }), hex(bytes));
    const Bytes encoded = hex(bytes);
    CborReader in(encoded);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(in.read_float()), std::bit_cast<std::uint64_t>(value));
  }
}

TEST(Cbor, EveryHalfAndManySinglesComeBackBitForBit) {
  // Each half pattern widens to a double that is written back as the same half, NaN payloads
  // and subnormals included.
  for (std::uint32_t h = 0; h <= 0xFFFF; ++h) {
    // Every 16-bit pattern follows the half initial byte 0xF9. ASSERT stops at the first mismatch,
    // so one bad half does not flood the log.
    const Bytes bytes{0xF9, static_cast<std::uint8_t>(h >> 8), static_cast<std::uint8_t>(h)};
    CborReader in(bytes);
    const double value = in.read_float();
    ASSERT_EQ(written([&](CborWriter& w) { w.float_value(value); }), bytes) << h;
  }
  // A single pattern comes back as itself, or as a half that reads to the same double.
  std::mt19937_64 rng(5);
  for (int i = 0; i < 200000; ++i) {
    const auto s = static_cast<std::uint32_t>(rng());
    const Bytes bytes{0xFA, static_cast<std::uint8_t>(s >> 24), static_cast<std::uint8_t>(s >> 16),
                      static_cast<std::uint8_t>(s >> 8), static_cast<std::uint8_t>(s)};
    CborReader in(bytes);
    const double value = in.read_float();
    const Bytes again = written([&](CborWriter& w) { w.float_value(value); });
    // A single may shrink to a three-byte half when that half reads to the same double, but it
    // must never widen to a double.
    ASSERT_LE(again.size(), 5u) << s;
    CborReader back(again);
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back.read_float()), std::bit_cast<std::uint64_t>(value));
    // A value kept at five bytes must be the original single pattern, not some other single with
    // the same value.
    if (again.size() == 5) {
      ASSERT_EQ(again, bytes) << s;
    }
  }
  // Random doubles: the shortest form that gives back the same 64-bit pattern.
  for (int i = 0; i < 200000; ++i) {
    const std::uint64_t bits = rng();
    const Bytes bytes = written([&](CborWriter& w) { w.float_value(std::bit_cast<double>(bits)); });
    CborReader in(bytes);
    ASSERT_EQ(std::bit_cast<std::uint64_t>(in.read_float()), bits);
    // A NaN fits a single only when the low 29 mantissa bits are zero, since a float has 23
    // mantissa bits to a double's 52. Any other value fits when a round trip through float leaves
    // it unchanged.
    const bool fits_single = std::isnan(std::bit_cast<double>(bits))
                                 ? (bits & ((std::uint64_t{1} << 29) - 1)) == 0
                                 : static_cast<double>(static_cast<float>(std::bit_cast<double>(bits))) ==
                                       std::bit_cast<double>(bits);
    // Five bytes or fewer means a half or a single was written, which must happen exactly when the
    // value fits a single.
    ASSERT_EQ(bytes.size() <= 5, fits_single) << bits;
  }
}

TEST(Cbor, TextBooleansNullAndContainers) {
  const Bytes bytes = written([](CborWriter& w) {
    // The expected bytes are a3 for a map of three, 61 61 for the key a, then 01. Next come 61 62
    // for b and 82 02 03 for [2, 3], then 65 and five UTF-8 bytes for the third key. Last is 83 f4
    // f5 f6 for [false, true, null]. Containers take no closing call because their counts are
    // written up front.
    w.begin_map(3);
    w.text_value("a");
    w.unsigned_value(1);
    w.text_value("b");
    w.begin_array(2);
    w.unsigned_value(2);
    w.unsigned_value(3);
    w.text_value("\xc3\xbc\xe6\xb0\xb4");
    w.begin_array(3);
    w.bool_value(false);
    w.bool_value(true);
    w.null_value();
  });
  EXPECT_EQ(bytes, hex("a36161016162820203" "65c3bce6b0b4" "83f4f5f6"));
  EXPECT_EQ(written([](CborWriter& w) { w.text_value(""); }), hex("60"));
  EXPECT_EQ(written([](CborWriter& w) { w.text_value("IETF"); }), hex("6449455446"));
  // 25 elements exceed the 23 that fit in the initial byte, so the header is 98 19, followed by
  // the first elements 01 02.
  const Bytes twenty_five = written([](CborWriter& w) {
    w.begin_array(25);
    for (std::uint64_t i = 1; i <= 25; ++i) w.unsigned_value(i);
  });
  EXPECT_EQ(std::vector<std::uint8_t>(twenty_five.begin(), twenty_five.begin() + 4), hex("98190102"));

  CborReader in(bytes);
  ASSERT_EQ(in.begin_map(), 3u);
  std::string_view key;
  ASSERT_TRUE(in.next_key(key));
  EXPECT_EQ(key, "a");
  EXPECT_EQ(in.read_u8(), 1);
  ASSERT_TRUE(in.next_key(key));
  EXPECT_EQ(key, "b");
  EXPECT_EQ(in.begin_array(), 2u);
  std::vector<std::uint64_t> values;
  while (in.next_element()) values.push_back(in.read_unsigned());
  EXPECT_EQ(values, (std::vector<std::uint64_t>{2, 3}));
  ASSERT_TRUE(in.next_key(key));
  EXPECT_EQ(key, "\xc3\xbc\xe6\xb0\xb4");
  EXPECT_EQ(in.begin_array(), 3u);
  ASSERT_TRUE(in.next_element());
  EXPECT_FALSE(in.read_bool());
  ASSERT_TRUE(in.next_element());
  // read_null returns false on a non-null item without consuming it, so the following read_bool
  // still finds the same true.
  EXPECT_FALSE(in.read_null());
  EXPECT_TRUE(in.read_bool());
  ASSERT_TRUE(in.next_element());
  EXPECT_TRUE(in.read_null());
  // next_element gives false once the array's count is used up, and next_key gives false after the
  // map's three entries.
  EXPECT_FALSE(in.next_element());
  EXPECT_FALSE(in.next_key(key));
  EXPECT_TRUE(in.at_end());
}

// A caller's block receives exactly the bytes the writer's own vector would; a block too small
// hands them on to storage of the output's own, across as many grows as it takes, items that
// straddle the block's end included.
TEST(Cbor, BlockOutputHoldsTheBytesOrHandsThemOn) {
  // A 300-byte text and 200 integers up to 199 * 977 make several hundred bytes of output, so
  // small blocks must grow more than once and items cross block ends.
  const auto write = [](CborWriter& w) {
    w.begin_array(4);
    w.text_value(std::string(300, 'x'));
    w.begin_array(200);
    for (std::uint64_t i = 0; i < 200; ++i) w.unsigned_value(i * 977);
    w.float_value(0.1);
    w.integer_value(-70000);
  };
  const Bytes expected = written(write);
  // The sizes cover no room at all, a block far too small, one byte short, an exact fit and slack.
  for (const std::size_t block_size :
       {std::size_t{0}, std::size_t{1}, std::size_t{5}, std::size_t{256}, expected.size() - 1,
        expected.size(), expected.size() + 100}) {
    SCOPED_TRACE(block_size);
    // The block is pre-filled with 0xEE so that any byte the writer failed to place would differ
    // from the expected output.
    Bytes block(block_size, 0xEE);
    CborBlockOutput output(block);
    CborWriter w(output);
    write(w);
    ASSERT_EQ(w.size(), expected.size());
    // Spilling happens exactly when the output does not fit; an exact fit stays in the block.
    ASSERT_EQ(output.has_spilled(), block_size < expected.size());
    // After a spill the bytes are read through spilled(), the output's own storage, and the block
    // itself is not compared.
    const std::uint8_t* begin = output.has_spilled() ? output.spilled() : block.data();
    EXPECT_EQ(Bytes(begin, begin + w.size()), expected);
  }
}

TEST(Cbor, SkippingChecksTheWholeValue) {
  // {"x": [h'0102', -5, 1.5, {1: "a", "k": [null]}, "z"], "y": 7}: the unknown "x" is skipped.
  const Bytes good = hex("a2" "6178" "85" "420102" "24" "f93e00" "a2" "01" "6161" "616b" "81f6" "617a"
                         "6179" "07");
  // Success requires skip_value to consume the whole array under "x", leaving the reader at key
  // "y" with 7. The `throw 0` escapes failure() and fails the test.
  EXPECT_EQ(failure(good, [](CborReader& in) {
              std::string_view key;
              in.begin_map();
              in.next_key(key);
              in.skip_value();
              in.next_key(key);
              if (in.read_unsigned() != 7 || in.next_key(key) || !in.at_end()) throw 0;
            }),
            "");
  // Every case below puts the bad item in the value of key "x", so each message starts with the
  // path "x: ".
  const auto skip_x = [](CborReader& in) {
    std::string_view key;
    in.begin_map();
    in.next_key(key);
    in.skip_value();
  };
  struct Case {
    const char* bytes;
    const char* message;
  };
  // Offsets name the start of the rejected item. In a16178a201010101 that is the second 01 key at
  // byte 6, so duplicate keys are caught while skipping even when they are integers. An array
  // count is measured against the bytes left, so even the largest count fails at its header at
  // byte 3.
  const std::vector<Case> cases{
      {"a1617882c1f6", "x: tags are not accepted (byte 4)"},
      {"a16178815f4100ff", "x: indefinite lengths are not accepted (byte 4)"},
      {"a16178a2616101616101", "x: a map key occurs twice (byte 7)"},
      {"a16178a201010101", "x: a map key occurs twice (byte 6)"},
      {"a1617862c328", "x: invalid UTF-8 in a text string (byte 3)"},
      {"a1617881f7", "x: simple values other than false, true and null are not accepted (byte 4)"},
      {"a16178835a00000001", "x: length 1 exceeds the 0 bytes that remain (byte 4)"},
      {"a161789bffffffffffffffff", "x: length 18446744073709551615 exceeds the 0 bytes that "
                                   "remain (byte 3)"},
  };
  for (const Case& c : cases) EXPECT_EQ(failure(hex(c.bytes), skip_x), c.message) << c.bytes;
}

TEST(Cbor, MalformedAndUnacceptedItemsAreRejected) {
  struct Case {
    const char* bytes;
    std::function<void(CborReader&)> read;
    const char* message;
  };
  const auto skip = [](CborReader& in) { in.skip_value(); };
  const auto unsigned_value = [](CborReader& in) { in.read_unsigned(); };
  // Truncation is reported at the start of the item, not at the missing byte. 1901 announces a
  // two-byte argument but has only one, and fails at byte 0. Type errors name what was found, and
  // 8a01, an array of ten with one byte left, fails in begin_array before any element is read.
  const std::vector<Case> cases{
      {"", skip, "unexpected end of input (byte 0)"},
      {"1901", skip, "unexpected end of input (byte 0)"},
      {"1c", skip, "reserved initial byte 28 (byte 0)"},
      {"ff", skip, "unexpected break byte (byte 0)"},
      {"9f01ff", skip, "indefinite lengths are not accepted (byte 0)"},
      {"bf6161ff", skip, "indefinite lengths are not accepted (byte 0)"},
      {"7f6161ff", skip, "indefinite lengths are not accepted (byte 0)"},
      {"c11a514b67b0", skip, "tags are not accepted (byte 0)"},
      {"f0", skip, "simple values other than false, true and null are not accepted (byte 0)"},
      {"f820", skip, "simple values other than false, true and null are not accepted (byte 0)"},
      {"f7", skip, "simple values other than false, true and null are not accepted (byte 0)"},
      {"3863", unsigned_value, "expected an unsigned integer, found a negative integer (byte 0)"},
      {"6161", unsigned_value, "expected an unsigned integer, found a text string (byte 0)"},
      {"190100", [](CborReader& in) { in.read_u8(); },
       "expected an unsigned 8-bit integer, found the unsigned integer 256 (byte 0)"},
      {"1a00010000", [](CborReader& in) { in.read_u16(); },
       "expected an unsigned 16-bit integer, found the unsigned integer 65536 (byte 0)"},
      {"01", [](CborReader& in) { in.read_float(); }, "expected a float, found the unsigned integer 1 (byte 0)"},
      {"f6", [](CborReader& in) { in.read_bool(); }, "expected a boolean, found null (byte 0)"},
      {"80", [](CborReader& in) { in.begin_map(); }, "expected a map, found an array (byte 0)"},
      {"8a01", [](CborReader& in) { in.begin_array(); },
       "length 10 exceeds the 1 bytes that remain (byte 0)"},
      {"a40102", [](CborReader& in) { in.begin_map(); },
       "length 4 exceeds the 2 bytes that remain (byte 0)"},
      {"a1016161", [](CborReader& in) {
         std::string_view key;
         in.begin_map();
         in.next_key(key);
       },
       "expected a text key, found the unsigned integer 1 (byte 1)"},
      {"a26161016161f5", [](CborReader& in) {
         std::string_view key;
         in.begin_map();
         in.next_key(key);
         // Reading the first value moves the second next_key onto the repeated key at byte 4, and
         // the path names that key.
         in.read_unsigned();
         in.next_key(key);
       },
       "a: the key 'a' occurs twice (byte 4)"},
  };
  for (const Case& c : cases) EXPECT_EQ(failure(hex(c.bytes), c.read), c.message) << c.bytes;
}

TEST(Cbor, NestingIsLimited) {
  // Builds `depth` one-element arrays (0x81 each) around a final 0, so the innermost integer sits
  // at byte `depth`.
  const auto nested = [](std::size_t depth) {
    Bytes bytes(depth, 0x81);
    bytes.push_back(0x00);
    return bytes;
  };
  const auto skip = [](CborReader& in) { in.skip_value(); };
  // kCborMaxDepth levels are accepted, and one more level fails; the offset is that of the item
  // that goes too deep.
  EXPECT_EQ(failure(nested(kCborMaxDepth), skip), "");
  EXPECT_EQ(failure(nested(kCborMaxDepth + 1), skip), "nesting too deep (byte 256)");
  // Reading containers one by one counts the same way.
  const auto enter_all = [](CborReader& in) {
    // Loops until begin_array throws, so the path in the message holds one [0] for each array
    // entered.
    while (true) {
      in.begin_array();
      in.next_element();
    }
  };
  std::string path;
  for (std::size_t i = 0; i < kCborMaxDepth; ++i) path += "[0]";
  EXPECT_EQ(failure(nested(kCborMaxDepth + 1), enter_all), path + ": nesting too deep (byte 256)");
}

TEST(Cbor, PathsNameKeysAndPositions) {
  // {"a": [1, {"b": "x"}]}, read expecting b to be unsigned.
  const Bytes bytes = hex("a16161" "8201" "a16162" "6178");
  // The path joins keys with dots and gives element indices in brackets. Byte 8 is the 61 header
  // of the text "x", after a1 61 61 82 01 a1 61 62.
  EXPECT_EQ(failure(bytes,
                    [](CborReader& in) {
                      std::string_view key;
                      in.begin_map();
                      in.next_key(key);
                      in.begin_array();
                      in.next_element();
                      in.read_unsigned();
                      in.next_element();
                      in.begin_map();
                      in.next_key(key);
                      in.read_unsigned();
                    }),
            "a[1].b: expected an unsigned integer, found a text string (byte 8)");
  // next_element on the empty array and then next_key on the finished map both return false at
  // byte 4, the end of the input. So fail_missing_key reports "z" at the map's level, not under a.
  EXPECT_EQ(failure(hex("a1616180"),
                    [](CborReader& in) {
                      std::string_view key;
                      in.begin_map();
                      in.next_key(key);
                      in.begin_array();
                      in.next_element();
                      in.next_key(key);
                      in.fail_missing_key("z");
                    }),
            "z: missing required key (byte 4)");
}

TEST(Cbor, RewindingAMapReadsItsKeysAgain) {
  const Bytes bytes = hex("a2" "6161" "01" "6174" "6178");  // {"a": 1, "t": "x"}
  CborReader in(bytes);
  in.begin_map();
  // The mark is taken right after begin_map and before any key, so rewinding restarts at the first
  // key.
  const CborReader::MapMark mark = in.mark_map();
  std::string_view key;
  while (in.next_key(key) && key != "t") in.skip_value();
  EXPECT_EQ(in.read_text(), "x");
  // The rewind returns to the first key even though the value of "t" was already read, and the
  // map's count starts over: next_key ends again after two keys.
  in.rewind_map(mark);
  ASSERT_TRUE(in.next_key(key));  // no duplicate reported for keys seen before the rewind
  EXPECT_EQ(key, "a");
  EXPECT_EQ(in.read_unsigned(), 1u);
  ASSERT_TRUE(in.next_key(key));
  in.skip_value();
  EXPECT_FALSE(in.next_key(key));
  EXPECT_TRUE(in.at_end());
}

TEST(Cbor, UncheckedKeysReportWhatNextKeyWould) {
  // A reader that knows the names "a" and "b" checks only the other keys itself.
  const auto read_known = [](CborReader& in) {
    constexpr std::array<std::string_view, 2> names{"a", "b"};
    std::array<bool, 2> seen{};
    std::string_view key;
    in.begin_map();
    // next_key_unchecked hands out keys without the duplicate check. The caller must cover its
    // known names with its own seen flags and pass every other key to check_other_key.
    while (in.next_key_unchecked(key)) {
      // find_key returns names.size() for a name not in the list, and the branch below relies on
      // that.
      const std::size_t i = find_key(names, key, 0);
      if (i == names.size()) {
        in.check_other_key(key);
      } else {
        // fail_duplicate_key has to produce the same message and offset that next_key would.
        if (seen[i]) in.fail_duplicate_key();
        seen[i] = true;
      }
      in.skip_value();
    }
  };
  const auto read_checked = [](CborReader& in) {
    std::string_view key;
    in.begin_map();
    while (in.next_key(key)) in.skip_value();
  };
  const std::vector<const char*> inputs{
      "a3" "6161" "01" "6162" "02" "6163" "03",  // {"a": 1, "b": 2, "c": 3}
      "a2" "6161" "01" "6161" "02",              // "a" twice
      "a3" "6163" "01" "6161" "02" "6163" "03",  // "c" twice
      "a2" "6161" "01" "62c328" "02",            // a key that is not UTF-8
      "a2" "6161" "01" "01" "02",                // a key that is not text
      "a2" "6161" "01" "7818" "6161",            // a key longer than the input
  };
  // Both readers must give the same description for every input, or both succeed. That includes
  // keys that are not text, not UTF-8 or longer than the input, which the unchecked path must
  // still reject.
  for (const char* input : inputs) {
    EXPECT_EQ(failure(hex(input), read_known), failure(hex(input), read_checked)) << input;
  }
  EXPECT_EQ(failure(hex(inputs[1]), read_known), "a: the key 'a' occurs twice (byte 4)");
}

TEST(Cbor, CursorReadsTheWrittenFormAndDepartsFromAnyOther) {
  // {"k": [7, 300, -0.0, "t", true, null], "z": 1.5} as the writer puts it.
  const Bytes written_form = written([](CborWriter& w) {
    w.begin_map(2);
    w.text_value("k");
    w.begin_array(6);
    w.unsigned_value(7);
    w.unsigned_value(300);
    w.float_value(-0.0);
    w.text_value("t");
    w.bool_value(true);
    w.null_value();
    w.text_value("z");
    w.float_value(1.5);
  });
  constexpr auto k = encoded_key<1>("k");
  constexpr auto z = encoded_key<1>("z");
  // A reader of that form departs, as record readers do, when a key is not the one expected.
  const auto read = [&](const Bytes& bytes) {
    CborCursor in(bytes);
    const auto key = [&](std::string_view encoded) {
      if (!in.next_key_is(encoded)) CborCursor::depart();
    };
    // A wrong value returns a marker string, while a departure throws CborCursor::Departure out of
    // read, to be caught by departs below.
    if (in.begin_map() != 2) return std::string("wrong values");
    key({k.data(), k.size()});
    if (in.begin_array() != 6 || in.read_u8() != 7 || in.read_u16() != 300 ||
        !std::signbit(in.read_float()) || in.read_text() != "t" || !in.read_bool() ||
        !in.read_null()) {
      return std::string("wrong values");
    }
    key({z.data(), z.size()});
    if (in.read_float() != 1.5) return std::string("wrong values");
    // A full read returns the final position, which the caller compares with the input size to
    // show that every byte was consumed.
    return std::to_string(in.position());
  };
  const auto departs = [&](const Bytes& bytes) {
    try {
      read(bytes);
    } catch (const CborCursor::Departure&) {
      return true;
    }
    return false;
  };
  EXPECT_EQ(read(written_form), std::to_string(written_form.size()));
  // Wider integer and float forms than the shortest are read as CborReader reads them.
  Bytes wide = written_form;
  // Byte 4 holds the one-byte item 07, after a2, 61 6b and 86. It is replaced by the eight-byte
  // form of 7, which the cursor must still accept as a u8.
  wide.erase(wide.begin() + 4);
  const Bytes wide_seven = hex("1b0000000000000007");
  wide.insert(wide.begin() + 4, wide_seven.begin(), wide_seven.end());
  EXPECT_EQ(read(wide), std::to_string(wide.size()));
  // Each edit replaces the first item with these bytes.
  const std::vector<std::pair<std::string, std::string>> edits{
      {"616b", "616a"},          // another key
      {"86", "9f"},              // an indefinite length
      {"19012c", "1a00010000"},  // 65536 where a 16-bit integer is read
      {"6174", "61ff"},          // text that is not UTF-8
      {"f5", "f6"},              // null for a boolean
      {"a2", "bf"},              // an indefinite map
  };
  // The bytes become lowercase hex text so that each edit can be found by searching for its item.
  std::string text;
  for (std::uint8_t b : written_form) {
    text += "0123456789abcdef"[b >> 4];
    text += "0123456789abcdef"[b & 15];
  }
  for (const auto& [from, to] : edits) {
    // Only even positions are accepted, so a match never starts in the middle of a byte.
    std::size_t at = text.find(from);
    while (at != std::string::npos && at % 2 != 0) at = text.find(from, at + 1);
    ASSERT_NE(at, std::string::npos) << from;
    std::string edited = text;
    edited.replace(at, from.size(), to);
    EXPECT_TRUE(departs(hex(edited))) << edited;
  }
  // Dropping the last byte cuts the half encoding of 1.5 short, and the cursor must depart rather
  // than read past the end.
  EXPECT_TRUE(departs(Bytes(written_form.begin(), written_form.end() - 1)));
}

}  // namespace
}  // namespace arborvane::platform
