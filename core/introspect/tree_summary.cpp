/*
 * Summarises one IR tree record. structure_of reports the record's shape, and prediction_stats_of
 * reports the values its leaf payloads predict. For node trees, leaf_depths walks from the root
 * using NodeLookup to turn child ids into records, and node_tree_structure turns the collected
 * depths into counts and path lengths. Oblivious trees are summarised from their depth and leaf
 * list alone. Prediction statistics read every leaf record in storage order, reachable or not, and
 * group values by their displayed text.
 */
#include "core/introspect/tree_summary.hpp"

#include <charconv>
#include <cmath>
#include <map>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "platform/check.hpp"
#include "platform/numfmt.hpp"
#include "platform/overloaded.hpp"
#include "platform/total_order.hpp"

namespace arborvane::core::introspect {

using platform::Overloaded;

namespace {

using NodeError = IntrospectionError::NodeIndexOutOfBounds;

// Finds nodes by node_id. Export writes every node at the position of its id, so that is
// tried first; other records fall back to a hash map built once.
class NodeLookup {
 public:
  // A single record whose id differs from its position switches every lookup to the map. With ids
  // 0, 1, 2 at positions 0, 1, 2 the map stays empty and lookups index directly. For a repeated
  // id, emplace keeps the first position.
  explicit NodeLookup(const std::vector<ir::NodeTreeNode>& nodes) : nodes_(nodes) {
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      if (id_of(nodes[i]) != i) {
        for (std::size_t j = 0; j < nodes.size(); ++j) by_id_.emplace(id_of(nodes[j]), j);
        break;
      }
    }
  }

  const ir::NodeTreeNode* find(std::uint64_t id) const {
    // An empty map means ids equal positions, so an id past the end names no record. An empty node
    // list also lands here and finds nothing.
    if (by_id_.empty()) return id < nodes_.size() ? &nodes_[id] : nullptr;
    const auto found = by_id_.find(id);
    return found == by_id_.end() ? nullptr : &nodes_[found->second];
  }

 private:
  static std::uint64_t id_of(const ir::NodeTreeNode& node) {
    return std::visit([](const auto& n) { return n.node_id; }, node.node);
  }

  // Held by reference: the vector passed in must outlive the lookup.
  const std::vector<ir::NodeTreeNode>& nodes_;
  std::unordered_map<std::uint64_t, std::size_t> by_id_;
};

std::expected<std::vector<std::uint64_t>, IntrospectionError> leaf_depths(
    const ir::TreeDefinition::NodeTree& tree) {
  const NodeLookup lookup(tree.nodes);
  std::vector<std::uint64_t> depths;
  // An explicit stack holds ids still to visit, so a deep tree does not deepen the call stack.
  std::vector<std::uint64_t> pending{tree.root_node_id};
  std::size_t visits = 0;
  while (!pending.empty()) {
    const std::uint64_t id = pending.back();
    pending.pop_back();
    const ir::NodeTreeNode* node = lookup.find(id);
    if (node == nullptr) {
      // The error carries the missing id and the node count: child id 9 in a 5-node tree gives {9,
      // 5}.
      return std::unexpected(IntrospectionError{NodeError{id, tree.nodes.size()}});
    }
    // Import refuses shared children and cycles, and export never makes them.
    AV_CHECK(++visits <= tree.nodes.size(), "a node tree reaches each node at most once");
    std::visit(Overloaded{
                   [&](const ir::NodeTreeNode::Leaf& leaf) { depths.push_back(leaf.depth); },
                   [&](const ir::NodeTreeNode::BinaryBranch& branch) {
                     // Right is pushed before left so that left is popped first, giving a
                     // left-to-right walk.
                     pending.push_back(branch.children.right);
                     pending.push_back(branch.children.left);
                   },
                   [&](const ir::NodeTreeNode::MultiwayBranch& branch) {
                     // The unmatched leaf is recorded before any branch child, one level below its
                     // branch. Like leaf depths, it comes from the stored depth rather than from
                     // the walk.
                     depths.push_back(branch.depth + 1);
                     // Pushing in reverse means the first branch is popped first.
                     for (auto it = branch.branches.rbegin(); it != branch.branches.rend(); ++it) {
                       pending.push_back(it->child);
                     }
                   },
               },
               node->node);
  }
  return depths;
}

TreeStructureSummary node_tree_structure(const ir::TreeDefinition::NodeTree& tree,
                                         const std::vector<std::uint64_t>& depths) {
  TreeStructureSummary summary;
  summary.representation = "node_tree";
  for (const ir::NodeTreeNode& node : tree.nodes) {
    // Counted over all records, including any the walk never reached. leaf_count below counts only
    // reached leaves and unmatched leaves.
    if (!std::holds_alternative<ir::NodeTreeNode::Leaf>(node.node)) ++summary.internal_node_count;
  }
  summary.leaf_count = depths.size();
  summary.node_count = summary.internal_node_count + summary.leaf_count;
  // Returning here also avoids dividing by zero in the average.
  if (depths.empty()) return summary;
  std::uint64_t shortest = depths.front();
  std::uint64_t longest = depths.front();
  double sum = 0.0;
  for (const std::uint64_t depth : depths) {
    shortest = std::min(shortest, depth);
    longest = std::max(longest, depth);
    sum += static_cast<double>(depth);
  }
  summary.actual_depth = longest;
  summary.shortest_path = shortest;
  summary.longest_path = longest;
  // Depths {2, 3, 3} give shortest 2, longest 3 and average 8/3 ≈ 2.67.
  summary.average_path = sum / static_cast<double>(depths.size());
  return summary;
}

TreeStructureSummary oblivious_structure(const ir::TreeDefinition::ObliviousLevels& tree) {
  const std::uint64_t d = tree.depth;
  // A shift by 64 or more is undefined; such depths saturate at the largest count.
  const std::uint64_t internal = d >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << d) - 1;
  TreeStructureSummary summary;
  summary.representation = "oblivious_levels";
  summary.internal_node_count = internal;
  // Taken from the stored leaves rather than from 2^d.
  summary.leaf_count = tree.leaves.size();
  summary.node_count = internal + summary.leaf_count;
  summary.actual_depth = d;
  // Every path in an oblivious tree passes all d levels, so shortest, longest and average all
  // equal d.
  summary.shortest_path = d;
  summary.longest_path = d;
  summary.average_path = static_cast<double>(d);
  return summary;
}

double payload_value(const ir::LeafPayload& payload) {
  return std::visit(Overloaded{
                        [](const ir::LeafPayload::ClassIndex& c) { return c.class_value; },
                        [](const ir::LeafPayload::RegressionValue& r) { return r.value; },
                    },
                    payload.payload);
}

std::vector<double> prediction_values(const ir::TreeDefinition& tree) {
  std::vector<double> values;
  std::visit(Overloaded{
                 [&](const ir::TreeDefinition::NodeTree& nodes) {
                   for (const ir::NodeTreeNode& node : nodes.nodes) {
                     // Storage order: unreachable records contribute too, and each multiway branch
                     // adds its unmatched leaf.
                     if (const auto* leaf = std::get_if<ir::NodeTreeNode::Leaf>(&node.node)) {
                       values.push_back(payload_value(leaf->leaf));
                     } else if (const auto* multiway =
                                    std::get_if<ir::NodeTreeNode::MultiwayBranch>(&node.node)) {
                       values.push_back(payload_value(multiway->unmatched_leaf));
                     }
                   }
                 },
                 [&](const ir::TreeDefinition::ObliviousLevels& levels) {
                   values.reserve(levels.leaves.size());
                   for (const ir::IndexedLeaf& leaf : levels.leaves) {
                     values.push_back(payload_value(leaf.leaf));
                   }
                 },
             },
             tree.tree);
  return values;
}

double read_back(std::string_view text) {
  double value = 0.0;
  // from_chars must consume the whole text; trailing characters or a parse error fail the check.
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  AV_CHECK(result.ec == std::errc() && result.ptr == text.data() + text.size(),
           "a displayed float reads back");
  return value;
}

}  // namespace

std::expected<TreeStructureSummary, IntrospectionError> structure_of(const ir::TreeDefinition& tree) {
  using Result = std::expected<TreeStructureSummary, IntrospectionError>;
  return std::visit(Overloaded{
                        [](const ir::TreeDefinition::NodeTree& nodes) -> Result {
                          auto depths = leaf_depths(nodes);
                          // Walk errors are passed through unchanged.
                          if (!depths) return std::unexpected(depths.error());
                          return node_tree_structure(nodes, *depths);
                        },
                        [](const ir::TreeDefinition::ObliviousLevels& levels) -> Result {
                          return oblivious_structure(levels);
                        },
                    },
                    tree.tree);
}

PredictionValueStats prediction_stats_of(const ir::TreeDefinition& tree) {
  const std::vector<double> values = prediction_values(tree);
  PredictionValueStats stats;
  // With no values, every field stays at its default zero and the histogram stays empty.
  if (values.empty()) return stats;
  stats.count = values.size();
  double min = values.front();
  double max = values.front();
  double sum = 0.0;
  // std::map keeps the texts sorted byte by byte, so "10" comes before "9".
  std::map<std::string, std::uint64_t> by_text;
  for (const double v : values) {
    if (platform::total_order_less(v, min)) min = v;
    if (platform::total_order_greater(v, max)) max = v;
    sum += v;
    // Values that display alike share one bucket: 9, 10, 9 give entries "10" → 1 and "9" → 2.
    ++by_text[platform::format_display(v)];
  }
  const double n = static_cast<double>(values.size());
  const double mean = sum / n;
  double squares = 0.0;
  // A second pass measures spread from the finished mean.
  for (const double v : values) squares += (v - mean) * (v - mean);
  stats.min = min;
  stats.max = max;
  stats.mean = mean;
  // Population deviation, dividing by n: values 1, 2, 3 give mean 2, squares 2 and std_dev √(2/3)
  // ≈ 0.816.
  stats.std_dev = std::sqrt(squares / n);
  stats.histogram.reserve(by_text.size());
  // Each entry's prediction is parsed back from its display text, so it is the shown value rather
  // than any one of the original doubles.
  for (const auto& [text, count] : by_text) stats.histogram.push_back({read_back(text), count});
  // Counts distinct display texts, not distinct doubles.
  stats.unique_count = stats.histogram.size();
  return stats;
}

}  // namespace arborvane::core::introspect
