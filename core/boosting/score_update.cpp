#include "core/boosting/score_update.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/check.hpp"

namespace arborvane::core {

namespace {

// Rows per task: enough to amortise a task's start, few enough to balance two workers.
constexpr std::size_t kBlockRows = std::size_t{1} << 14;

// Rows walked side by side: their node loads are independent, so their latencies overlap
// instead of adding up.
constexpr std::size_t kLaneRows = 32;

// A node of a standard tree as one row's walk reads it. A leaf points to itself and sends every
// bin left (no bin exceeds the largest 16-bit value), so every row takes the same number of
// steps and no step branches on the tree's shape.
struct FlatNode {
  std::uint32_t feature = 0;
  std::uint16_t threshold = 0;
  std::array<std::uint32_t, 2> child{};  // left, right
  double value = 0.0;
};

struct FlatTree {
  std::vector<FlatNode> nodes;
  std::uint32_t root = 0;
  std::size_t height = 0;  // steps from the root to the deepest leaf
};

FlatTree flatten(const StandardRegressionTree& tree, std::size_t features) {
  const std::size_t count = tree.nodes.size();
  AV_CHECK(tree.root < count && count < std::numeric_limits<std::uint32_t>::max(),
           "tree node index within the arena");
  FlatTree flat{std::vector<FlatNode>(count), static_cast<std::uint32_t>(tree.root), 0};
  for (std::size_t i = 0; i < count; ++i) {
    FlatNode& node = flat.nodes[i];
    if (const auto* leaf = std::get_if<regression_node::Leaf>(&tree.nodes[i])) {
      node.threshold = std::numeric_limits<std::uint16_t>::max();
      node.child = {static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(i)};
      node.value = leaf->value;
      continue;
    }
    const auto& split = std::get<regression_node::BinarySplit>(tree.nodes[i]);
    AV_CHECK(split.feature_index < features, "split feature within the score columns");
    AV_CHECK(split.left_child < count && split.right_child < count,
             "tree node index within the arena");
    node.feature = static_cast<std::uint32_t>(split.feature_index);
    node.threshold = split.threshold_bin;
    node.child = {static_cast<std::uint32_t>(split.left_child),
                  static_cast<std::uint32_t>(split.right_child)};
  }
  // The height is the deepest root-to-leaf path. Trained arenas list children before parents,
  // but documents may list nodes in any order, so the tree is walked from its root; every
  // tree that reaches here is acyclic.
  std::vector<std::pair<std::uint32_t, std::size_t>> pending{{flat.root, 0}};
  while (!pending.empty()) {
    const auto [at, depth] = pending.back();
    pending.pop_back();
    const FlatNode& node = flat.nodes[at];
    if (node.child[0] == at) {
      flat.height = std::max(flat.height, depth);
      continue;
    }
    AV_CHECK(depth < count, "tree without cycles");
    pending.emplace_back(node.child[0], depth + 1);
    pending.emplace_back(node.child[1], depth + 1);
  }
  return flat;
}

// Calls `body(begin, end)` for fixed blocks of [0, n), on the pool when there is more than one.
template <class Body>
void for_each_block(std::size_t n, platform::ThreadPool* pool, Body&& body) {
  const std::size_t blocks = (n + kBlockRows - 1) / kBlockRows;
  platform::parallel_for(blocks > 1 ? pool : nullptr, blocks, [&](std::size_t block) {
    const std::size_t begin = block * kBlockRows;
    body(begin, std::min(n, begin + kBlockRows));
  });
}

// A few rows walk the arena itself: flattening costs more than their walks, and both reach
// the same leaf.
void add_standard_direct(const StandardRegressionTree& tree, const ScoreColumns& columns,
                         double weight, std::span<double> raw) {
  const std::size_t count = tree.nodes.size();
  const std::size_t features = columns.feature_count();
  AV_CHECK(tree.root < count, "tree node index within the arena");
  columns.visit([&](const auto* column) {
    for (std::size_t row = 0; row < raw.size(); ++row) {
      std::uint64_t at = tree.root;
      for (std::size_t steps = 0;; ++steps) {
        const auto* split = std::get_if<regression_node::BinarySplit>(&tree.nodes[at]);
        if (split == nullptr) break;
        AV_CHECK(split->feature_index < features, "split feature within the score columns");
        AV_CHECK(steps < count, "tree without cycles");
        at = column[split->feature_index][row] > split->threshold_bin ? split->right_child
                                                                       : split->left_child;
        AV_CHECK(at < count, "tree node index within the arena");
      }
      raw[row] += weight * std::get<regression_node::Leaf>(tree.nodes[at]).value;
    }
  });
}

void add_standard(const StandardRegressionTree& tree, const ScoreColumns& columns,
                  double weight, std::span<double> raw, platform::ThreadPool* pool) {
  if (raw.size() < kLaneRows) {
    add_standard_direct(tree, columns, weight, raw);
    return;
  }
  const FlatTree flat = flatten(tree, columns.feature_count());
  const FlatNode* nodes = flat.nodes.data();
  columns.visit([&](const auto* column) {
    for_each_block(raw.size(), pool, [&](std::size_t begin, std::size_t end) {
      std::array<std::uint32_t, kLaneRows> at{};
      for (std::size_t first = begin; first < end; first += kLaneRows) {
        const std::size_t lanes = std::min(kLaneRows, end - first);
        at.fill(flat.root);
        for (std::size_t step = 0; step < flat.height; ++step) {
          for (std::size_t k = 0; k < lanes; ++k) {
            const FlatNode& node = nodes[at[k]];
            at[k] = node.child[column[node.feature][first + k] > node.threshold ? 1 : 0];
          }
        }
        for (std::size_t k = 0; k < lanes; ++k) raw[first + k] += weight * nodes[at[k]].value;
      }
    });
  });
}

void add_oblivious(const ObliviousRegressionTree& tree, const ScoreColumns& columns,
                   double weight, std::span<double> raw, platform::ThreadPool* pool) {
  const std::size_t depth = tree.levels.size();
  AV_CHECK(depth < 64 && tree.leaf_values.size() == std::size_t{1} << depth,
           "leaf index within the leaf lists");
  for (const ObliviousLevel& level : tree.levels) {
    AV_CHECK(level.feature_index < columns.feature_count(),
             "split feature within the score columns");
  }
  columns.visit([&](const auto* column) {
    for_each_block(raw.size(), pool, [&](std::size_t begin, std::size_t end) {
      for (std::size_t row = begin; row < end; ++row) {
        std::size_t leaf = 0;
        for (const ObliviousLevel& level : tree.levels) {
          leaf = (leaf << 1) | (column[level.feature_index][row] > level.threshold_bin ? 1U : 0U);
        }
        raw[row] += weight * tree.leaf_values[leaf];
      }
    });
  });
}

// A column as an owned array of `Bin`, read value by value: only for columns not already
// stored as such.
template <class Bin>
std::vector<Bin> expand(const data::BinnedColumnView& view) {
  std::vector<Bin> values(view.n_rows);
  for (std::uint64_t row = 0; row < view.n_rows; ++row) {
    values[row] = static_cast<Bin>(view.value(row));
  }
  return values;
}

}  // namespace

ScoreColumns::ScoreColumns(const data::TableAccess& table)
    : rows_(table.n_rows()), features_(table.binned_feature_count()) {
  using Layout = data::BinnedColumnView::Layout;
  std::vector<data::BinnedColumnView> views;
  views.reserve(features_);
  bool wide = false;
  for (std::size_t f = 0; f < features_; ++f) {
    views.push_back(table.binned_column_view(f));
    wide = wide || views.back().layout == Layout::U16;
  }
  for (const data::BinnedColumnView& view : views) {
    const bool in_place = view.rows == nullptr && view.layout == (wide ? Layout::U16 : Layout::U8);
    if (wide) {
      if (!in_place) expanded_wide_.push_back(expand<std::uint16_t>(view));
      wide_.push_back(in_place ? view.u16 : expanded_wide_.back().data());
    } else {
      if (!in_place) expanded_narrow_.push_back(expand<std::uint8_t>(view));
      narrow_.push_back(in_place ? view.u8 : expanded_narrow_.back().data());
    }
  }
}

void add_tree_scores(const DecisionTreeRegressor& tree, const ScoreColumns& columns,
                     double weight, std::span<double> raw, platform::ThreadPool* pool) {
  AV_CHECK(columns.feature_count() == 0 || columns.row_count() == raw.size(),
           "one raw score per table row");
  if (const auto* standard = std::get_if<StandardRegressionTree>(&tree.structure)) {
    add_standard(*standard, columns, weight, raw, pool);
    return;
  }
  add_oblivious(std::get<ObliviousRegressionTree>(tree.structure), columns, weight, raw, pool);
}

}  // namespace arborvane::core
