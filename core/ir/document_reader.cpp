#include <array>
#include <bitset>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/ir/document_fields.hpp"
#include "core/ir/document_json.hpp"
#include "platform/json.hpp"
#include "platform/json_pull.hpp"
#include "platform/str_cat.hpp"

// Reads a document in one pass over the text, straight into its records: no value tree is
// built, so large forests read at the speed of the scan. Members may come in any order; a
// tagged union whose tag is not its first member is read in two passes over that object.
namespace arborvane::core::ir {
namespace {

using platform::JsonPullReader;
using platform::str_cat;

// The members of one object a reader knows, by index into its name list. A known name seen
// twice is a duplicate; a required one never seen is missing.
template <std::size_t N>
class KnownMembers {
 public:
  explicit KnownMembers(const std::array<std::string_view, N>& names) : names_(names) {}

  void seen(JsonPullReader& in, std::size_t i) {
    if (seen_.test(i)) in.fail_duplicate_member();
    seen_.set(i);
  }
  // After the object has closed.
  void require(const JsonPullReader& in, std::size_t i) const {
    if (!seen_.test(i)) in.fail_missing_member(names_[i]);
  }

 private:
  const std::array<std::string_view, N>& names_;
  std::bitset<N> seen_;
};

std::string shown_tag(std::string_view tag) {
  // Hostile tags can be long; the message keeps a readable prefix, cut at a character boundary.
  constexpr std::size_t kShown = 40;
  std::string shown(tag);
  if (shown.size() > kShown) {
    std::size_t end = kShown;
    while (end > 0 && (static_cast<unsigned char>(shown[end]) & 0xC0) == 0x80) --end;
    shown.resize(end);
    shown += "...";
  }
  return shown;
}

class DocumentReader {
 public:
  DocumentReader(std::string_view text, platform::ThreadPool* pool) : in_(text), pool_(pool) {}

  ModelPackageIr read() {
    ModelPackageIr d;
    value(d);
    in_.finish();
    return d;
  }

 private:
  // Reads the members of an object already entered; `skipped` names a member read before (a
  // union's tag). The first missing required member, in writing order, is reported once the
  // object has closed; a known member given twice is reported after its second value.
  template <fields::IsRecord T>
  void members(T& record, std::string_view skipped = {}) {
    constexpr const auto& names = fields::member_names<T>;
    KnownMembers<names.size()> known(names);
    std::string_view k;
    while (in_.next_member_unchecked(k)) {
      if (!skipped.empty() && k == skipped) {
        in_.check_other_member(k);
        in_.skip_value();
        continue;
      }
      const std::size_t which =
          fields::with_member_named<T>(k, [&](const auto& m) { member(m, record.*m.pointer); });
      if (which == names.size()) {
        in_.check_other_member(k);
        in_.skip_value();
        continue;
      }
      known.seen(in_, which);
    }
    std::size_t i = 0;
    fields::for_each_member<T>([&](const auto& m) {
      if (m.presence != fields::Presence::OmittedWhenAbsent) known.require(in_, i);
      ++i;
    });
  }

  template <class Member, class V>
  void member(const Member& m, V& v) {
    if constexpr (fields::is_optional_v<V>) {
      if (m.presence == fields::Presence::NullWhenAbsent && in_.read_null()) {
        v.reset();
      } else {
        value(v.emplace());
      }
    } else if constexpr (std::is_same_v<V, double>) {
      if (m.presence == fields::Presence::NullWhenNonFinite && in_.read_null()) {
        v = std::numeric_limits<double>::quiet_NaN();
      } else {
        value(v);
      }
    } else {
      value(v);
    }
  }

  template <class T>
  void value(T& v) {
    if constexpr (std::is_same_v<T, std::string>) {
      v = in_.read_string();
    } else if constexpr (std::is_same_v<T, bool>) {
      v = in_.read_bool();
    } else if constexpr (std::is_same_v<T, double>) {
      v = in_.read_float();
    } else if constexpr (std::is_same_v<T, std::uint8_t>) {
      v = in_.read_u8();
    } else if constexpr (std::is_same_v<T, std::uint16_t>) {
      v = in_.read_u16();
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
      v = in_.read_unsigned();
    } else if constexpr (std::is_same_v<T, std::vector<TreeDefinition>>) {
      trees(v);
    } else if constexpr (fields::is_vector_v<T>) {
      v.clear();
      list([&] { value(v.emplace_back()); });
    } else if constexpr (fields::IsUnion<T>) {
      tagged(v);
    } else {
      static_assert(fields::IsRecord<T>);
      in_.begin_object();
      members(v);
    }
  }

  // A tagged union: finds the tag (normally the first member), then reads the members of the
  // variant it names.
  template <fields::IsUnion T>
  void tagged(T& value) {
    using U = fields::Union<T>;
    in_.begin_object();
    const JsonPullReader::ObjectMark start = in_.mark_object();
    std::string_view k;
    std::size_t index = 0;
    bool found = false;
    bool first = true;
    while (in_.next_member_unchecked(k)) {
      in_.check_other_member(k);
      if (k == U::tag) {
        // An unknown tag is rejected while the tag is still the current member, so the error
        // names it; the members are read after that, from the start when the tag came later.
        const std::string_view tag = in_.read_string();
        index = fields::tag_index<T>(tag);
        if (index == U::tags.size()) unknown_tag(tag);
        found = true;
        break;
      }
      first = false;
      in_.skip_value();
    }
    if (!found) in_.fail_missing_member(U::tag);
    if (!first) in_.rewind_object(start);
    fields::emplace_alternative(value, index, [&](auto& alternative) {
      members(alternative, first ? std::string_view{} : U::tag);
    });
  }

  [[noreturn]] void unknown_tag(std::string_view tag) {
    in_.fail_here(str_cat("unknown tag '", shown_tag(tag), "'"));
  }

  template <class Element>
  void list(Element&& element) {
    in_.begin_array();
    while (in_.next_element()) element();
  }
  // The trees of a large ensemble are read on the pool, each from its own stretch of the text;
  // the records and any error are those of reading them one after another.
  static constexpr std::size_t kParallelTreeCount = 8;

  void trees(std::vector<TreeDefinition>& out) {
    out.clear();
    std::optional<std::vector<std::string_view>> elements;
    if (pool_ != nullptr) elements = in_.element_texts();
    if (!elements || elements->size() < kParallelTreeCount) {
      list([&] { value(out.emplace_back()); });
      return;
    }
    out = pool_->parallel_map(elements->size(), [&](std::size_t i) {
      DocumentReader element(in_.element_reader((*elements)[i], i));
      TreeDefinition tree;
      element.value(tree);
      element.in_.finish_element();
      return tree;
    });
    in_.skip_elements(*elements);
  }

  explicit DocumentReader(JsonPullReader in) : in_(std::move(in)) {}

  JsonPullReader in_;
  platform::ThreadPool* pool_ = nullptr;
};

}  // namespace

std::expected<ModelPackageIr, platform::JsonError> read_ir_json(std::string_view text,
                                                                platform::ThreadPool* pool) {
  try {
    return DocumentReader(text, pool).read();
  } catch (const JsonPullReader::Failure& failure) {
    return std::unexpected(failure.error);
  }
}

}  // namespace arborvane::core::ir
