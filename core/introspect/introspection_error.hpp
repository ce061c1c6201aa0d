/*
 * Declares the error type shared by the tree, node, level and leaf lookups. It is a struct that
 * wraps a single variant of six reasons. Four reasons carry the requested index together with the
 * count it was checked against. The other two only name the representation a lookup needed. Every
 * reason and the wrapper default operator==, so two errors compare equal when they hold the same
 * alternative with the same fields.
 */
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace arborvane::core::introspect {

// Why a tree, node, level or leaf could not be looked up. Display texts reach Python unchanged.
struct IntrospectionError {
  // `index` is the requested position and `tree_count` is the number of trees at the time of the
  // check; the index is always at least the count.
  struct TreeIndexOutOfBounds {
    std::uint64_t index;
    std::uint64_t tree_count;
    friend bool operator==(const TreeIndexOutOfBounds&, const TreeIndexOutOfBounds&) = default;
  };
  struct NodeIndexOutOfBounds {
    std::uint64_t index;
    std::uint64_t node_count;
    friend bool operator==(const NodeIndexOutOfBounds&, const NodeIndexOutOfBounds&) = default;
  };
  struct LevelIndexOutOfBounds {
    std::uint64_t index;
    std::uint64_t level_count;
    friend bool operator==(const LevelIndexOutOfBounds&, const LevelIndexOutOfBounds&) = default;
  };
  struct LeafIndexOutOfBounds {
    std::uint64_t index;
    std::uint64_t leaf_count;
    friend bool operator==(const LeafIndexOutOfBounds&, const LeafIndexOutOfBounds&) = default;
  };
  // Empty because the reason is fully told by which alternative is held; it exists so node lookups
  // on an oblivious tree fail distinctly from a bad index.
  struct NodeTreeRequired {
    friend bool operator==(const NodeTreeRequired&, const NodeTreeRequired&) = default;
  };
  struct ObliviousTreeRequired {
    friend bool operator==(const ObliviousTreeRequired&, const ObliviousTreeRequired&) = default;
  };

  std::variant<TreeIndexOutOfBounds, NodeIndexOutOfBounds, LevelIndexOutOfBounds,
               LeafIndexOutOfBounds, NodeTreeRequired, ObliviousTreeRequired>
      error;

  // The message shown to users.
  std::string to_string() const;

  // Compares the held alternative first, then its fields through the per-reason defaulted
  // operators.
  friend bool operator==(const IntrospectionError&, const IntrospectionError&) = default;
};

}  // namespace arborvane::core::introspect
