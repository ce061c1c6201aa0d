/*
 * Writes an optimized model as a compiled artifact and reads it back: a fixed header, then a CBOR
 * map holding the model's semantic document and its optimized runtime. Writing emits every key as
 * a byte run encoded at compile time. Reading first tries a cursor that accepts only the exact
 * layout the writers produce; at any other form it departs, and the general reader reads the
 * runtime again from the same place and reports any problem. After decoding, check_runtime checks
 * the runtime against the imported model (kind, labels, feature indices, node layout and shapes)
 * before an inference executor is built, and the size estimates let callers size their output in
 * advance.
 */
#include "core/runtime/compiled_artifact.hpp"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <utility>

#include "core/ir/document_cbor.hpp"
#include "core/ir/export.hpp"
#include "core/ir/import.hpp"
#include "core/runtime/kernels.hpp"
#include "platform/cores.hpp"
#include "platform/overloaded.hpp"
#include "platform/str_cat.hpp"

namespace arborvane::core {

using platform::CborCursor;
using platform::CborReader;
using platform::CborWriter;

// Turns whichever error alternative is held into one sentence; document and optimizer errors keep
// their own text.
std::string CompiledArtifactError::to_string() const {
  return std::visit(
      platform::Overloaded{
          [](const ArtifactTooShort& e) {
            return "Compiled artifact is too short: expected at least " +
                   std::to_string(e.expected) + " bytes, found " + std::to_string(e.found) + ".";
          },
          [](const InvalidMagic& e) {
            // The magic bytes are shown as decimal numbers: four bytes 0, 1, 2, 3 read "[0, 1, 2,
            // 3]", with the closing bracket added by the final text.
            std::string shown = "[";
            for (std::size_t i = 0; i < e.bytes.size(); ++i) {
              if (i > 0) shown += ", ";
              shown += std::to_string(e.bytes[i]);
            }
            return "Compiled artifact has invalid magic bytes: " + shown + "].";
          },
          [](const UnsupportedVersion& e) {
            return "Unsupported compiled artifact version: " + std::to_string(e.version) + ".";
          },
          [](const UnsupportedBackend& e) {
            return "Unsupported compiled artifact backend: " + std::to_string(e.backend) + ".";
          },
          [](const Encode& e) {
            return "Failed to encode compiled artifact: " + e.description + ".";
          },
          [](const Decode& e) {
            return "Failed to decode compiled artifact: " + e.description + ".";
          },
          [](const ir::IrError& e) { return e.to_string(); },
          [](const OptimizeError& e) { return e.to_string(); },
      },
      error);
}

// ---- writing ----

namespace {

// A key or variant name as a template argument, so its encoding is made at compile time.
template <std::size_t N>
struct Name {
  char text[N];
  // Implicit so that a string literal can stand directly as the template argument, as in
  // key<"Leaf">; the copy includes the terminating zero, which size leaves out.
  constexpr Name(const char (&name)[N]) { std::copy_n(name, N, text); }  // NOLINT: implicit
  static constexpr std::size_t size = N - 1;  // without the terminating zero
};

// One constant per distinct name, made once by encoded_key from the text without its terminating
// zero and shared by every call of key with that name.
template <Name name>
inline constexpr auto kEncodedName = platform::encoded_key<decltype(name)::size>(
    std::string_view(name.text, decltype(name)::size));

// Writes `name` as text: a copy of constant length, cheaper than encoding it on every node.
template <Name name>
[[gnu::always_inline]] inline void key(CborWriter& out) {
  // The bytes go out through raw_bytes, so the writer does no text encoding of its own here; the
  // fixed runs that the cursor compares in read_binary_regressor_node are matched against exactly
  // these bytes.
  const auto& encoded = kEncodedName<name>;
  out.raw_bytes({reinterpret_cast<const std::uint8_t*>(encoded.data()), encoded.size()});
}

// An array head carrying the count, then each value; an empty vector gives an empty array.
void write_floats(const std::vector<double>& values, CborWriter& out) {
  out.begin_array(values.size());
  for (double v : values) out.float_value(v);
}

template <class U>
void write_unsigneds(const std::vector<U>& values, CborWriter& out) {
  out.begin_array(values.size());
  for (U v : values) out.unsigned_value(v);
}

// {"Branch": {four members}}, in the order of read_branch's name list, which the cursor demands;
// the count given to begin_map must equal the number of key and value pairs that follow, or the
// output is malformed.
void write_branch(const OptimizedBranch& b, CborWriter& out) {
  out.begin_map(1);
  key<"Branch">(out);
  out.begin_map(4);
  key<"feature_index">(out);
  out.unsigned_value(b.feature_index);
  key<"threshold_bin">(out);
  out.unsigned_value(b.threshold_bin);
  key<"jump_index">(out);
  out.unsigned_value(b.jump_index);
  key<"jump_if_greater">(out);
  out.bool_value(b.jump_if_greater);
}

// A leaf is {"Leaf": number}; any other node is written as a branch.
void write_node(const OptimizedBinaryRegressorNode& node, CborWriter& out) {
  if (const auto* leaf = std::get_if<optimized_binary_regressor_node::Leaf>(&node)) {
    out.begin_map(1);
    key<"Leaf">(out);
    out.float_value(leaf->value);
  } else {
    write_branch(std::get<OptimizedBranch>(node), out);
  }
}

// Same shape as the regressor node, except that the leaf holds a list of probabilities instead of
// one number.
void write_node(const OptimizedBinaryClassifierNode& node, CborWriter& out) {
  if (const auto* leaf = std::get_if<optimized_binary_classifier_node::Leaf>(&node)) {
    out.begin_map(1);
    key<"Leaf">(out);
    write_floats(leaf->probabilities, out);
  } else {
    write_branch(std::get<OptimizedBranch>(node), out);
  }
}

void write_node(const OptimizedClassifierNode& node, CborWriter& out) {
  namespace n = optimized_classifier_node;
  // The one-entry map head is written before the visit, so each alternative below writes exactly
  // one key and its value.
  out.begin_map(1);
  std::visit(platform::Overloaded{
                 [&](const n::Leaf& leaf) {
                   key<"Leaf">(out);
                   write_floats(leaf.probabilities, out);
                 },
                 [&](const n::Binary& b) {
                   key<"Binary">(out);
                   out.begin_map(3);
                   key<"feature_index">(out);
                   out.unsigned_value(b.feature_index);
                   key<"threshold_bin">(out);
                   out.unsigned_value(b.threshold_bin);
                   key<"children">(out);
                   // Always two children, written as a two-element array; read_pair insists on
                   // exactly two.
                   out.begin_array(2);
                   out.unsigned_value(b.children[0]);
                   out.unsigned_value(b.children[1]);
                 },
                 [&](const n::Multiway& m) {
                   key<"Multiway">(out);
                   out.begin_map(4);
                   key<"feature_index">(out);
                   out.unsigned_value(m.feature_index);
                   key<"child_lookup">(out);
                   write_unsigneds(m.child_lookup, out);
                   key<"max_bin_index">(out);
                   out.unsigned_value(m.max_bin_index);
                   key<"fallback_probabilities">(out);
                   write_floats(m.fallback_probabilities, out);
                 },
             },
             node);
}

// Writes the "nodes" member; the caller must already have counted it in its own begin_map.
template <class Node>
void write_nodes(const std::vector<Node>& nodes, CborWriter& out) {
  key<"nodes">(out);
  out.begin_array(nodes.size());
  for (const auto& node : nodes) write_node(node, out);
}

// Each member goes through write_runtime_cbor, so an ensemble's member is itself a one-entry map
// naming its kind.
void write_trees(const std::vector<OptimizedRuntime>& trees, CborWriter& out) {
  key<"trees">(out);
  out.begin_array(trees.size());
  for (const auto& tree : trees) write_runtime_cbor(tree, out);
}

void write_labels(const std::vector<double>& labels, CborWriter& out) {
  key<"class_labels">(out);
  write_floats(labels, out);
}

}  // namespace

// An outer one-entry map names the runtime kind, and an inner map holds its members. In every
// branch the count given to begin_map matches the members written, and the members follow the
// order of the name arrays in read_runtime; the cursor reader departs from any other order.
void write_runtime_cbor(const OptimizedRuntime& runtime, CborWriter& out) {
  namespace o = optimized;
  out.begin_map(1);
  std::visit(platform::Overloaded{
                 [&](const o::BinaryClassifier& r) {
                   key<"BinaryClassifier">(out);
                   out.begin_map(2);
                   write_nodes(r.nodes, out);
                   write_labels(r.class_labels, out);
                 },
                 [&](const o::StandardClassifier& r) {
                   key<"StandardClassifier">(out);
                   out.begin_map(3);
                   write_nodes(r.nodes, out);
                   key<"root">(out);
                   out.unsigned_value(r.root);
                   write_labels(r.class_labels, out);
                 },
                 [&](const o::ObliviousClassifier& r) {
                   key<"ObliviousClassifier">(out);
                   out.begin_map(4);
                   key<"feature_indices">(out);
                   write_unsigneds(r.feature_indices, out);
                   key<"threshold_bins">(out);
                   write_unsigneds(r.threshold_bins, out);
                   key<"leaf_values">(out);
                   // One probability list per leaf, written as an array of arrays.
                   out.begin_array(r.leaf_values.size());
                   for (const auto& leaf : r.leaf_values) write_floats(leaf, out);
                   write_labels(r.class_labels, out);
                 },
                 [&](const o::BinaryRegressor& r) {
                   key<"BinaryRegressor">(out);
                   out.begin_map(1);
                   write_nodes(r.nodes, out);
                 },
                 [&](const o::ObliviousRegressor& r) {
                   key<"ObliviousRegressor">(out);
                   out.begin_map(3);
                   key<"feature_indices">(out);
                   write_unsigneds(r.feature_indices, out);
                   key<"threshold_bins">(out);
                   write_unsigneds(r.threshold_bins, out);
                   key<"leaf_values">(out);
                   write_floats(r.leaf_values, out);
                 },
                 [&](const o::ForestClassifier& r) {
                   key<"ForestClassifier">(out);
                   out.begin_map(2);
                   write_trees(r.trees, out);
                   write_labels(r.class_labels, out);
                 },
                 [&](const o::ForestRegressor& r) {
                   key<"ForestRegressor">(out);
                   out.begin_map(1);
                   write_trees(r.trees, out);
                 },
                 [&](const o::BoostedBinaryClassifier& r) {
                   key<"BoostedBinaryClassifier">(out);
                   out.begin_map(4);
                   write_trees(r.trees, out);
                   key<"tree_weights">(out);
                   write_floats(r.tree_weights, out);
                   key<"base_score">(out);
                   out.float_value(r.base_score);
                   write_labels(r.class_labels, out);
                 },
                 [&](const o::BoostedRegressor& r) {
                   key<"BoostedRegressor">(out);
                   out.begin_map(3);
                   write_trees(r.trees, out);
                   key<"tree_weights">(out);
                   write_floats(r.tree_weights, out);
                   key<"base_score">(out);
                   out.float_value(r.base_score);
                 },
             },
             runtime.variant);
}

// ---- reading ----

namespace {

// The runtime is read by the general reader or, in the form writers put it, by a cursor that
// departs at anything else (see read_runtime_cbor); the two differ only in the few helpers
// below.

// An array: reserve(count), then element() for each element.
template <class Reserve, class Element>
void read_array(CborReader& in, Reserve reserve, Element element) {
  // The count from begin_array serves only as a reservation here; elements are taken until
  // next_element reports no more.
  reserve(in.begin_array());
  while (in.next_element()) element();
}

template <class Reserve, class Element>
void read_array(CborCursor& in, Reserve reserve, Element element) {
  // The count in the array head is taken as the exact number of elements.
  const std::size_t count = in.begin_array();
  reserve(count);
  for (std::size_t i = 0; i < count; ++i) element();
}

template <class Reader, class T, class ReadOne>
std::vector<T> read_list(Reader& in, ReadOne read_one) {
  // Reserves the element count that the array reports, then appends one read_one result per
  // element.
  std::vector<T> values;
  read_array(in, [&](std::size_t count) { values.reserve(count); },
             [&] { values.push_back(read_one(in)); });
  return values;
}

template <class Reader>
std::vector<double> read_floats(Reader& in) {
  return read_list<Reader, double>(in, [](Reader& reader) { return reader.read_float(); });
}

template <class Reader>
std::vector<std::uint64_t> read_u64s(Reader& in) {
  return read_list<Reader, std::uint64_t>(in,
                                          [](Reader& reader) { return reader.read_unsigned(); });
}

template <class Reader>
std::vector<std::uint16_t> read_u16s(Reader& in) {
  return read_list<Reader, std::uint16_t>(in, [](Reader& reader) { return reader.read_u16(); });
}

// Reads a record's members by name: each known member once, in any order, unknown ones
// skipped, and every required member present at the end.
template <std::size_t N, class OnMember>
void read_record(CborReader& in, const std::array<std::string_view, N>& names,
                 OnMember on_member) {
  std::array<bool, N> seen{};
  in.begin_map();
  std::string_view key;
  std::size_t hint = 0;
  while (in.next_key_unchecked(key)) {
    // find_key returns N for a name that is not in `names`; the slot after the last match is
    // passed as the hint.
    const std::size_t index = platform::find_key(names, key, hint);
    if (index == N) {
      // A key not in `names` is checked and then skipped together with its whole value, so the
      // record still reads.
      in.check_other_key(key);
      in.skip_value();
      continue;
    }
    // A second copy of a known member fails instead of overwriting the first value.
    if (seen[index]) in.fail_duplicate_key();
    seen[index] = true;
    on_member(index);
    hint = index + 1;
  }
  // After the map ends, the first required member that never appeared is reported by name.
  for (std::size_t i = 0; i < N; ++i) {
    if (!seen[i]) in.fail_missing_key(names[i]);
  }
}

// Written records hold every member, in the order of `names`.
template <std::size_t N, class OnMember>
void read_record(CborCursor& in, const std::array<std::string_view, N>& names,
                 OnMember on_member) {
  // The map must hold exactly N entries, with keys in the order of `names`. For example, a
  // BinaryClassifier record holding "class_labels" before "nodes" departs at its first key, and
  // the whole runtime is then read by the general reader.
  if (in.begin_map() != N) CborCursor::depart();
  for (std::size_t i = 0; i < N; ++i) {
    if (!in.next_text_is(names[i])) CborCursor::depart();
    on_member(i);
  }
}

// A one-entry map naming a variant; returns the name, leaving the reader at its value.
std::string_view begin_variant(CborReader& in) {
  // The position is taken before begin_map so that a failure points at the start of the map.
  const std::size_t at = in.position();
  if (in.begin_map() != 1) in.fail_at(at, "expected a map of one entry naming a variant");
  // A single key cannot repeat; a name that is no variant is checked as text before it is
  // reported.
  std::string_view name;
  in.next_key_unchecked(name);
  return name;
}

std::string_view begin_variant(CborCursor& in) {
  // The cursor accepts only a map of exactly one entry and reads its key as the variant name.
  if (in.begin_map() != 1) CborCursor::depart();
  return in.read_text();
}

void end_variant(CborReader& in) {
  // The returned key is not used; the call moves the general reader past the end of the variant's
  // map after its value has been read.
  std::string_view unused;
  in.next_key(unused);
}

void end_variant(CborCursor&) {}

// A pair of node indices.
void read_pair(CborReader& in, std::array<std::uint64_t, 2>& pair) {
  const std::size_t at = in.position();
  // Each of the two elements is preceded by a next_element call, and one more next_element after
  // the second closes the array, matching how read_array walks arrays.
  if (in.begin_array() != 2) in.fail_at(at, "expected a pair of node indices");
  for (auto& child : pair) {
    in.next_element();
    child = in.read_unsigned();
  }
  in.next_element();
}

void read_pair(CborCursor& in, std::array<std::uint64_t, 2>& pair) {
  // The cursor reads the two indices back to back once the head has confirmed the count of two.
  if (in.begin_array() != 2) CborCursor::depart();
  for (auto& child : pair) child = in.read_unsigned();
}

template <class Reader>
OptimizedBranch read_branch(Reader& in) {
  // All four members are required; threshold_bin is read with read_u16, as the oblivious
  // threshold_bins are.
  OptimizedBranch b;
  read_record(in,
              std::array<std::string_view, 4>{"feature_index", "threshold_bin", "jump_index",
                                              "jump_if_greater"},
              [&](std::size_t member) {
                switch (member) {
                  case 0: b.feature_index = in.read_unsigned(); break;
                  case 1: b.threshold_bin = in.read_u16(); break;
                  case 2: b.jump_index = in.read_unsigned(); break;
                  case 3: b.jump_if_greater = in.read_bool(); break;
                }
              });
  return b;
}

[[noreturn]] void unknown_variant(CborReader& in, std::string_view name) {
  // The name is checked as text first, then the failure quotes it in displayable form;
  // [[noreturn]] lets callers leave `node` unset on this path.
  in.check_other_key(name);
  in.fail_here(platform::str_cat("unknown variant \"", platform::shown_cbor_text(name), "\""));
}

// The cursor never reports anything: it departs, and the general reader reads the same bytes again
// and produces the message.
[[noreturn]] void unknown_variant(CborCursor&, std::string_view) { CborCursor::depart(); }

template <class Reader>
OptimizedBinaryRegressorNode read_binary_regressor_node(Reader& in) {
  // Used by the general reader; for the cursor, the specialization below replaces it.
  const std::string_view name = begin_variant(in);
  OptimizedBinaryRegressorNode node;
  if (name == "Leaf") {
    node = optimized_binary_regressor_node::Leaf{in.read_float()};
  } else if (name == "Branch") {
    node = read_branch(in);
  } else {
    unknown_variant(in, name);
  }
  end_variant(in);
  return node;
}

// Regression trees are nearly all of a large model's bytes: their nodes in the written form
// are matched against it whole, a constant run of map heads and keys at a time. Any other form
// departs, as read_record and begin_variant would.
template <>
OptimizedBinaryRegressorNode read_binary_regressor_node(CborCursor& in) {
  // {"Leaf": value} and {"Branch": {"feature_index": ...: the runs before the first value.
  static constexpr char kLeaf[] = "\xA1\x64Leaf";
  // Each run joins map heads and a key exactly as write_node and write_branch produce them through
  // begin_map and key<>. If key names or the member order in write_branch change without these
  // runs, every regression tree departs to the general reader: still read correctly, but slowly.
  static constexpr char kBranch[] = "\xA1\x66" "Branch" "\xA4\x6D" "feature_index";
  static constexpr char kThresholdBin[] = "\x6D" "threshold_bin";
  static constexpr char kJumpIndex[] = "\x6A" "jump_index";
  static constexpr char kJumpIfGreater[] = "\x6F" "jump_if_greater";
  // sizeof counts the literal's terminating zero, which the run leaves out.
  const auto run = [](const auto& text) { return std::string_view(text, sizeof(text) - 1); };
  // When the Leaf run does not match, the Branch run is compared at the same place.
  if (in.next_key_is(run(kLeaf))) return optimized_binary_regressor_node::Leaf{in.read_float()};
  if (!in.next_key_is(run(kBranch))) CborCursor::depart();
  OptimizedBranch b;
  // The Branch run ends with the feature_index key, so the reader is now at that member's value.
  b.feature_index = in.read_unsigned();
  if (!in.next_key_is(run(kThresholdBin))) CborCursor::depart();
  b.threshold_bin = in.read_u16();
  if (!in.next_key_is(run(kJumpIndex))) CborCursor::depart();
  b.jump_index = in.read_unsigned();
  if (!in.next_key_is(run(kJumpIfGreater))) CborCursor::depart();
  b.jump_if_greater = in.read_bool();
  // No end_variant is needed: the maps here are counted and end after their last value.
  return b;
}

template <class Reader>
OptimizedBinaryClassifierNode read_binary_classifier_node(Reader& in) {
  // Same shape as the regressor node, with the leaf's value read as a list of probabilities.
  const std::string_view name = begin_variant(in);
  OptimizedBinaryClassifierNode node;
  if (name == "Leaf") {
    node = optimized_binary_classifier_node::Leaf{read_floats(in)};
  } else if (name == "Branch") {
    node = read_branch(in);
  } else {
    unknown_variant(in, name);
  }
  end_variant(in);
  return node;
}

template <class Reader>
OptimizedClassifierNode read_classifier_node(Reader& in) {
  namespace n = optimized_classifier_node;
  // Three alternatives: a probability leaf, a binary split holding explicit child indices, and a
  // multiway split looked up by bin.
  const std::string_view name = begin_variant(in);
  OptimizedClassifierNode node;
  if (name == "Leaf") {
    node = n::Leaf{read_floats(in)};
  } else if (name == "Binary") {
    n::Binary b;
    read_record(in, std::array<std::string_view, 3>{"feature_index", "threshold_bin", "children"},
                [&](std::size_t member) {
                  switch (member) {
                    case 0: b.feature_index = in.read_unsigned(); break;
                    case 1: b.threshold_bin = in.read_u16(); break;
                    // The two child indices, read as a pair; their range is checked later in
                    // check_standard.
                    case 2: read_pair(in, b.children); break;
                  }
                });
    node = b;
  } else if (name == "Multiway") {
    n::Multiway m;
    read_record(in,
                std::array<std::string_view, 4>{"feature_index", "child_lookup", "max_bin_index",
                                                "fallback_probabilities"},
                [&](std::size_t member) {
                  switch (member) {
                    case 0: m.feature_index = in.read_unsigned(); break;
                    // One child index per bin; the bounds and the number of entries are checked
                    // later against max_bin_index.
                    case 1: m.child_lookup = read_u64s(in); break;
                    case 2: m.max_bin_index = in.read_unsigned(); break;
                    case 3: m.fallback_probabilities = read_floats(in); break;
                  }
                });
    node = std::move(m);
  } else {
    unknown_variant(in, name);
  }
  end_variant(in);
  return node;
}

// `level` counts the runtimes around this one. Written runtimes nest one level (an ensemble's
// trees); the cursor departs from deeper ones, which the general reader bounds by its nesting
// limit.
template <class Reader>
OptimizedRuntime read_runtime(Reader& in, std::size_t level);

template <class Reader>
std::vector<OptimizedRuntime> read_trees(Reader& in, std::size_t level) {
  // `level` above zero means an ensemble inside another ensemble's trees. The cursor departs
  // there; the general reader reads it, and check_single then rejects it as a nested ensemble.
  if constexpr (std::is_same_v<Reader, CborCursor>) {
    if (level > 0) CborCursor::depart();
  }
  // Each member is read one level deeper than the runtime that holds it.
  return read_list<Reader, OptimizedRuntime>(
      in, [&](Reader& reader) { return read_runtime(reader, level + 1); });
}

template <class Reader>
OptimizedRuntime read_runtime(Reader& in, std::size_t level) {
  namespace o = optimized;
  // Names the runtime kind, then reads its record with the members in writer order; an unknown
  // name is reported, or departs when read by the cursor.
  const std::string_view name = begin_variant(in);
  OptimizedRuntime runtime;
  if (name == "BinaryClassifier") {
    o::BinaryClassifier r;
    read_record(in, std::array<std::string_view, 2>{"nodes", "class_labels"}, [&](std::size_t m) {
      if (m == 0) {
        // read_binary_classifier_node<Reader> is passed as the function that reads one element.
        r.nodes = read_list<Reader, OptimizedBinaryClassifierNode>(in, read_binary_classifier_node<Reader>);
      } else {
        r.class_labels = read_floats(in);
      }
    });
    runtime.variant = std::move(r);
  } else if (name == "StandardClassifier") {
    o::StandardClassifier r;
    read_record(in, std::array<std::string_view, 3>{"nodes", "root", "class_labels"},
                [&](std::size_t m) {
                  switch (m) {
                    case 0:
                      r.nodes = read_list<Reader, OptimizedClassifierNode>(in, read_classifier_node<Reader>);
                      break;
                    case 1: r.root = in.read_unsigned(); break;
                    case 2: r.class_labels = read_floats(in); break;
                  }
                });
    runtime.variant = std::move(r);
  } else if (name == "ObliviousClassifier") {
    o::ObliviousClassifier r;
    read_record(in,
                std::array<std::string_view, 4>{"feature_indices", "threshold_bins", "leaf_values",
                                                "class_labels"},
                [&](std::size_t m) {
                  switch (m) {
                    case 0: r.feature_indices = read_u64s(in); break;
                    case 1: r.threshold_bins = read_u16s(in); break;
                    case 2:
                      // A list of lists: one probability list per leaf.
                      r.leaf_values = read_list<Reader, std::vector<double>>(
                          in, [](Reader& reader) { return read_floats(reader); });
                      break;
                    case 3: r.class_labels = read_floats(in); break;
                  }
                });
    runtime.variant = std::move(r);
  } else if (name == "BinaryRegressor") {
    o::BinaryRegressor r;
    read_record(in, std::array<std::string_view, 1>{"nodes"}, [&](std::size_t) {
      // With Reader as CborCursor, this names the specialization that matches the fixed runs.
      r.nodes = read_list<Reader, OptimizedBinaryRegressorNode>(in, read_binary_regressor_node<Reader>);
    });
    runtime.variant = std::move(r);
  } else if (name == "ObliviousRegressor") {
    o::ObliviousRegressor r;
    read_record(in,
                std::array<std::string_view, 3>{"feature_indices", "threshold_bins", "leaf_values"},
                [&](std::size_t m) {
                  switch (m) {
                    case 0: r.feature_indices = read_u64s(in); break;
                    case 1: r.threshold_bins = read_u16s(in); break;
                    case 2: r.leaf_values = read_floats(in); break;
                  }
                });
    runtime.variant = std::move(r);
  } else if (name == "ForestClassifier") {
    o::ForestClassifier r;
    read_record(in, std::array<std::string_view, 2>{"trees", "class_labels"}, [&](std::size_t m) {
      // Members are read at this runtime's level, and read_trees adds one for each member.
      if (m == 0) r.trees = read_trees(in, level);
      else r.class_labels = read_floats(in);
    });
    runtime.variant = std::move(r);
  } else if (name == "ForestRegressor") {
    o::ForestRegressor r;
    read_record(in, std::array<std::string_view, 1>{"trees"},
                [&](std::size_t) { r.trees = read_trees(in, level); });
    runtime.variant = std::move(r);
  } else if (name == "BoostedBinaryClassifier") {
    o::BoostedBinaryClassifier r;
    read_record(in,
                std::array<std::string_view, 4>{"trees", "tree_weights", "base_score",
                                                "class_labels"},
                [&](std::size_t m) {
                  switch (m) {
                    case 0: r.trees = read_trees(in, level); break;
                    case 1: r.tree_weights = read_floats(in); break;
                    case 2: r.base_score = in.read_float(); break;
                    case 3: r.class_labels = read_floats(in); break;
                  }
                });
    runtime.variant = std::move(r);
  } else if (name == "BoostedRegressor") {
    o::BoostedRegressor r;
    read_record(in, std::array<std::string_view, 3>{"trees", "tree_weights", "base_score"},
                [&](std::size_t m) {
                  switch (m) {
                    case 0: r.trees = read_trees(in, level); break;
                    case 1: r.tree_weights = read_floats(in); break;
                    case 2: r.base_score = in.read_float(); break;
                  }
                });
    runtime.variant = std::move(r);
  } else {
    unknown_variant(in, name);
  }
  end_variant(in);
  return runtime;
}

}  // namespace

// The cursor works on a view of the remaining bytes, so a departure leaves `in` where it was. On
// success, `in` is moved forward by exactly the bytes the cursor consumed. Only a departure is
// caught here; any other exception reaches the caller.
OptimizedRuntime read_runtime_cbor(CborReader& in) {
  // Runtimes are nearly always as a writer put them: read that form the short way, and only
  // otherwise (or to report a problem) the general way.
  try {
    CborCursor cursor(in.rest());
    OptimizedRuntime runtime = read_runtime(cursor, 0);
    in.pass_value_read_elsewhere(cursor.position());
    return runtime;
  } catch (const CborCursor::Departure&) {
  }
  // The general reader starts from the same place as the cursor did, and it also produces the
  // failure report when the input is malformed.
  return read_runtime(in, 0);
}

// ---- consistency ----

namespace {

using Problem = std::optional<std::string>;

Problem check_feature(std::uint64_t feature, std::uint64_t n_features, std::string_view field) {
  // For example, feature 7 with a feature count of 5 gives "<field>: feature index 7 is not below
  // the feature count 5".
  if (feature < n_features) return std::nullopt;
  return platform::str_cat(field, ": feature index ", std::to_string(feature),
                           " is not below the feature count ", std::to_string(n_features));
}

Problem check_width(std::size_t size, std::size_t labels, std::string_view field) {
  // For example, 2 probabilities against 3 labels gives "<field>: 2 probabilities for 3 class
  // labels".
  if (size == labels) return std::nullopt;
  return platform::str_cat(field, ": ", std::to_string(size), " probabilities for ",
                           std::to_string(labels), " class labels");
}

// Binary layouts: pre-order with the hot child falling through, so a branch at i has its
// fall-through child at i + 1 and its jump target strictly after it. Walking from node 0 must
// reach every node exactly once. A node's name is spelled out only for a problem.
template <class Node, class CheckLeaf>
Problem check_binary_nodes(const std::vector<Node>& nodes, std::uint64_t n_features,
                           std::string_view field, CheckLeaf check_leaf) {
  // Rejected before node 0 is indexed.
  if (nodes.empty()) return platform::str_cat(field, ": a tree needs at least one node");
  std::vector<std::uint8_t> reached(nodes.size(), 0);
  std::vector<std::uint64_t> stack{0};
  const auto where = [&](std::uint64_t i) {
    return platform::str_cat(field, "[", std::to_string(i), "]");
  };
  // Every index pushed has been bounds-checked, and node 0 exists, so nodes[i] and reached[i] stay
  // in range. A valid five-node tree: 0 is a branch jumping to 4, 1 is a branch jumping to 3, and
  // 2, 3 and 4 are leaves; the walk visits 0, 1, 2, 3, 4.
  while (!stack.empty()) {
    const std::uint64_t i = stack.back();
    stack.pop_back();
    // Both children lie after their parent, so the walk cannot loop; reaching a node twice means
    // two branches share a child. For example, if both 0 and 1 jump to 3, node 3 is reached twice.
    if (reached[i] != 0) return platform::str_cat(where(i), ": node reached more than once");
    reached[i] = 1;
    if (const auto* branch = std::get_if<OptimizedBranch>(&nodes[i])) {
      if (branch->feature_index >= n_features) {
        return check_feature(branch->feature_index, n_features, where(i));
      }
      // A branch in the last slot has no fall-through child.
      if (i + 1 >= nodes.size()) return platform::str_cat(where(i), ": branch has no next node");
      // The jump must land strictly after the fall-through child and inside the list, which keeps
      // every edge pointing forward.
      if (branch->jump_index <= i + 1 || branch->jump_index >= nodes.size()) {
        return platform::str_cat(where(i), ".jump_index: ", std::to_string(branch->jump_index),
                                 " is not a later node of ", std::to_string(nodes.size()));
      }
      // The jump target is pushed first, so the fall-through child is popped first and the walk
      // runs in pre-order.
      stack.push_back(branch->jump_index);
      stack.push_back(i + 1);
    } else if (auto p = check_leaf(nodes[i], [&] { return where(i); })) {
      return p;
    }
  }
  // Any node that no walk reached fails here.
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (reached[i] == 0) {
      return platform::str_cat(field, "[", std::to_string(i), "]: node is never reached");
    }
  }
  return std::nullopt;
}

Problem check_standard(const optimized::StandardClassifier& r, std::uint64_t n_features) {
  namespace n = optimized_classifier_node;
  const std::size_t size = r.nodes.size();
  const std::size_t width = r.class_labels.size();
  // The root must be in range before it seeds the walk.
  if (r.root >= size) {
    return platform::str_cat("root: ", std::to_string(r.root), " is not a node of ",
                             std::to_string(size));
  }
  std::vector<std::uint8_t> reached(size, 0);
  std::vector<std::uint64_t> stack{r.root};
  std::vector<std::uint64_t> children;
  Problem problem;
  // A node's name is spelled out only for a problem.
  const auto where = [](std::uint64_t i) {
    return platform::str_cat("nodes[", std::to_string(i), "]");
  };
  // One node's children, each once: several bins of a multiway node may share a branch.
  const auto visit_children = [&](std::uint64_t i, std::string_view field) -> bool {
    // Sorted and made unique so that a child shared by several bins is pushed once; a lookup of
    // [4, 4, 7] visits 4 and 7 once each.
    std::sort(children.begin(), children.end());
    children.erase(std::unique(children.begin(), children.end()), children.end());
    for (std::uint64_t child : children) {
      // A child out of range is stored in `problem` and the walk stops; the caller returns that
      // text.
      if (child >= size) {
        problem = platform::str_cat(where(i), field, ": child ", std::to_string(child),
                                    " is not a node of ", std::to_string(size));
        return false;
      }
      stack.push_back(child);
    }
    return true;
  };
  while (!stack.empty()) {
    const std::uint64_t i = stack.back();
    stack.pop_back();
    // Unlike the binary layout, indices here may point backwards, so this check is also what stops
    // a cycle from looping forever.
    if (reached[i] != 0) return platform::str_cat(where(i), ": node reached more than once");
    reached[i] = 1;
    const auto& node = r.nodes[i];
    if (const auto* leaf = std::get_if<n::Leaf>(&node)) {
      // Every leaf needs exactly one probability per class label.
      if (leaf->probabilities.size() != width) {
        return check_width(leaf->probabilities.size(), width, where(i));
      }
    } else if (const auto* b = std::get_if<n::Binary>(&node)) {
      if (b->feature_index >= n_features) {
        return check_feature(b->feature_index, n_features, where(i));
      }
      children.assign(b->children.begin(), b->children.end());
      if (!visit_children(i, ".children")) return problem;
    } else {
      const auto& m = std::get<n::Multiway>(node);
      if (m.feature_index >= n_features) {
        return check_feature(m.feature_index, n_features, where(i));
      }
      // The lookup needs exactly max_bin_index + 1 entries, so max_bin_index 3 needs 4 entries;
      // the first test also keeps size() - 1 from wrapping when the lookup is empty.
      if (m.max_bin_index >= m.child_lookup.size() ||
          m.child_lookup.size() - 1 != m.max_bin_index) {
        return platform::str_cat(where(i), ".child_lookup: ",
                                 std::to_string(m.child_lookup.size()), " entries for max_bin_index ",
                                 std::to_string(m.max_bin_index));
      }
      // The fallback list must match the label count, like a leaf's probabilities.
      if (m.fallback_probabilities.size() != width) {
        return check_width(m.fallback_probabilities.size(), width,
                           where(i) + ".fallback_probabilities");
      }
      children.clear();
      for (std::uint64_t child : m.child_lookup) {
        // Entries equal to kNoBranch name no child and are left out of the walk.
        if (child != kNoBranch) children.push_back(child);
      }
      if (!visit_children(i, ".child_lookup")) return problem;
    }
  }
  for (std::size_t i = 0; i < size; ++i) {
    if (reached[i] == 0) {
      return platform::str_cat("nodes[", std::to_string(i), "]: node is never reached");
    }
  }
  return std::nullopt;
}

template <class Oblivious>
Problem check_oblivious_shape(const Oblivious& r, std::uint64_t n_features) {
  // Each level needs one feature index and one threshold bin.
  if (r.feature_indices.size() != r.threshold_bins.size()) {
    return platform::str_cat("threshold_bins: ", std::to_string(r.threshold_bins.size()),
                             " entries for ", std::to_string(r.feature_indices.size()),
                             " feature_indices");
  }
  // A tree deeper than the bits of a leaf index cannot be a trained one.
  if (r.feature_indices.size() >= 63) return "feature_indices: too many levels";
  for (std::size_t level = 0; level < r.feature_indices.size(); ++level) {
    if (auto p = check_feature(r.feature_indices[level], n_features,
                               platform::str_cat("feature_indices[", std::to_string(level), "]"))) {
      return p;
    }
  }
  // One leaf per combination of level outcomes: 3 levels give 8 leaves. Rejecting 63 or more
  // levels above keeps this shift in range.
  const std::uint64_t leaves = std::uint64_t{1} << r.feature_indices.size();
  if (r.leaf_values.size() != leaves) {
    return platform::str_cat("leaf_values: ", std::to_string(r.leaf_values.size()),
                             " leaves for ", std::to_string(r.feature_indices.size()), " levels");
  }
  return std::nullopt;
}

// Checks a runtime that is a single tree. It is called for ensemble members and, through
// check_runtime's fallback, for top-level single trees, so an ensemble reaching it is always
// nested.
Problem check_single(const OptimizedRuntime& runtime, std::uint64_t n_features) {
  namespace o = optimized;
  return std::visit(
      platform::Overloaded{
          [&](const o::BinaryClassifier& r) -> Problem {
            const std::size_t width = r.class_labels.size();
            return check_binary_nodes(
                r.nodes, n_features, "nodes",
                [&](const OptimizedBinaryClassifierNode& node, const auto& where) -> Problem {
                  // Called only for nodes that are not branches, so the node holds the Leaf
                  // alternative.
                  const std::size_t size =
                      std::get<optimized_binary_classifier_node::Leaf>(node).probabilities.size();
                  if (size == width) return std::nullopt;
                  return check_width(size, width, where());
                });
          },
          [&](const o::StandardClassifier& r) { return check_standard(r, n_features); },
          [&](const o::ObliviousClassifier& r) -> Problem {
            if (auto p = check_oblivious_shape(r, n_features)) return p;
            // Each leaf's probability list must match the label count.
            for (std::size_t i = 0; i < r.leaf_values.size(); ++i) {
              if (auto p = check_width(r.leaf_values[i].size(), r.class_labels.size(),
                                       platform::str_cat("leaf_values[", std::to_string(i), "]"))) {
                return p;
              }
            }
            return std::nullopt;
          },
          [&](const o::BinaryRegressor& r) {
            // A regressor leaf holds a single number, so there is nothing in it to check.
            return check_binary_nodes(r.nodes, n_features, "nodes",
                                      [](const OptimizedBinaryRegressorNode&, const auto&) {
                                        return Problem{};
                                      });
          },
          [&](const o::ObliviousRegressor& r) { return check_oblivious_shape(r, n_features); },
          [&](const o::ForestClassifier&) -> Problem { return "trees: nested ensemble"; },
          [&](const o::ForestRegressor&) -> Problem { return "trees: nested ensemble"; },
          [&](const o::BoostedBinaryClassifier&) -> Problem { return "trees: nested ensemble"; },
          [&](const o::BoostedRegressor&) -> Problem { return "trees: nested ensemble"; },
      },
      runtime.variant);
}

// Members of an ensemble: single trees with the task the ensemble predicts and, for a forest
// classifier, its class labels (the combination averages probability lists position by
// position).
Problem check_members(const std::vector<OptimizedRuntime>& trees, std::uint64_t n_features,
                      bool classifier, const std::vector<double>* labels) {
  // A problem is prefixed with the member's position, as in "trees[2].nodes[5]: node is never
  // reached".
  for (std::size_t t = 0; t < trees.size(); ++t) {
    const std::string where = platform::str_cat("trees[", std::to_string(t), "]");
    if (trees[t].is_classifier() != classifier) {
      return platform::str_cat(where, ": member of the wrong task");
    }
    if (auto p = check_single(trees[t], n_features)) return platform::str_cat(where, ".", *p);
    // Element-wise comparison with the forest's own labels, which check_runtime has already
    // compared with the model's.
    if (labels != nullptr && runtime_class_labels(trees[t]) != *labels) {
      return platform::str_cat(where, ".class_labels: differ from the forest's");
    }
  }
  return std::nullopt;
}

// Variant indices of the runtime kinds a model kind lowers to.
bool kind_matches(const OptimizedRuntime& runtime, const Model& model) {
  // Each model kind, by its variant index, accepts a fixed range of runtime variant indices. For
  // the two ensemble kinds, the runtime must also be a classifier exactly when the model has class
  // labels.
  const std::size_t r = runtime.variant.index();
  const bool classifier = runtime.is_classifier();
  switch (model.kind().index()) {
    case 0: return r <= 2;
    case 1: return r == 3 || r == 4;
    case 2: return (r == 5 || r == 6) && classifier == model.class_labels().has_value();
    case 3: return (r == 7 || r == 8) && classifier == model.class_labels().has_value();
  }
  return false;
}

}  // namespace

std::optional<std::string> check_runtime(const OptimizedRuntime& runtime, const Model& model) {
  namespace o = optimized;
  // The checks run in order: kind, then labels, then shape, so later checks may rely on the
  // earlier ones.
  if (!kind_matches(runtime, model)) return "runtime: not the kind of model the document describes";
  // Predicted labels and probability columns are read against the model's labels.
  if (runtime.is_classifier() && runtime_class_labels(runtime) != model.class_labels()) {
    return "class_labels: not the labels of the model the document describes";
  }
  const std::uint64_t n_features = model.n_features();
  const std::uint64_t expected_trees = model.tree_count();
  return std::visit(
      platform::Overloaded{
          [&](const o::ForestClassifier& r) -> Problem {
            // The member count must equal the model's tree count, and a forest must also have at
            // least one member.
            if (r.trees.size() != expected_trees) return "trees: not the model's tree count";
            if (r.trees.empty()) return "trees: a forest needs at least one tree";
            return check_members(r.trees, n_features, true, &r.class_labels);
          },
          [&](const o::ForestRegressor& r) -> Problem {
            if (r.trees.size() != expected_trees) return "trees: not the model's tree count";
            if (r.trees.empty()) return "trees: a forest needs at least one tree";
            return check_members(r.trees, n_features, false, nullptr);
          },
          [&](const o::BoostedBinaryClassifier& r) -> Problem {
            // Boosted models may hold zero trees when the model does, but need exactly one weight
            // per tree.
            if (r.trees.size() != expected_trees) return "trees: not the model's tree count";
            if (r.tree_weights.size() != r.trees.size()) {
              return "tree_weights: not one weight per tree";
            }
            // Exactly two labels; the members are checked as regression runtimes, with no labels
            // of their own.
            if (r.class_labels.size() != 2) return "class_labels: expected two labels";
            return check_members(r.trees, n_features, false, nullptr);
          },
          [&](const o::BoostedRegressor& r) -> Problem {
            if (r.trees.size() != expected_trees) return "trees: not the model's tree count";
            if (r.tree_weights.size() != r.trees.size()) {
              return "tree_weights: not one weight per tree";
            }
            return check_members(r.trees, n_features, false, nullptr);
          },
          [&](const auto&) -> Problem { return check_single(runtime, n_features); },
      },
      runtime.variant);
}

// ---- the artifact ----

namespace {

// Bytes a node takes in the document and the runtime together, beyond its probabilities:
// trained trees take 230 to 250.
constexpr std::size_t kNodeBytes = 320;
// A probability or lookup entry, in the document (values, counts) and the runtime together.
constexpr std::size_t kEntryBytes = 40;

// Adds kNodeBytes per node and kEntryBytes per probability or lookup entry, summing members for
// ensembles. For example, a BinaryClassifier with 100 nodes and 3 labels gives 100 × 320 + 300 ×
// 40 = 44000 bytes.
std::size_t runtime_size_estimate(const OptimizedRuntime& runtime) {
  namespace o = optimized;
  namespace n = optimized_classifier_node;
  const auto nodes = [](std::size_t count, std::size_t entries) {
    return count * kNodeBytes + entries * kEntryBytes;
  };
  const auto members = [](const std::vector<OptimizedRuntime>& trees) {
    std::size_t bytes = 0;
    for (const OptimizedRuntime& tree : trees) bytes += runtime_size_estimate(tree);
    return bytes;
  };
  return std::visit(
      platform::Overloaded{
          [&](const o::BinaryClassifier& r) {
            // Each node is charged a full probability list of label width.
            return nodes(r.nodes.size(), r.nodes.size() * r.class_labels.size());
          },
          [&](const o::StandardClassifier& r) {
            std::size_t entries = 0;
            for (const auto& node : r.nodes) {
              // Multiway nodes are charged their lookup and fallback entries; the other nodes are
              // charged one label-width list each.
              if (const auto* m = std::get_if<n::Multiway>(&node)) {
                entries += m->child_lookup.size() + m->fallback_probabilities.size();
              } else {
                entries += r.class_labels.size();
              }
            }
            return nodes(r.nodes.size(), entries);
          },
          [&](const o::ObliviousClassifier& r) {
            // The levels and the leaves are both counted as nodes, and each leaf is charged a
            // probability list.
            return nodes(r.feature_indices.size() + r.leaf_values.size(),
                         r.leaf_values.size() * r.class_labels.size());
          },
          [&](const o::BinaryRegressor& r) { return nodes(r.nodes.size(), 0); },
          [&](const o::ObliviousRegressor& r) {
            return nodes(r.feature_indices.size() + r.leaf_values.size(), 0);
          },
          [&](const o::ForestClassifier& r) { return members(r.trees); },
          [&](const o::ForestRegressor& r) { return members(r.trees); },
          [&](const o::BoostedBinaryClassifier& r) { return members(r.trees); },
          [&](const o::BoostedRegressor& r) { return members(r.trees); },
      },
      runtime.variant);
}

// The header and the payload map: the document (built from `model`), then the runtime.
void write_artifact(const OptimizedModel& model, CborWriter& out) {
  // Trees are converted as they are written, so only one converted tree is held at a time.
  const ir::TrainedModel& trained = model.model().kind();
  // The document is built without its trees; write_ir_cbor asks the callback for each tree in turn
  // as it writes.
  const ir::ModelPackageIr document = ir::model_to_ir_without_trees(trained);
  constexpr std::array<std::uint8_t, kCompiledArtifactHeaderSize> kHeader{'A', 'V', 'C', 'A',
                                                                          1,   0,   1,   0};
  // Four magic bytes, then two little-endian 16-bit fields that deserialize_compiled reads as
  // version and backend, both 1 here.
  out.raw_bytes(kHeader);
  out.begin_map(2);
  // The payload keys are plain text in the order deserialize_compiled names them; its general
  // reader would accept either order.
  out.text_value("semantic_ir");
  ir::write_ir_cbor(document, out, ir::tree_count(trained),
                    [&](std::uint64_t tree) { return ir::tree_to_ir(trained, tree); });
  out.text_value("runtime");
  // The runtime follows the document in the same map, written in the form that the cursor reader
  // matches.
  write_runtime_cbor(model.runtime(), out);
}

}  // namespace

std::size_t compiled_size_estimate(const OptimizedModel& model) {
  // Document members besides the trees: metadata and texts, and per feature its schema entry
  // and binning boundaries.
  std::size_t bytes = 16384;
  // Each feature costs 160 bytes plus 32 per boundary: 10 features with 255 boundaries each add 10
  // × (160 + 8160) = 83200 to the 16384 base.
  for (const data::FeaturePreprocessing& feature : model.model().feature_preprocessing()) {
    bytes += 160 + 32 * feature.boundaries.size();
  }
  return bytes + runtime_size_estimate(model.runtime());
}

std::expected<std::vector<std::uint8_t>, CompiledArtifactError> serialize_compiled(
    const OptimizedModel& model) {
  // Writes into a buffer owned by the writer and returns its bytes.
  CborWriter out;
  write_artifact(model, out);
  return out.take();
}

std::expected<std::size_t, CompiledArtifactError> serialize_compiled(const OptimizedModel& model,
                                                                     platform::CborOutput& output) {
  // Streams into the caller's output and returns the number of bytes written.
  CborWriter out(output);
  write_artifact(model, out);
  return out.size();
}

std::expected<OptimizedModel, CompiledArtifactError> deserialize_compiled(
    std::span<const std::uint8_t> bytes, std::optional<std::uint64_t> physical_cores) {
  using E = CompiledArtifactError;
  const auto fail = [](auto error) { return std::unexpected(E{std::move(error)}); };
  // The header length is checked before any header byte is indexed.
  if (bytes.size() < kCompiledArtifactHeaderSize) {
    return fail(E::ArtifactTooShort{bytes.size(), kCompiledArtifactHeaderSize});
  }
  if (bytes[0] != 'A' || bytes[1] != 'V' || bytes[2] != 'C' || bytes[3] != 'A') {
    return fail(E::InvalidMagic{{bytes[0], bytes[1], bytes[2], bytes[3]}});
  }
  // Little-endian: bytes 1 and 0 read as 1, and bytes 0 and 1 read as 256.
  const auto u16_at = [&](std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
  };
  if (const std::uint16_t version = u16_at(4); version != 1) {
    return fail(E::UnsupportedVersion{version});
  }
  if (const std::uint16_t backend = u16_at(6); backend != 1) {
    return fail(E::UnsupportedBackend{backend});
  }

  std::optional<ir::ModelPackageIr> document;
  std::optional<OptimizedRuntime> runtime;
  // A reader failure becomes a Decode error carrying its description; a cursor departure never
  // reaches this point because read_runtime_cbor catches it.
  try {
    CborReader in(bytes.subspan(kCompiledArtifactHeaderSize));
    // Both members are required and may come in either order, so both optionals hold values once
    // read_record returns.
    read_record(in, std::array<std::string_view, 2>{"semantic_ir", "runtime"},
                [&](std::size_t member) {
                  if (member == 0) document = ir::read_ir_cbor(in);
                  else runtime = read_runtime_cbor(in);
                });
  } catch (const CborReader::Failure& failure) {
    return fail(E::Decode{failure.error.description});
  }

  // Document import errors are passed on as they are, wrapped in the artifact error.
  auto imported = ir::model_from_ir(std::move(*document));
  if (!imported) return fail(std::move(imported.error()));
  Model model(std::move(*imported));
  // The runtime is used only after it has been checked against the imported model.
  if (auto problem = check_runtime(*runtime, model)) return fail(E::Decode{std::move(*problem)});

  // A reported core count of zero is treated as 1.
  const std::uint64_t available = std::max<std::uint64_t>(1, platform::physical_core_count());
  const std::uint64_t requested = physical_cores.value_or(available);
  // An explicit zero is rejected; no request at all means every available core.
  if (requested == 0) {
    return fail(OptimizeError{OptimizeError::InvalidPhysicalCoreCount{0, available}});
  }
  // The request is capped at the available cores: asking for 16 on an 8-core machine gives 8.
  auto executor = InferenceExecutor::create(std::min(requested, available));
  if (!executor) return fail(std::move(executor.error()));
  // The model, the runtime and the executor are all moved into the result.
  return OptimizedModel(std::move(model), std::move(*runtime), std::move(*executor));
}

}  // namespace arborvane::core
