#pragma once

// Node-by-node growth of a binary tree over a row buffer, shared by the learners that score
// splits from per-bin sums. Nodes are contiguous ranges of the buffer, split in place; the
// children's histograms come from counting the smaller child and subtracting it from the
// parent. What a learner scores, records and stops on is its growth policy:
//
//   struct Policy {
//     using Tree = ...;   // .nodes (a vector of Node) and .root
//     using Split = ...;  // a Node alternative with .left_child and .right_child
//     struct NodeState;   // what a node's decision and its leaf need, found once
//     std::size_t row_count() const;
//     std::uint64_t max_depth() const;
//     std::uint64_t min_samples_split() const;
//     bool uses_histograms() const;
//     platform::ThreadPool* pool() const;
//     NodeState node(std::size_t begin, std::size_t end, std::uint64_t depth);
//     bool may_split(const NodeState&) const;         // false: a leaf without scoring
//     void count(std::size_t begin, std::size_t end, Histograms&);
//     std::optional<Split> choose(NodeState&, const Histograms*);  // none: a leaf
//     std::size_t partition(std::size_t begin, std::size_t end, const Split&);  // left count
//     Node leaf(const NodeState&);
//   };

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/tree/histogram.hpp"
#include "platform/cancellation.hpp"
#include "platform/check.hpp"

namespace arborvane::core {

// How many depth levels may keep a histogram set alive at once, so that very deep trees stay
// within a fixed budget (at least two levels). Past it, nodes count their own histograms.
inline std::size_t histogram_levels_for(std::size_t total_bins) {
  constexpr std::size_t kHistogramBudgetBytes = std::size_t{256} << 20;
  const std::size_t level_bytes = std::max<std::size_t>(1, total_bins * sizeof(BinSums));
  return std::max<std::size_t>(2, kHistogramBudgetBytes / level_bytes);
}

// No bound: every child below the root gets its histograms by subtraction, whatever the depth.
inline constexpr std::size_t kEveryHistogramLevel = std::numeric_limits<std::size_t>::max();

template <class Policy>
class NodeGrower {
 public:
  using Tree = typename Policy::Tree;
  using Split = typename Policy::Split;

  NodeGrower(Policy& policy, const HistogramLayout& layout, std::size_t histogram_levels)
      : policy_(policy), layout_(layout), histogram_levels_(histogram_levels) {
    AV_CHECK(histogram_levels_ >= 1, "the root has a histogram set");
  }

  // Children are grown depth first and a split appended after both, which yields the
  // post-order arena without recursion (trees may be very deep).
  Tree grow() {
    std::vector<Frame> stack;
    stack.push_back(Frame::child(0, policy_.row_count(), 0, 0, false));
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
        stack.push_back(Frame::child(top.begin, top.middle, top.depth + 1, top.left_histograms,
                                     top.children_ready));
        continue;
      }
      if (!top.left_index) {
        top.left_index = returned;
        stack.push_back(Frame::child(top.middle, top.end, top.depth + 1, top.right_histograms,
                                     top.children_ready));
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
    std::size_t begin = 0;
    std::size_t end = 0;
    std::uint64_t depth = 0;
    std::size_t histograms = 0;  // the set holding (or to hold) this node's histograms
    bool histograms_ready = false;

    bool opened = false;
    std::optional<Split> split;
    std::size_t middle = 0;  // first row of the right child
    std::size_t left_histograms = 0;
    std::size_t right_histograms = 0;
    bool children_ready = false;
    std::optional<std::uint64_t> left_index;

    static Frame child(std::size_t begin, std::size_t end, std::uint64_t depth,
                       std::size_t histograms, bool ready) {
      Frame frame;
      frame.begin = begin;
      frame.end = end;
      frame.depth = depth;
      frame.histograms = histograms;
      frame.histograms_ready = ready;
      return frame;
    }
  };

  // Decides the node of `frame`: false appends a leaf; true partitions the node's rows and
  // leaves the split and its children in the frame.
  bool open(Frame& frame) {
    auto node = policy_.node(frame.begin, frame.end, frame.depth);
    if (!policy_.may_split(node)) return append_leaf(node);
    const Histograms* histograms = nullptr;
    if (policy_.uses_histograms()) {
      Histograms& own = set(frame.histograms);
      if (!frame.histograms_ready) policy_.count(frame.begin, frame.end, own);
      histograms = &own;
    }
    frame.split = policy_.choose(node, histograms);
    if (!frame.split) return append_leaf(node);
    frame.middle = frame.begin + policy_.partition(frame.begin, frame.end, *frame.split);
    // Unless both are prepared below, each child counts its own histograms in the node's set
    // when it opens, one after the other (the left subtree is done with the set by then).
    frame.left_histograms = frame.histograms;
    frame.right_histograms = frame.histograms;
    if (policy_.uses_histograms()) prepare_children(frame);
    return true;
  }

  bool append_leaf(const auto& node) {
    tree_.nodes.emplace_back(policy_.leaf(node));
    return false;
  }

  // The smaller child is counted into the next level's set and the node's own set becomes the
  // larger child's by subtraction. Deeper sets stay untouched while the left subtree grows
  // (its nodes write only sets of their own depth or deeper), so the right child's histograms
  // survive until it opens. Children that must become leaves never read histograms.
  void prepare_children(Frame& frame) {
    const std::size_t left_count = frame.middle - frame.begin;
    const std::size_t right_count = frame.end - frame.middle;
    const std::uint64_t next = frame.depth + 1;
    if (!may_split(next, left_count) && !may_split(next, right_count)) return;
    if (next >= histogram_levels_) return;
    const bool left_smaller = left_count <= right_count;
    const std::size_t small_begin = left_smaller ? frame.begin : frame.middle;
    const std::size_t small_end = left_smaller ? frame.middle : frame.end;
    Histograms& small = set(next);
    policy_.count(small_begin, small_end, small);
    subtract_histograms(set(frame.histograms), small, policy_.pool());
    frame.left_histograms = left_smaller ? next : frame.histograms;
    frame.right_histograms = left_smaller ? frame.histograms : next;
    frame.children_ready = true;
  }

  // False only when the node is certainly a leaf whatever its rows hold.
  bool may_split(std::uint64_t depth, std::uint64_t rows) const {
    return rows > 0 && depth < policy_.max_depth() && rows >= policy_.min_samples_split();
  }

  Histograms& set(std::size_t index) {
    while (sets_.size() <= index) sets_.push_back(std::make_unique<Histograms>(layout_));
    return *sets_[index];
  }

  Policy& policy_;
  const HistogramLayout& layout_;
  std::size_t histogram_levels_;
  std::vector<std::unique_ptr<Histograms>> sets_;
  Tree tree_;
};

}  // namespace arborvane::core
