/*
 * Compile-time tables give, for each record, its members as (name, pointer-to-member, presence)
 * triples, and, for each tagged union, its tag key and the tag strings of its variant's
 * alternatives. A reader uses them like this: a key seen in an object goes to with_member_named,
 * which calls back with the matching member and returns its position. That position marks the
 * member seen, and for_each_member then checks the required ones in writing order. For a union,
 * tag_index turns the tag string into a variant index, and emplace_alternative builds that
 * alternative so its own record can be read. All lookups unroll into fold expressions over
 * constexpr tuples, so no runtime table is built.
 */
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/ir/document.hpp"

// One description of every document record: its members in writing order, with their names
// and presence rules, and for each tagged union its tag member and the tag value of each
// alternative. Codecs walk these lists instead of spelling every record out themselves, so
// the member names, orders and omissions cannot drift apart between encodings.
namespace arborvane::core::ir::fields {

// Only OmittedWhenAbsent lets a reader accept a record without the member; under the other three
// the key must appear, a null value included.
enum class Presence : std::uint8_t {
  Required,           // always written; a reader rejects a record that lacks it
  OmittedWhenAbsent,  // std::optional: left out when empty, empty when missing
  NullWhenAbsent,     // std::optional: always written, as null when empty
  NullWhenNonFinite,  // a float that JSON writes as null when not finite; a null reads as NaN,
                      // which import settles by the value's position (bin boundaries)
};

// A tuple of these, built by the helpers below, is each record's whole description; the
// record_type and value_type aliases let generic code recover the two types from a member alone.
template <class Record, class Value>
struct Member {
  using record_type = Record;
  using value_type = Value;
  // The key in the encoded object. Names must be distinct within a record, because lookup stops at
  // the first match and a later member with the same name would never be reached.
  std::string_view name;
  // Applied as record.*pointer to reach the field in a given record, for reading and writing
  // alike.
  Value Record::*pointer;
  Presence presence;
};

// Matches only an exact std::optional<T>, so a const or reference-qualified optional yields false;
// it picks presence in member() and tells the reader to emplace before reading.
template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

// True only for std::vector with its default allocator; the reader uses it to read a JSON array
// element by element into emplace_back.
template <class T>
inline constexpr bool is_vector_v = false;
template <class T>
inline constexpr bool is_vector_v<std::vector<T>> = true;

// A member whose presence follows from its type: optional members are omitted when absent.
template <class Record, class Value>
constexpr Member<Record, Value> member(std::string_view name, Value Record::*pointer) {
  // Example: a std::optional<std::string> field becomes OmittedWhenAbsent, and a std::uint64_t
  // field becomes Required.
  return {name, pointer, is_optional_v<Value> ? Presence::OmittedWhenAbsent : Presence::Required};
}

// An optional member that is written as null when absent.
template <class Record, class Value>
constexpr Member<Record, std::optional<Value>> nullable(std::string_view name,
                                                        std::optional<Value> Record::*pointer) {
  // The signature accepts only optional fields, so NullWhenAbsent can never be attached to a plain
  // value.
  return {name, pointer, Presence::NullWhenAbsent};
}

// A float member whose non-finite values JSON writes as null.
template <class Record>
constexpr Member<Record, double> null_when_non_finite(std::string_view name,
                                                      double Record::*pointer) {
  // The pointer type is exactly double, so this presence cannot reach an integer or optional
  // field, which is what the reader's double-only null branch relies on.
  return {name, pointer, Presence::NullWhenNonFinite};
}

// Specialised per record: `static constexpr std::tuple members{...}`.
template <class T>
struct Record;
// Specialised per tagged union: `tag` (the tag member's name), `alternatives` (a pointer to
// the std::variant member) and `tags` (the tag value of each alternative, in variant order).
// Each alternative is itself a Record, written after the tag.
template <class T>
struct Union;

// Satisfied by any Record specialisation that defines members, an empty tuple included, so a
// record with no members still counts.
template <class T>
concept IsRecord = requires { Record<T>::members; };
// A type is treated as a union as soon as its Union specialisation defines tag; the reader tests
// this before falling back to the record branch.
template <class T>
concept IsUnion = requires { Union<T>::tag; };

// The member names of a record, in writing order.
template <IsRecord T>
inline constexpr auto member_names = std::apply(
    [](const auto&... m) { return std::array<std::string_view, sizeof...(m)>{m.name...}; },
    Record<T>::members);

// Calls f(member) for each member of T, in writing order.
template <IsRecord T, class F>
constexpr void for_each_member(F&& f) {
  // The comma fold evaluates left to right, so f sees members in tuple order, and it is never
  // called for an empty tuple.
  std::apply([&](const auto&... m) { (f(m), ...); }, Record<T>::members);
}

// Calls f(member) for the member called `name` and returns its position, or returns the
// member count when T has no such member. Unrolled over the names, which the compiler sees.
template <IsRecord T, class F>
std::size_t with_member_named(std::string_view name, F&& f) {
  // Bound by reference to the static constexpr tuple, so names and pointers stay compile-time
  // constants inside the unrolled comparisons.
  constexpr const auto& members = Record<T>::members;
  constexpr std::size_t kCount = std::tuple_size_v<std::remove_cvref_t<decltype(members)>>;
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    std::size_t found = kCount;
    static_cast<void>(
        ((name == std::get<I>(members).name ? (f(std::get<I>(members)), found = I, true)
                                            : false) ||
         ...));
    // Example: for NodeStats, "gain" calls f with the third member and returns 2, while "weight"
    // calls nothing and returns 5, the member count.
    return found;
  }(std::make_index_sequence<kCount>{});
}

// The alternative a tag value names, or the alternative count when it names none.
template <IsUnion T>
std::size_t tag_index(std::string_view tag) {
  // The tags are compared byte for byte and case-sensitively. Example: for TreeDefinition,
  // "oblivious_levels" gives 1 and "forest" gives 2, the tag count, which the reader treats as an
  // unknown tag.
  constexpr const auto& tags = Union<T>::tags;
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    std::size_t found = tags.size();
    static_cast<void>(((tag == std::get<I>(tags) ? (found = I, true) : false) || ...));
    return found;
  }(std::make_index_sequence<tags.size()>{});
}

// Emplaces alternative `index` of a union's variant and calls f(alternative).
template <IsUnion T, class F>
void emplace_alternative(T& value, std::size_t index, F&& f) {
  // The index is used directly as the variant index, so each tags array must list its strings in
  // the variant's alternative order, or a tag would build the wrong alternative.
  auto& variant = value.*Union<T>::alternatives;
  using Variant = std::remove_cvref_t<decltype(variant)>;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    // emplace destroys the current alternative and default-constructs the new one before f sees
    // it. With an index at or past the variant size no arm matches, so the variant is left as it
    // was and f is not called.
    static_cast<void>(((index == I ? (f(variant.template emplace<I>()), true) : false) || ...));
  }(std::make_index_sequence<std::variant_size_v<Variant>>{});
}

// ---- the document ----

template <>
struct Record<ProducerMetadata> {
  using T = ProducerMetadata;
  // The tuple order here is the writing order, and it is also the order in which a reader reports
  // the first missing required member. Reordering changes the encoded output.
  static constexpr std::tuple members{member("library", &T::library),
                                      member("library_version", &T::library_version),
                                      member("language", &T::language),
                                      member("platform", &T::platform)};
};

template <>
struct Record<NodeStats> {
  using T = NodeStats;
  // The reader keeps one seen-bit per entry here, sized from this tuple at compile time.
  static constexpr std::tuple members{member("sample_count", &T::sample_count),
                                      member("impurity", &T::impurity), member("gain", &T::gain),
                                      member("class_counts", &T::class_counts),
                                      member("variance", &T::variance)};
};

template <>
struct Record<LeafPayloadClassIndex> {
  using T = LeafPayloadClassIndex;
  static constexpr std::tuple members{member("class_index", &T::class_index),
                                      member("class_value", &T::class_value)};
};

template <>
struct Record<LeafPayloadRegressionValue> {
  using T = LeafPayloadRegressionValue;
  // The regression leaf holds a single member, read from the same object that carries
  // prediction_kind.
  static constexpr std::tuple members{member("value", &T::value)};
};

template <>
struct Union<LeafPayload> {
  // Example: prediction_kind "regression_value" gives index 1, so the variant's second alternative
  // is emplaced and its value member is read from the rest of that object.
  static constexpr std::string_view tag = "prediction_kind";
  static constexpr auto alternatives = &LeafPayload::payload;
  static constexpr std::array<std::string_view, 2> tags{"class_index", "regression_value"};
};

template <>
struct Record<BinarySplitBooleanTest> {
  using T = BinarySplitBooleanTest;
  // The false child's semantics come before the true child's.
  static constexpr std::tuple members{member("feature_index", &T::feature_index),
                                      member("feature_name", &T::feature_name),
                                      member("false_child_semantics", &T::false_child_semantics),
                                      member("true_child_semantics", &T::true_child_semantics)};
};

template <>
struct Record<BinarySplitNumericBinThreshold> {
  using T = BinarySplitNumericBinThreshold;
  // threshold_upper_bound is always written, so a reader rejects a threshold split that lacks the
  // key, while a null value is accepted and leaves the optional empty. The key "operator" maps to
  // operator_.
  static constexpr std::tuple members{
      member("feature_index", &T::feature_index),
      member("feature_name", &T::feature_name),
      member("operator", &T::operator_),
      member("threshold_bin", &T::threshold_bin),
      nullable("threshold_upper_bound", &T::threshold_upper_bound),
      member("comparison_dtype", &T::comparison_dtype)};
};

template <>
struct Union<BinarySplit> {
  // Uses the same tag key and tag strings as the oblivious split union; the two stay independent
  // specialisations over different variants.
  static constexpr std::string_view tag = "split_type";
  static constexpr auto alternatives = &BinarySplit::split;
  static constexpr std::array<std::string_view, 2> tags{"boolean_test", "numeric_bin_threshold"};
};

template <>
struct Record<MultiwaySplit> {
  using T = MultiwaySplit;
  // split_type here is an ordinary member of a plain record, not a union tag, so it is read like
  // any other string-valued member and its value chooses nothing.
  static constexpr std::tuple members{member("split_type", &T::split_type),
                                      member("feature_index", &T::feature_index),
                                      member("feature_name", &T::feature_name),
                                      member("comparison_dtype", &T::comparison_dtype)};
};

template <>
struct Record<BinaryChildren> {
  using T = BinaryChildren;
  // Children are named left and right rather than by the boolean meaning that the split's
  // semantics members carry.
  static constexpr std::tuple members{member("left", &T::left), member("right", &T::right)};
};

template <>
struct Record<MultiwayBranch> {
  using T = MultiwayBranch;
  // Each branch pairs a bin with the child reached for it; a multiway node keeps these in its
  // branches list.
  static constexpr std::tuple members{member("bin", &T::bin), member("child", &T::child)};
};

template <>
struct Record<NodeTreeNodeBinaryBranch> {
  using T = NodeTreeNodeBinaryBranch;
  // All three node kinds list node_id and depth first and stats last; the union's kind tag is read
  // separately, wherever it sits in the object.
  static constexpr std::tuple members{member("node_id", &T::node_id), member("depth", &T::depth),
                                      member("split", &T::split),
                                      member("children", &T::children),
                                      member("stats", &T::stats)};
};

template <>
struct Record<NodeTreeNodeLeaf> {
  using T = NodeTreeNodeLeaf;
  static constexpr std::tuple members{member("node_id", &T::node_id), member("depth", &T::depth),
                                      member("leaf", &T::leaf), member("stats", &T::stats)};
};

template <>
struct Record<NodeTreeNodeMultiwayBranch> {
  using T = NodeTreeNodeMultiwayBranch;
  // Beyond the binary branch's members, a multiway node adds its branch list and an unmatched_leaf
  // member.
  static constexpr std::tuple members{member("node_id", &T::node_id), member("depth", &T::depth),
                                      member("split", &T::split),
                                      member("branches", &T::branches),
                                      member("unmatched_leaf", &T::unmatched_leaf),
                                      member("stats", &T::stats)};
};

template <>
struct Union<NodeTreeNode> {
  static constexpr std::string_view tag = "kind";
  static constexpr auto alternatives = &NodeTreeNode::node;
  // Example: "multiway_branch" gives index 2; any other string gives 3 and is rejected as an
  // unknown tag.
  static constexpr std::array<std::string_view, 3> tags{"binary_branch", "leaf",
                                                        "multiway_branch"};
};

template <>
struct Record<ObliviousSplitBooleanTest> {
  using T = ObliviousSplitBooleanTest;
  static constexpr std::tuple members{member("feature_index", &T::feature_index),
                                      member("feature_name", &T::feature_name),
                                      member("bit_when_false", &T::bit_when_false),
                                      member("bit_when_true", &T::bit_when_true)};
};

// The bits come true first here, false first in the boolean test.
template <>
struct Record<ObliviousSplitNumericBinThreshold> {
  using T = ObliviousSplitNumericBinThreshold;
  // threshold_upper_bound is nullable here as in the binary threshold split, so it too is a
  // required key that may hold null.
  static constexpr std::tuple members{
      member("feature_index", &T::feature_index),
      member("feature_name", &T::feature_name),
      member("operator", &T::operator_),
      member("threshold_bin", &T::threshold_bin),
      nullable("threshold_upper_bound", &T::threshold_upper_bound),
      member("comparison_dtype", &T::comparison_dtype),
      member("bit_when_true", &T::bit_when_true),
      member("bit_when_false", &T::bit_when_false)};
};

template <>
struct Union<ObliviousSplit> {
  static constexpr std::string_view tag = "split_type";
  static constexpr auto alternatives = &ObliviousSplit::split;
  static constexpr std::array<std::string_view, 2> tags{"boolean_test", "numeric_bin_threshold"};
};

template <>
struct Record<ObliviousLevel> {
  using T = ObliviousLevel;
  // A level pairs its number with one oblivious split and that level's stats.
  static constexpr std::tuple members{member("level", &T::level), member("split", &T::split),
                                      member("stats", &T::stats)};
};

template <>
struct Record<LeafIndexing> {
  using T = LeafIndexing;
  static constexpr std::tuple members{member("bit_order", &T::bit_order),
                                      member("index_formula", &T::index_formula)};
};

template <>
struct Record<IndexedLeaf> {
  using T = IndexedLeaf;
  // leaf_index is kept as a member of each leaf rather than taken from the leaf's position in the
  // list.
  static constexpr std::tuple members{member("leaf_index", &T::leaf_index),
                                      member("leaf", &T::leaf), member("stats", &T::stats)};
};

template <>
struct Record<TreeDefinitionNodeTree> {
  using T = TreeDefinitionNodeTree;
  // nodes is a list of tagged node unions, each resolved through its own kind tag. root_node_id
  // names an entry by node_id, not by list position.
  static constexpr std::tuple members{member("tree_id", &T::tree_id), member("weight", &T::weight),
                                      member("root_node_id", &T::root_node_id),
                                      member("nodes", &T::nodes)};
};

template <>
struct Record<TreeDefinitionObliviousLevels> {
  using T = TreeDefinitionObliviousLevels;
  // An oblivious tree holds its levels, how leaves are indexed, and the indexed leaves.
  static constexpr std::tuple members{member("tree_id", &T::tree_id), member("weight", &T::weight),
                                      member("depth", &T::depth), member("levels", &T::levels),
                                      member("leaf_indexing", &T::leaf_indexing),
                                      member("leaves", &T::leaves)};
};

template <>
struct Union<TreeDefinition> {
  // The tag key "representation" is also a plain member name in ModelSection; the two are
  // unrelated, since that one is read as a value and selects no alternative.
  static constexpr std::string_view tag = "representation";
  static constexpr auto alternatives = &TreeDefinition::tree;
  static constexpr std::array<std::string_view, 2> tags{"node_tree", "oblivious_levels"};
};

template <>
struct Record<Aggregation> {
  using T = Aggregation;
  // tree_weights sits beside each tree's own weight member; this table links neither to the other.
  static constexpr std::tuple members{
      member("kind", &T::kind), member("tree_weights", &T::tree_weights),
      member("normalize_by_weight_sum", &T::normalize_by_weight_sum),
      member("base_score", &T::base_score)};
};

template <>
struct Record<ModelSection> {
  using T = ModelSection;
  // trees is the only member whose type the reader treats apart: a vector of TreeDefinition may be
  // read on a thread pool, and the CBOR writer can take it from a callback instead.
  static constexpr std::tuple members{
      member("algorithm", &T::algorithm),
      member("task", &T::task),
      member("tree_type", &T::tree_type),
      member("representation", &T::representation),
      member("num_features", &T::num_features),
      member("num_outputs", &T::num_outputs),
      member("supports_missing", &T::supports_missing),
      member("supports_categorical", &T::supports_categorical),
      member("is_ensemble", &T::is_ensemble),
      member("trees", &T::trees),
      member("aggregation", &T::aggregation)};
};

template <>
struct Record<InputFeature> {
  using T = InputFeature;
  // The key "nullable" is only a name: it is built with member(), so its presence follows its
  // type, not the nullable() helper.
  static constexpr std::tuple members{member("index", &T::index), member("name", &T::name),
                                      member("dtype", &T::dtype),
                                      member("logical_type", &T::logical_type),
                                      member("nullable", &T::nullable)};
};

template <>
struct Record<InputSchema> {
  using T = InputSchema;
  static constexpr std::tuple members{member("feature_count", &T::feature_count),
                                      member("features", &T::features),
                                      member("ordering", &T::ordering),
                                      member("input_tensor_layout", &T::input_tensor_layout),
                                      member("accepts_feature_names", &T::accepts_feature_names)};
};

template <>
struct Record<OutputField> {
  using T = OutputField;
  static constexpr std::tuple members{member("name", &T::name), member("kind", &T::kind),
                                      member("shape", &T::shape), member("dtype", &T::dtype)};
};

template <>
struct Record<OutputSchema> {
  using T = OutputSchema;
  // class_order sits beside the raw and final output lists in the same record.
  static constexpr std::tuple members{member("raw_outputs", &T::raw_outputs),
                                      member("final_outputs", &T::final_outputs),
                                      member("class_order", &T::class_order)};
};

template <>
struct Record<BoolEncoding> {
  using T = BoolEncoding;
  static constexpr std::tuple members{member("false_values", &T::false_values),
                                      member("true_values", &T::true_values)};
};

template <>
struct Record<TieBreaking> {
  using T = TieBreaking;
  static constexpr std::tuple members{member("classification", &T::classification),
                                      member("argmax", &T::argmax)};
};

template <>
struct Record<Determinism> {
  using T = Determinism;
  static constexpr std::tuple members{member("guaranteed", &T::guaranteed),
                                      member("notes", &T::notes)};
};

template <>
struct Record<InferenceOptions> {
  using T = InferenceOptions;
  static constexpr std::tuple members{member("numeric_precision", &T::numeric_precision),
                                      member("threshold_comparison", &T::threshold_comparison),
                                      member("nan_policy", &T::nan_policy),
                                      member("bool_encoding", &T::bool_encoding),
                                      member("tie_breaking", &T::tie_breaking),
                                      member("determinism", &T::determinism)};
};

template <>
struct Record<NumericBinBoundary> {
  using T = NumericBinBoundary;
  // An infinite upper_bound, as on a last bin, is written as null and read back as quiet NaN, so
  // the infinity itself is not recovered here.
  static constexpr std::tuple members{member("bin", &T::bin),
                                      null_when_non_finite("upper_bound", &T::upper_bound)};
};

template <>
struct Record<FeatureBinningNumeric> {
  using T = FeatureBinningNumeric;
  static constexpr std::tuple members{member("feature_index", &T::feature_index),
                                      member("boundaries", &T::boundaries)};
};

template <>
struct Record<FeatureBinningBinary> {
  using T = FeatureBinningBinary;
  static constexpr std::tuple members{member("feature_index", &T::feature_index)};
};

template <>
struct Union<FeatureBinning> {
  // The tag key "kind" recurs as a plain member elsewhere, in NumericBinning and Aggregation; only
  // here does it select an alternative.
  static constexpr std::string_view tag = "kind";
  static constexpr auto alternatives = &FeatureBinning::binning;
  // Example: "binary" gives index 1, whose record holds only feature_index.
  static constexpr std::array<std::string_view, 2> tags{"numeric", "binary"};
};

template <>
struct Record<NumericBinning> {
  using T = NumericBinning;
  // kind is a plain member here, read as a value alongside the per-feature binning unions in
  // features.
  static constexpr std::tuple members{member("kind", &T::kind), member("features", &T::features)};
};

template <>
struct Record<PreprocessingSection> {
  using T = PreprocessingSection;
  static constexpr std::tuple members{member("included_in_model", &T::included_in_model),
                                      member("numeric_binning", &T::numeric_binning),
                                      member("notes", &T::notes)};
};

template <>
struct Record<PostprocessingStepIdentity> {
  // The step is its op tag alone: with no members, a reader requires nothing and skips every other
  // key in the object.
  static constexpr std::tuple<> members{};
};

template <>
struct Record<PostprocessingStepMapClassIndexToLabel> {
  using T = PostprocessingStepMapClassIndexToLabel;
  static constexpr std::tuple members{member("labels", &T::labels)};
};

template <>
struct Union<PostprocessingStep> {
  static constexpr std::string_view tag = "op";
  static constexpr auto alternatives = &PostprocessingStep::step;
  // Example: op "map_class_index_to_label" gives index 1, whose record reads the labels list.
  static constexpr std::array<std::string_view, 2> tags{"identity", "map_class_index_to_label"};
};

template <>
struct Record<PostprocessingSection> {
  using T = PostprocessingSection;
  static constexpr std::tuple members{member("raw_output_kind", &T::raw_output_kind),
                                      member("steps", &T::steps)};
};

template <>
struct Record<TrainingMetadata> {
  using T = TrainingMetadata;
  // With eighteen members, the reader's seen-bits for this record number eighteen; presence again
  // follows each field's type.
  static constexpr std::tuple members{
      member("algorithm", &T::algorithm),
      member("task", &T::task),
      member("tree_type", &T::tree_type),
      member("criterion", &T::criterion),
      member("canaries", &T::canaries),
      member("compute_oob", &T::compute_oob),
      member("max_depth", &T::max_depth),
      member("min_samples_split", &T::min_samples_split),
      member("min_samples_leaf", &T::min_samples_leaf),
      member("n_trees", &T::n_trees),
      member("max_features", &T::max_features),
      member("seed", &T::seed),
      member("oob_score", &T::oob_score),
      member("class_labels", &T::class_labels),
      member("learning_rate", &T::learning_rate),
      member("bootstrap", &T::bootstrap),
      member("top_gradient_fraction", &T::top_gradient_fraction),
      member("other_gradient_fraction", &T::other_gradient_fraction)};
};

template <>
struct Record<Compatibility> {
  using T = Compatibility;
  // The runtime version and required capabilities are grouped here under the integrity section.
  static constexpr std::tuple members{
      member("minimum_runtime_version", &T::minimum_runtime_version),
      member("required_capabilities", &T::required_capabilities)};
};

template <>
struct Record<IntegritySection> {
  using T = IntegritySection;
  static constexpr std::tuple members{member("serialization", &T::serialization),
                                      member("canonical_json", &T::canonical_json),
                                      member("compatibility", &T::compatibility)};
};

template <>
struct Record<ModelPackageIr> {
  using T = ModelPackageIr;
  // Reading starts from this record; a reader fills it member by member in whatever order the keys
  // arrive.
  static constexpr std::tuple members{member("ir_version", &T::ir_version),
                                      member("format_name", &T::format_name),
                                      member("producer", &T::producer),
                                      member("model", &T::model),
                                      member("input_schema", &T::input_schema),
                                      member("output_schema", &T::output_schema),
                                      member("inference_options", &T::inference_options),
                                      member("preprocessing", &T::preprocessing),
                                      member("postprocessing", &T::postprocessing),
                                      member("training_metadata", &T::training_metadata),
                                      member("integrity", &T::integrity)};
};

}  // namespace arborvane::core::ir::fields
