/*
 * Renders an IntrospectionError as the user-facing message. A local visitor struct has one call
 * operator per error alternative, and std::visit calls the one matching the held alternative.
 * Because std::visit needs a callable for every alternative, adding a reason to the variant
 * without an overload here fails to compile.
 */
#include "core/introspect/introspection_error.hpp"

#include "platform/str_cat.hpp"

namespace arborvane::core::introspect {

using platform::str_cat;

std::string IntrospectionError::to_string() const {
  struct Text {
    std::string operator()(const TreeIndexOutOfBounds& e) const {
      return str_cat("Tree index ", e.index, " is out of bounds for model with ", e.tree_count,
                     " trees.");
    }
    std::string operator()(const NodeIndexOutOfBounds& e) const {
      return str_cat("Node index ", e.index, " is out of bounds for tree with ", e.node_count,
                     " nodes.");
    }
    std::string operator()(const LevelIndexOutOfBounds& e) const {
      return str_cat("Level index ", e.index, " is out of bounds for tree with ", e.level_count,
                     " levels.");
    }
    std::string operator()(const LeafIndexOutOfBounds& e) const {
      return str_cat("Leaf index ", e.index, " is out of bounds for tree with ", e.leaf_count,
                     " leaves.");
    }
    // Raised by node lookups on an oblivious record, so the text names the representation the tree
    // actually has and points to level and leaf lookups.
    std::string operator()(const NodeTreeRequired&) const {
      return "This tree uses oblivious-level representation; inspect levels or leaves instead.";
    }
    // The reverse case, raised by level lookups on a node tree.
    std::string operator()(const ObliviousTreeRequired&) const {
      return "This tree uses node-tree representation; inspect nodes instead.";
    }
  };
  return std::visit(Text{}, error);
}

}  // namespace arborvane::core::introspect
