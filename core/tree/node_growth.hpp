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
//     // Optional: the pool on which copies of the policy may grow disjoint subtrees at once.
//     platform::ThreadPool* subtree_pool() const;
//   };
//
// With a subtree pool, nodes holding at most a share of the rows are not opened on the
// calling thread: each becomes a task that grows its whole subtree with its own copy of the
// policy, its own histogram sets and its own arena, and the arenas are stitched into the
// post-order the single-threaded grower makes. Subtrees touch disjoint slices of the row
// buffer and a node's decisions read only its own rows and histograms, so the tree is the
// same whatever the thread count.

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "core/tree/parallel_work.hpp"
#include "platform/cancellation.hpp"
#include "platform/check.hpp"
#include "platform/parallel.hpp"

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

// A policy whose copies may grow disjoint subtrees on different threads.
template <class Policy>
concept GrowsSubtreesConcurrently = std::copy_constructible<Policy> && requires(const Policy& p) {
  { p.subtree_pool() } -> std::convertible_to<platform::ThreadPool*>;
};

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
    Frame root(NodeRange{0, policy_.row_count(), 0}, policy_.root(), 0, false);
    if constexpr (GrowsSubtreesConcurrently<Policy>) {
      platform::ThreadPool* pool = policy_.subtree_pool();
      const std::size_t rows = policy_.row_count();
      if (pool != nullptr && rows >= parallel_work::kMinimumSubtreeRows) {
        return grow_with_subtree_tasks(std::move(root), *pool,
                                       rows / parallel_work::kSubtreeShare);
      }
    }
    tree_.root = grow_from(std::move(root));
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

  // A node grown by a task: its frame, and its histograms when they were made by its parent.
  struct Subtree {
    Frame root;
    std::unique_ptr<Histograms> histograms;
  };
  // A place in the top of the tree's post-order: a node of `tree_` or a subtree's arena.
  struct Item {
    bool subtree = false;
    std::size_t index = 0;
  };

  // Grows the subtree of `root`; returns the index its root gets (in the arena, or among the
  // items while subtrees are handed out).
  std::uint64_t grow_from(Frame root) {
    std::vector<Frame> stack;
    stack.push_back(std::move(root));
    std::optional<std::uint64_t> returned;
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (!top.opened) {
        platform::check_cancelled();
        if (hands_out(top)) {
          returned = hand_out(top);
          stack.pop_back();
          continue;
        }
        top.opened = true;
        if (!open(top)) {
          returned = append(policy_.leaf(top.node, std::move(top.state)));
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
      returned = append(std::move(*top.split));
      stack.pop_back();
    }
    AV_CHECK(returned.has_value(), "growth appends a root");
    return *returned;
  }

  template <class Node>
  std::uint64_t append(Node&& node) {
    tree_.nodes.emplace_back(std::forward<Node>(node));
    if (subtree_rows_ == 0) return tree_.nodes.size() - 1;
    items_.push_back(Item{false, tree_.nodes.size() - 1});
    return items_.size() - 1;
  }

  // The top of the tree grows here, each node small enough becomes a task, the tasks run on
  // the pool (largest first, so that the last to start are short) and the arenas are joined.
  Tree grow_with_subtree_tasks(Frame root, platform::ThreadPool& pool, std::size_t subtree_rows) {
    subtree_rows_ = std::max<std::size_t>(1, subtree_rows);
    const std::uint64_t root_item = grow_from(std::move(root));
    sets_.clear();  // the tasks bring their own
    std::vector<std::size_t> schedule(subtrees_.size());
    std::iota(schedule.begin(), schedule.end(), std::size_t{0});
    std::stable_sort(schedule.begin(), schedule.end(), [&](std::size_t a, std::size_t b) {
      return subtrees_[a].root.node.size() > subtrees_[b].root.node.size();
    });
    std::vector<Tree> grown(subtrees_.size());
    pool.parallel_for(schedule.size(), [&](std::size_t k) {
      const std::size_t s = schedule[k];
      Policy copy(policy_);
      NodeGrower<Policy> grower(copy, histogram_levels_);
      grown[s] = grower.grow_subtree(std::move(subtrees_[s]));
    });
    return stitch(root_item, grown);
  }

  Tree grow_subtree(Subtree subtree) {
    if (subtree.histograms) {
      sets_.resize(subtree.root.histograms + 1);
      sets_[subtree.root.histograms] = std::move(subtree.histograms);
    }
    tree_.root = grow_from(std::move(subtree.root));
    return std::move(tree_);
  }

  // Whether the unopened node of `frame` becomes a task. Every subtree reserves the levels it
  // could reach against the histogram bound, so that the sets alive at once stay within it
  // (the top's own are freed before the tasks run).
  bool hands_out(const Frame& frame) {
    const NodeRange& node = frame.node;
    if (subtree_rows_ == 0 || node.depth == 0 || node.size() > subtree_rows_) return false;
    if (!policy_.may_split(node, frame.state)) return false;
    const std::uint64_t depth_left = policy_.max_depth() - node.depth;
    const std::size_t levels = static_cast<std::size_t>(
        std::min<std::uint64_t>(depth_left, node.size())) + 1;
    if (levels > histogram_levels_ - std::min(histogram_levels_, reserved_levels_ + sets_.size())) {
      return false;
    }
    reserved_levels_ += levels;
    return true;
  }

  std::uint64_t hand_out(Frame& frame) {
    std::unique_ptr<Histograms> histograms;
    if (frame.histograms_ready) histograms = std::move(sets_[frame.histograms]);
    items_.push_back(Item{true, subtrees_.size()});
    subtrees_.push_back(Subtree{std::move(frame), std::move(histograms)});
    return items_.size() - 1;
  }

  // The arena the single-threaded grower makes: the items in order, each subtree's nodes in
  // place with its child indices moved by where it starts, the top's splits pointing at where
  // their children's items landed.
  Tree stitch(std::uint64_t root_item, std::vector<Tree>& grown) {
    std::vector<std::uint64_t> landed(items_.size());
    std::uint64_t next = 0;
    for (std::size_t i = 0; i < items_.size(); ++i) {
      if (!items_[i].subtree) {
        landed[i] = next++;
        continue;
      }
      const Tree& part = grown[items_[i].index];
      landed[i] = next + part.root;
      next += part.nodes.size();
    }
    Tree out;
    out.nodes.reserve(next);
    for (const Item& item : items_) {
      if (!item.subtree) {
        auto& node = out.nodes.emplace_back(std::move(tree_.nodes[item.index]));
        if (auto* split = std::get_if<Split>(&node)) {
          split->left_child = landed[split->left_child];
          split->right_child = landed[split->right_child];
        }
        continue;
      }
      const std::uint64_t base = out.nodes.size();
      for (auto& part_node : grown[item.index].nodes) {
        auto& node = out.nodes.emplace_back(std::move(part_node));
        if (auto* split = std::get_if<Split>(&node)) {
          split->left_child += base;
          split->right_child += base;
        }
      }
    }
    out.root = landed[root_item];
    return out;
  }

  // Decides the node of `frame`: false makes it a leaf; true partitions the node's rows and
  // leaves the split and its children in the frame.
  bool open(Frame& frame) {
    const NodeRange& node = frame.node;
    if (!policy_.may_split(node, frame.state)) return false;
    const Histograms* histograms = nullptr;
    if (policy_.uses_histograms()) {
      Histograms& own = set(frame.histograms);
      if (!frame.histograms_ready) policy_.count(node, own);
      histograms = &own;
    }
    frame.split = policy_.choose(node, frame.state, histograms);
    if (!frame.split) return false;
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

  // Sets are made on first use: a subtree's grower holds none above its root's.
  Histograms& set(std::size_t index) {
    if (sets_.size() <= index) sets_.resize(index + 1);
    if (!sets_[index]) sets_[index] = policy_.new_histograms();
    return *sets_[index];
  }

  Policy& policy_;
  std::size_t histogram_levels_;
  std::vector<std::unique_ptr<Histograms>> sets_;
  Tree tree_;
  // While subtrees are handed out (0: never): the most rows a task's root holds, the items of
  // the top's post-order, the subtrees and the histogram levels they reserve.
  std::size_t subtree_rows_ = 0;
  std::vector<Item> items_;
  std::vector<Subtree> subtrees_;
  std::size_t reserved_levels_ = 0;
};

}  // namespace arborvane::core
