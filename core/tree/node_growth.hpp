#pragma once

// Node-by-node growth of a binary tree over a row buffer, shared by the learners that score
// splits from per-bin histograms. Nodes are contiguous ranges of the buffer, split in place;
// the children's histograms come from counting the smaller child and subtracting it from the
// parent, in one set per depth level. What a learner scores, records and stops on is its
// growth policy:
//
//   struct Policy {
//     using Tree = ...;        // .nodes (a vector of Node) and .root
//     using Split = ...;       // a Node alternative with .left_child and .right_child
//     using State = ...;       // what a node's decisions and its leaf need (sums, counts)
//     using Histograms = ...;  // a node's histograms
//     std::size_t row_count() const;
//     std::uint64_t max_depth() const;
//     std::uint64_t min_samples_split() const;
//     bool uses_histograms() const;
//     State root();
//     bool may_split(const NodeRange&, const State&) const;  // false: a leaf unscored
//     std::unique_ptr<Histograms> new_histograms() const;
//     void count(const NodeRange&, Histograms&);              // overwrites
//     void subtract(Histograms& parent, const Histograms& child);
//     std::optional<Split> choose(const NodeRange&, const State&, const Histograms*);
//     std::size_t partition(const NodeRange&, const Split&);  // rows sent left
//     std::pair<State, State> children(const NodeRange& left, const NodeRange& right,
//                                      const State&, const Split&, const Histograms*);
//     Node leaf(const NodeRange&, State&&);
//   };

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/cancellation.hpp"
#include "platform/check.hpp"

namespace arborvane::core {

// A node: rows [begin, end) of the row buffer at `depth`.
struct NodeRange {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::uint64_t depth = 0;

  std::size_t size() const { return end - begin; }
};

// How many depth levels may keep a histogram set of `level_bytes` alive at once, so that very
// deep trees stay within a fixed budget (at least two levels). Past it, nodes count their own
// histograms.
inline std::size_t histogram_levels_for(std::size_t level_bytes) {
  constexpr std::size_t kHistogramBudgetBytes = std::size_t{256} << 20;
  return std::max<std::size_t>(2, kHistogramBudgetBytes / std::max<std::size_t>(1, level_bytes));
}

// No bound: every child below the root gets its histograms by subtraction, whatever the depth.
inline constexpr std::size_t kEveryHistogramLevel = std::numeric_limits<std::size_t>::max();

template <class Policy>
class NodeGrower {
 public:
  using Tree = typename Policy::Tree;
  using Split = typename Policy::Split;
  using State = typename Policy::State;
  using Histograms = typename Policy::Histograms;

  NodeGrower(Policy& policy, std::size_t histogram_levels)
      : policy_(policy), histogram_levels_(histogram_levels) {
    AV_CHECK(histogram_levels_ >= 1, "the root has a histogram set");
  }

  // Children are grown depth first and a split appended after both, which yields the
  // post-order arena without recursion (trees may be very deep).
  Tree grow() {
    std::vector<Frame> stack;
    stack.emplace_back(NodeRange{0, policy_.row_count(), 0}, policy_.root(), 0, false);
    std::optional<std::uint64_t> returned;
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (!top.opened) {
        platform::check_cancelled();
        top.opened = true;
        if (!open(top)) {
          returned = tree_.nodes.size() - 1;
          stack.pop_back();
          continue;
        }
        Frame left(NodeRange{top.node.begin, top.middle, top.node.depth + 1},
                   std::move(*top.left_state), top.left_histograms, top.children_ready);
        stack.push_back(std::move(left));  // invalidates `top`
        continue;
      }
      if (!top.left_index) {
        top.left_index = returned;
        Frame right(NodeRange{top.middle, top.node.end, top.node.depth + 1},
                    std::move(*top.right_state), top.right_histograms, top.children_ready);
        stack.push_back(std::move(right));
        continue;
      }
      top.split->left_child = *top.left_index;
      top.split->right_child = *returned;
      tree_.nodes.emplace_back(std::move(*top.split));
      returned = tree_.nodes.size() - 1;
      stack.pop_back();
    }
    AV_CHECK(returned.has_value(), "growth appends a root");
    tree_.root = *returned;
    return std::move(tree_);
  }

 private:
  struct Frame {
    NodeRange node;
    State state;
    std::size_t histograms = 0;  // the set holding (or to hold) this node's histograms
    bool histograms_ready = false;

    bool opened = false;
    std::optional<Split> split;
    std::size_t middle = 0;  // first row of the right child
    std::optional<State> left_state;
    std::optional<State> right_state;
    std::size_t left_histograms = 0;
    std::size_t right_histograms = 0;
    bool children_ready = false;
    std::optional<std::uint64_t> left_index;

    Frame(NodeRange range, State node_state, std::size_t set, bool ready)
        : node(range), state(std::move(node_state)), histograms(set), histograms_ready(ready) {}
  };

  // Decides the node of `frame`: false appends a leaf; true partitions the node's rows and
  // leaves the split and its children in the frame.
  bool open(Frame& frame) {
    const NodeRange& node = frame.node;
    if (!policy_.may_split(node, frame.state)) return append_leaf(frame);
    const Histograms* histograms = nullptr;
    if (policy_.uses_histograms()) {
      Histograms& own = set(frame.histograms);
      if (!frame.histograms_ready) policy_.count(node, own);
      histograms = &own;
    }
    frame.split = policy_.choose(node, frame.state, histograms);
    if (!frame.split) return append_leaf(frame);
    frame.middle = node.begin + policy_.partition(node, *frame.split);
    auto [left, right] =
        policy_.children(NodeRange{node.begin, frame.middle, node.depth + 1},
                         NodeRange{frame.middle, node.end, node.depth + 1}, frame.state,
                         *frame.split, histograms);
    frame.left_state = std::move(left);
    frame.right_state = std::move(right);
    // Unless both are prepared below, each child counts its own histograms in the node's set
    // when it opens, one after the other (the left subtree is done with the set by then).
    frame.left_histograms = frame.histograms;
    frame.right_histograms = frame.histograms;
    if (policy_.uses_histograms()) prepare_children(frame);
    return true;
  }

  bool append_leaf(Frame& frame) {
    tree_.nodes.emplace_back(policy_.leaf(frame.node, std::move(frame.state)));
    return false;
  }

  // The smaller child is counted into the next level's set and the node's own set becomes the
  // larger child's by subtraction (the left child counts as the smaller on equal sizes).
  // Deeper sets stay untouched while the left subtree grows (its nodes write only sets of
  // their own depth or deeper), so the right child's histograms survive until it opens.
  // A child that will be a leaf never reads histograms, so none are made for it.
  void prepare_children(Frame& frame) {
    const NodeRange left{frame.node.begin, frame.middle, frame.node.depth + 1};
    const NodeRange right{frame.middle, frame.node.end, frame.node.depth + 1};
    const bool left_smaller = left.size() <= right.size();
    const bool small_splits = left_smaller ? policy_.may_split(left, *frame.left_state)
                                           : policy_.may_split(right, *frame.right_state);
    const bool large_splits = left_smaller ? policy_.may_split(right, *frame.right_state)
                                           : policy_.may_split(left, *frame.left_state);
    if (!small_splits && !large_splits) return;
    const std::size_t next = frame.node.depth + 1;
    if (next >= histogram_levels_) return;
    Histograms& small = set(next);
    policy_.count(left_smaller ? left : right, small);
    if (large_splits) policy_.subtract(set(frame.histograms), small);
    frame.left_histograms = left_smaller ? next : frame.histograms;
    frame.right_histograms = left_smaller ? frame.histograms : next;
    frame.children_ready = true;
  }

  Histograms& set(std::size_t index) {
    while (sets_.size() <= index) sets_.push_back(policy_.new_histograms());
    return *sets_[index];
  }

  Policy& policy_;
  std::size_t histogram_levels_;
  std::vector<std::unique_ptr<Histograms>> sets_;
  Tree tree_;
};

}  // namespace arborvane::core
