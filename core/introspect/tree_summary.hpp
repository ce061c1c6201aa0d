#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "core/introspect/introspection_error.hpp"
#include "core/ir/document.hpp"

// Summaries of one tree record: its shape and the values its leaves predict. Members are
// declared in writing order.
namespace arborvane::core::introspect {

struct TreeStructureSummary {
  std::string representation;  // "node_tree" or "oblivious_levels"
  std::uint64_t node_count = 0;
  std::uint64_t internal_node_count = 0;
  std::uint64_t leaf_count = 0;
  std::uint64_t actual_depth = 0;
  std::uint64_t shortest_path = 0;
  std::uint64_t longest_path = 0;
  double average_path = 0.0;

  friend bool operator==(const TreeStructureSummary&, const TreeStructureSummary&) = default;
};

struct PredictionHistogramEntry {
  double prediction = 0.0;
  std::uint64_t count = 0;

  friend bool operator==(const PredictionHistogramEntry&, const PredictionHistogramEntry&) = default;
};

struct PredictionValueStats {
  std::uint64_t count = 0;
  std::uint64_t unique_count = 0;
  double min = 0.0;
  double max = 0.0;
  double mean = 0.0;
  double std_dev = 0.0;
  std::vector<PredictionHistogramEntry> histogram;

  friend bool operator==(const PredictionValueStats&, const PredictionValueStats&) = default;
};

// Node trees: leaf depths are collected by a depth-first walk from the root, reading each
// node's own `depth`; a multiway node's unmatched leaf counts one level below it. A child id
// that names no node fails with NodeIndexOutOfBounds. Oblivious trees: every path has `depth`.
std::expected<TreeStructureSummary, IntrospectionError> structure_of(const ir::TreeDefinition& tree);

// One value per leaf record (leaf nodes and multiway unmatched leaves in node order, or the
// oblivious leaves), reachable or not. The histogram groups values by their shortest
// positional text and orders the entries by that text, byte by byte.
PredictionValueStats prediction_stats_of(const ir::TreeDefinition& tree);

}  // namespace arborvane::core::introspect
