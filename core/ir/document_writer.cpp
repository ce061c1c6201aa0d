/*
 * Serializes a ModelPackageIr to JSON text by walking each type's compile-time member
 * descriptions. value() picks the encoding for each type, members() writes a record's fields as
 * keys, and trees() may render an ensemble's trees on a thread pool and splice the finished text
 * in. write_ir_json reserves an estimated buffer, writes the whole document through one writer and
 * then takes the text.
 */
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "core/ir/document_fields.hpp"
#include "core/ir/document_json.hpp"
#include "platform/json.hpp"

namespace arborvane::core::ir {

namespace {

// Writes records member by member, in the order their descriptions list them.
class DocumentWriter {
 public:
  DocumentWriter(bool pretty, platform::ThreadPool* pool) : out_(pretty), pool_(pool) {}
  // Used for one tree rendered off-thread. base_depth lines its pretty indentation up with the
  // place the text is spliced into, and pool_ stays null, so such a writer never starts nested
  // parallel work.
  DocumentWriter(bool pretty, std::size_t base_depth) : out_(pretty, base_depth) {}

  std::string finish() { return out_.take(); }
  void reserve(std::size_t bytes) { out_.reserve(bytes); }

  // Branch order matters. std::is_unsigned_v holds for bool, so the bool test must come before the
  // unsigned one or flags would be written as numbers. The TreeDefinition vector must also be
  // tested before the generic vector case.
  template <class T>
  void value(const T& v) {
    if constexpr (std::is_same_v<T, std::string>) {
      out_.string_value(v);
    } else if constexpr (std::is_same_v<T, bool>) {
      out_.bool_value(v);
    } else if constexpr (std::is_same_v<T, double>) {
      out_.float_value(v);
    } else if constexpr (std::is_unsigned_v<T>) {
      out_.unsigned_value(v);
    } else if constexpr (std::is_same_v<T, std::vector<TreeDefinition>>) {
      out_.begin_array();
      trees(v);
      out_.end_array();
    } else if constexpr (fields::is_vector_v<T>) {
      out_.begin_array();
      for (const auto& element : v) value(element);
      out_.end_array();
    } else if constexpr (fields::IsUnion<T>) {
      using U = fields::Union<T>;
      // A union becomes one object holding the tag key, then the tag name chosen by the active
      // alternative's index, then that alternative's own members. For example, with alternative 1
      // active the tag value is U::tags[1].
      out_.begin_object();
      std::visit(
          [&](const auto& alternative) {
            out_.plain_key(U::tag);
            out_.string_value(U::tags[(v.*U::alternatives).index()]);
            members(alternative);
          },
          v.*U::alternatives);
      out_.end_object();
    } else {
      static_assert(fields::IsRecord<T>);
      out_.begin_object();
      members(v);
      out_.end_object();
    }
  }

 private:
  template <fields::IsRecord T>
  void members(const T& record) {
    // Members are written in description order. An empty optional is left out, unless its
    // description marks it NullWhenAbsent, in which case the key is written with null.
    fields::for_each_member<T>([&](const auto& m) {
      const auto& v = record.*m.pointer;
      if constexpr (fields::is_optional_v<std::remove_cvref_t<decltype(v)>>) {
        if (v) {
          out_.plain_key(m.name);
          value(*v);
        } else if (m.presence == fields::Presence::NullWhenAbsent) {
          out_.plain_key(m.name);
          out_.null_value();
        }
      } else {
        out_.plain_key(m.name);
        value(v);
      }
    });
  }

  // Trees sit three levels deep: root, model, trees.
  static constexpr std::size_t kTreeDepth = 3;
  static constexpr std::size_t kParallelTreeCount = 8;

  void trees(const std::vector<TreeDefinition>& list) {
    // Below kParallelTreeCount trees, or with no pool, this writer writes each tree in place.
    if (pool_ == nullptr || list.size() < kParallelTreeCount) {
      for (const TreeDefinition& tree : list) value(tree);
      return;
    }
    // Each tree gets its own writer at depth kTreeDepth. Its finished text is then appended
    // verbatim with raw_value, in the order texts holds it.
    const std::vector<std::string> texts = pool_->parallel_map(list.size(), [&](std::size_t i) {
      DocumentWriter writer(out_.is_pretty(), kTreeDepth);
      writer.value(list[i]);
      return writer.finish();
    });
    for (const std::string& text : texts) out_.raw_value(text);
  }

  platform::JsonWriter out_;
  platform::ThreadPool* pool_ = nullptr;
};

// A generous guess of the compact text's size, so the output is allocated once.
std::size_t estimated_size(const ModelPackageIr& document) {
  constexpr std::size_t kPerNode = 420;
  constexpr std::size_t kPerBoundary = 40;
  // The estimate is a base allowance plus 420 bytes per node, level or leaf and 40 per bin
  // boundary. For example, one node tree of 10 nodes and one numeric feature of 127 boundaries
  // give 8192 + 4200 + 5080 = 17472 bytes, or 52416 when pretty.
  std::size_t bytes = 8192;
  for (const TreeDefinition& tree : document.model.trees) {
    if (const auto* nodes = std::get_if<TreeDefinition::NodeTree>(&tree.tree)) {
      bytes += kPerNode * nodes->nodes.size();
    } else {
      const auto& levels = std::get<TreeDefinition::ObliviousLevels>(tree.tree);
      bytes += kPerNode * (levels.levels.size() + levels.leaves.size());
    }
  }
  for (const FeatureBinning& feature : document.preprocessing.numeric_binning.features) {
    if (const auto* numeric = std::get_if<FeatureBinning::Numeric>(&feature.binning)) {
      bytes += kPerBoundary * numeric->boundaries.size();
    }
  }
  return bytes;
}

}  // namespace

std::string write_ir_json(const ModelPackageIr& document, bool pretty,
                          platform::ThreadPool* pool) {
  DocumentWriter writer(pretty, pool);
  // The pretty form's indentation roughly triples the text.
  writer.reserve(pretty ? 3 * estimated_size(document) : estimated_size(document));
  writer.value(document);
  return writer.finish();
}

}  // namespace arborvane::core::ir
