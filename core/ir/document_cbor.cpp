#include "core/ir/document_cbor.hpp"

#include <algorithm>
#include <bitset>
#include <functional>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/ir/document_fields.hpp"
#include "platform/str_cat.hpp"

namespace arborvane::core::ir {
namespace {

using platform::CborCursor;
using platform::CborReader;
using platform::CborWriter;
using platform::str_cat;

// ---- keys and tags as written ----

// The key of member I of T as written.
template <fields::IsRecord T, std::size_t I>
inline constexpr auto member_key = platform::encoded_key<fields::member_names<T>[I].size()>(
    fields::member_names<T>[I]);

template <fields::IsUnion T>
inline constexpr auto tag_key = platform::encoded_key<fields::Union<T>::tag.size()>(
    fields::Union<T>::tag);

// Tag value I of T as written.
template <fields::IsUnion T, std::size_t I>
inline constexpr auto tag_value = platform::encoded_key<fields::Union<T>::tags[I].size()>(
    fields::Union<T>::tags[I]);

// A key or tag as written, copied whole: its length is a constant, so the copy is a few moves
// (inlined, as a call would cost more than the copy).
template <std::size_t N>
[[gnu::always_inline]] inline void write_encoded(CborWriter& out,
                                                 const std::array<char, N>& encoded) {
  out.raw_bytes(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(encoded.data()), N));
}

// ---- writing ----

// The position of type A among the alternatives of variant V.
template <class A, class V>
inline constexpr std::size_t alternative_index = [] {
  return []<std::size_t... I>(std::index_sequence<I...>) {
    std::size_t found = 0;
    static_cast<void>(((std::is_same_v<A, std::variant_alternative_t<I, V>> ? (found = I, true)
                                                                           : false) ||
                       ...));
    return found;
  }(std::make_index_sequence<std::variant_size_v<V>>{});
}();

// Trees made on demand, one at a time, in place of the document's own (see write_ir_cbor).
struct TreeSupplier {
  std::uint64_t count;
  const std::function<TreeDefinition(std::uint64_t)>& make;
};

template <class T>
void write_value(CborWriter& out, const T& value, const TreeSupplier* trees);

template <class Member, class Record>
bool is_written(const Member& m, const Record& record) {
  if constexpr (fields::is_optional_v<typename Member::value_type>) {
    return m.presence != fields::Presence::OmittedWhenAbsent || (record.*m.pointer).has_value();
  } else {
    return true;
  }
}

template <fields::IsRecord T>
std::size_t written_count(const T& record) {
  std::size_t count = 0;
  fields::for_each_member<T>([&](const auto& m) { count += is_written(m, record) ? 1 : 0; });
  return count;
}

template <fields::IsRecord T>
void write_members(CborWriter& out, const T& record, const TreeSupplier* trees) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    const auto one = [&]<std::size_t J>(std::integral_constant<std::size_t, J>) {
      constexpr const auto& m = std::get<J>(fields::Record<T>::members);
      if (!is_written(m, record)) return;
      write_encoded(out, member_key<T, J>);
      const auto& value = record.*m.pointer;
      if constexpr (fields::is_optional_v<std::remove_cvref_t<decltype(value)>>) {
        if (value) {
          write_value(out, *value, trees);
        } else {
          out.null_value();
        }
      } else {
        write_value(out, value, trees);
      }
    };
    (one(std::integral_constant<std::size_t, I>{}), ...);
    static_cast<void>(one);  // a record without members
  }(std::make_index_sequence<fields::member_names<T>.size()>{});
}

template <class T>
void write_value(CborWriter& out, const T& value, const TreeSupplier* trees) {
  if constexpr (std::is_same_v<T, std::vector<TreeDefinition>>) {
    if (trees != nullptr) {
      out.begin_array(trees->count);
      for (std::uint64_t i = 0; i < trees->count; ++i) write_value(out, trees->make(i), nullptr);
      return;
    }
  }
  if constexpr (std::is_same_v<T, std::string>) {
    out.text_value(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    out.bool_value(value);
  } else if constexpr (std::is_same_v<T, double>) {
    out.float_value(value);
  } else if constexpr (std::is_unsigned_v<T>) {
    out.unsigned_value(value);
  } else if constexpr (fields::is_vector_v<T>) {
    out.begin_array(value.size());
    for (const auto& element : value) write_value(out, element, trees);
  } else if constexpr (fields::IsUnion<T>) {
    std::visit(
        [&](const auto& alternative) {
          out.begin_map(1 + written_count(alternative));
          write_encoded(out, tag_key<T>);
          using Alternative = std::remove_cvref_t<decltype(alternative)>;
          using Variant = std::remove_cvref_t<decltype(value.*fields::Union<T>::alternatives)>;
          write_encoded(out, tag_value<T, alternative_index<Alternative, Variant>>);
          write_members(out, alternative, trees);
        },
        value.*fields::Union<T>::alternatives);
  } else {
    static_assert(fields::IsRecord<T>);
    out.begin_map(written_count(value));
    write_members(out, value, trees);
  }
}

// ---- reading ----

template <class T>
void read_value(CborReader& in, T& value);

template <class T>
constexpr bool is_scalar =
    std::is_same_v<T, std::string> || std::is_same_v<T, bool> || std::is_same_v<T, double> ||
    std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint16_t> ||
    std::is_same_v<T, std::uint64_t>;

// One scalar member, through the general reader or the written-form cursor alike: both offer
// the same typed reads.
template <class Reader, class T>
void read_scalar(Reader& in, T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    // Most texts fit the string's own buffer; this fills it without assign's general path.
    const std::string_view text = in.read_text();
    value.resize_and_overwrite(text.size(), [&](char* out, std::size_t) {
      if (!text.empty()) std::memcpy(out, text.data(), text.size());
      return text.size();
    });
  } else if constexpr (std::is_same_v<T, bool>) {
    value = in.read_bool();
  } else if constexpr (std::is_same_v<T, double>) {
    value = in.read_float();
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    value = in.read_u8();
  } else if constexpr (std::is_same_v<T, std::uint16_t>) {
    value = in.read_u16();
  } else {
    static_assert(std::is_same_v<T, std::uint64_t>);
    value = in.read_unsigned();
  }
}

// The fewest bytes a value of type T can take: a lower bound that lets a list reserve room for
// as many records as the remaining input could hold, and never more.
template <class T>
constexpr std::size_t min_encoded_size();

template <class Member>
constexpr std::size_t min_member_size(const Member& m) {
  if (m.presence == fields::Presence::OmittedWhenAbsent) return 0;
  using V = typename Member::value_type;
  // A key of the name's length (its head takes one byte below 24, two up to 255), then a value.
  const std::size_t key = (m.name.size() < 24 ? 1 : 2) + m.name.size();
  if constexpr (fields::is_optional_v<V>) {
    return key + 1;  // null
  } else {
    return key + min_encoded_size<V>();
  }
}

template <fields::IsRecord T>
constexpr std::size_t min_members_size() {
  return std::apply([](const auto&... m) { return (std::size_t{0} + ... + min_member_size(m)); },
                    fields::Record<T>::members);
}

template <class T>
constexpr std::size_t min_encoded_size() {
  if constexpr (fields::IsUnion<T>) {
    using U = fields::Union<T>;
    using Variant = std::remove_cvref_t<decltype(std::declval<T>().*U::alternatives)>;
    std::size_t tag = std::numeric_limits<std::size_t>::max();
    for (const std::string_view t : U::tags) tag = std::min(tag, (t.size() < 24 ? 1 : 2) + t.size());
    const std::size_t members = [&]<std::size_t... I>(std::index_sequence<I...>) {
      return std::min({min_members_size<std::variant_alternative_t<I, Variant>>()...});
    }(std::make_index_sequence<std::variant_size_v<Variant>>{});
    return 1 + 1 + U::tag.size() + tag + members;
  } else if constexpr (fields::IsRecord<T>) {
    return 1 + min_members_size<T>();
  } else {
    return 1;
  }
}

// One member's value through either reader: a written null clears an optional member, anything
// else is read by `read` into it.
template <class Reader, class Record, class Member, class Read>
void read_member_with(Reader& in, Record& record, const Member& m, Read&& read) {
  auto& value = record.*m.pointer;
  if constexpr (fields::is_optional_v<std::remove_cvref_t<decltype(value)>>) {
    if (m.presence == fields::Presence::NullWhenAbsent && in.read_null()) {
      value.reset();
    } else {
      read(value.emplace());
    }
  } else {
    read(value);
  }
}

template <class Record, class Member>
void read_member(CborReader& in, Record& record, const Member& m) {
  read_member_with(in, record, m, [&](auto& value) { read_value(in, value); });
}

// Reads the value of member `index` of T (a position in its writing order).
template <fields::IsRecord T>
void read_member_at(CborReader& in, T& record, std::size_t index) {
  constexpr const auto& members = fields::Record<T>::members;
  constexpr std::size_t kCount = std::tuple_size_v<std::remove_cvref_t<decltype(members)>>;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    static_cast<void>(((index == I ? (read_member(in, record, std::get<I>(members)), true)
                                   : false) ||
                       ...));
  }(std::make_index_sequence<kCount>{});
}

// Reads member I when it is the next key, as writers put it; passes over an omitted member.
// False once the keys leave writing order.
template <fields::IsRecord T, std::size_t I, std::size_t N>
bool read_in_order(CborReader& in, T& record, std::bitset<N>& seen) {
  constexpr const auto& m = std::get<I>(fields::Record<T>::members);
  constexpr const auto& key = member_key<T, I>;
  if (in.next_key_is(std::string_view(key.data(), key.size()))) {
    seen.set(I);
    read_member(in, record, m);
    return true;
  }
  return m.presence == fields::Presence::OmittedWhenAbsent;
}

// The members of a map already entered. `tag` names the entry that selected the record (a
// union's tag), which is passed over; `tag_seen` says it has been read already. Keys in
// writing order take the short way; whatever follows them (other orders, unknown keys,
// repeats) the general one, so the outcome is the same either way.
template <fields::IsRecord T>
void read_members(CborReader& in, T& record, std::string_view tag = {}, bool tag_seen = false) {
  constexpr const auto& names = fields::member_names<T>;
  constexpr std::size_t kTag = names.size();
  std::bitset<names.size() + 1> seen;
  if (tag_seen) seen.set(kTag);
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    static_cast<void>((read_in_order<T, I>(in, record, seen) && ...));
  }(std::make_index_sequence<names.size()>{});
  std::size_t hint = 0;
  std::string_view key;
  while (in.next_key_unchecked(key)) {
    std::size_t i = platform::find_key(names, key, hint);
    if (i == names.size() && (tag.empty() || key != tag)) {
      in.check_other_key(key);
      in.skip_value();
      continue;
    }
    if (seen.test(i)) in.fail_duplicate_key();
    seen.set(i);
    if (i == kTag) {
      in.skip_value();
      continue;
    }
    read_member_at(in, record, i);
    hint = i + 1;
  }
  // The first required member missing, in writing order.
  std::size_t i = 0;
  fields::for_each_member<T>([&](const auto& m) {
    if (m.presence != fields::Presence::OmittedWhenAbsent && !seen.test(i)) {
      in.fail_missing_key(m.name);
    }
    ++i;
  });
}

template <fields::IsUnion T>
void read_union(CborReader& in, T& value) {
  using U = fields::Union<T>;
  in.begin_map();
  const CborReader::MapMark start = in.mark_map();
  std::string_view key;
  // Writers put the tag first.
  const bool first = in.next_key_is(std::string_view(tag_key<T>.data(), tag_key<T>.size()));
  if (!first) {
    // Elsewhere: find it, checking the keys before it, then read the map again from the start.
    in.rewind_map(start);
    bool found = false;
    while (in.next_key(key)) {
      if (key == U::tag) {
        found = true;
        break;
      }
      in.skip_value();
    }
    if (!found) in.fail_missing_key(U::tag);
  }
  const std::size_t tag_at = in.position();
  const std::string_view tag = in.read_text();
  const std::size_t index = fields::tag_index<T>(tag);
  if (index == U::tags.size()) {
    in.fail_at(tag_at, str_cat("unknown tag '", platform::shown_cbor_text(tag), "'"));
  }
  if (!first) in.rewind_map(start);
  fields::emplace_alternative(value, index, [&](auto& alternative) {
    read_members(in, alternative, U::tag, first);
  });
}

template <class T>
void read_value(CborReader& in, T& value) {
  if constexpr (is_scalar<T>) {
    read_scalar(in, value);
  } else if constexpr (fields::is_vector_v<T>) {
    const std::size_t count = in.begin_array();
    value.clear();
    // Counts are bounded by the bytes that remain; records reserve only as many as those bytes
    // could hold, so a few bytes of input cannot claim far more memory than they describe.
    using Element = typename T::value_type;
    value.reserve(std::min(count, in.remaining() / min_encoded_size<Element>()));
    while (in.next_element()) read_value(in, value.emplace_back());
  } else if constexpr (fields::IsUnion<T>) {
    read_union(in, value);
  } else {
    static_assert(fields::IsRecord<T>);
    in.begin_map();
    read_members(in, value);
  }
}

// ---- reading the written form ----

// The document as writers put it, read with a CborCursor: every record's members in writing
// order (absent optional ones left out), each union's tag first, nothing else. Anything else
// departs, and the general reader above reads the document again.
template <class T>
void read_written(CborCursor& in, T& value);

template <class Record, class Member>
void read_written_member(CborCursor& in, Record& record, const Member& m) {
  read_member_with(in, record, m, [&](auto& value) { read_written(in, value); });
}

// The members of a map with `entries` entries left, in writing order.
template <fields::IsRecord T>
void read_written_members(CborCursor& in, T& record, std::size_t entries) {
  const auto one = [&]<std::size_t I>(std::integral_constant<std::size_t, I>) {
    constexpr const auto& m = std::get<I>(fields::Record<T>::members);
    constexpr const auto& key = member_key<T, I>;
    if (entries > 0 && in.next_key_is(std::string_view(key.data(), key.size()))) {
      --entries;
      read_written_member(in, record, m);
    } else if (m.presence != fields::Presence::OmittedWhenAbsent) {
      CborCursor::depart();
    }
  };
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (one(std::integral_constant<std::size_t, I>{}), ...);
  }(std::make_index_sequence<fields::member_names<T>.size()>{});
  if (entries != 0) CborCursor::depart();
}

template <class T>
void read_written(CborCursor& in, T& value) {
  if constexpr (is_scalar<T>) {
    read_scalar(in, value);
  } else if constexpr (fields::is_vector_v<T>) {
    const std::size_t count = in.begin_array();
    value.clear();
    using Element = typename T::value_type;
    value.reserve(std::min(count, in.remaining() / min_encoded_size<Element>()));
    for (std::size_t i = 0; i < count; ++i) read_written(in, value.emplace_back());
  } else if constexpr (fields::IsUnion<T>) {
    using U = fields::Union<T>;
    const std::size_t entries = in.begin_map();
    if (entries == 0 || !in.next_key_is(std::string_view(tag_key<T>.data(), tag_key<T>.size()))) {
      CborCursor::depart();
    }
    const std::size_t index = [&]<std::size_t... I>(std::index_sequence<I...>) {
      std::size_t found = U::tags.size();
      static_cast<void>(((in.next_key_is(std::string_view(tag_value<T, I>.data(),
                                                          tag_value<T, I>.size()))
                              ? (found = I, true)
                              : false) ||
                         ...));
      return found;
    }(std::make_index_sequence<U::tags.size()>{});
    if (index == U::tags.size()) CborCursor::depart();
    fields::emplace_alternative(value, index, [&](auto& alternative) {
      read_written_members(in, alternative, entries - 1);
    });
  } else {
    static_assert(fields::IsRecord<T>);
    read_written_members(in, value, in.begin_map());
  }
}

}  // namespace

void write_ir_cbor(const ModelPackageIr& document, CborWriter& out) {
  write_value(out, document, nullptr);
}

void write_ir_cbor(const ModelPackageIr& document, CborWriter& out, std::uint64_t tree_count,
                   const std::function<TreeDefinition(std::uint64_t)>& tree) {
  const TreeSupplier trees{tree_count, tree};
  write_value(out, document, &trees);
}

std::vector<std::uint8_t> write_ir_cbor(const ModelPackageIr& document) {
  CborWriter out;
  write_ir_cbor(document, out);
  return out.take();
}

ModelPackageIr read_ir_cbor(CborReader& in) {
  // Documents are nearly always as a writer put them: read that form the short way, and only
  // otherwise (or to report a problem) the general way.
  try {
    CborCursor cursor(in.rest());
    ModelPackageIr document;
    read_written(cursor, document);
    in.pass_value_read_elsewhere(cursor.position());
    return document;
  } catch (const CborCursor::Departure&) {
  }
  ModelPackageIr document;
  read_value(in, document);
  return document;
}

std::expected<ModelPackageIr, platform::CborError> read_ir_cbor(
    std::span<const std::uint8_t> bytes) {
  CborReader in(bytes);
  try {
    ModelPackageIr document = read_ir_cbor(in);
    if (!in.at_end()) in.fail_here("unexpected bytes after the document");
    return document;
  } catch (const CborReader::Failure& failure) {
    return std::unexpected(failure.error);
  }
}

}  // namespace arborvane::core::ir
