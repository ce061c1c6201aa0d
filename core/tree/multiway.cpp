/*
 * Grows Id3 and C45 classification trees, where a split sends each chosen bin of one feature down
 * its own branch. score_multiway_split_choice rates a feature by information gain, or by gain
 * ratio for C45. MultiwayTreeBuilder keeps one row buffer with each row's class beside it. A node
 * owns a contiguous range of that buffer, and splitting reorders the range into one run per
 * branch. A frame stack drives growth: a frame is expanded first, then its branches are pushed one
 * at a time, and the split is appended only after every child has returned its node index.
 * Children therefore precede their parent in the node list, and the root comes last.
 */
#include "core/tree/multiway.hpp"

#include <cmath>
#include <numeric>
#include <utility>
#include <vector>

#include "core/tree/learner.hpp"
#include "platform/cancellation.hpp"

namespace arborvane::core::classification {

std::optional<MultiwaySplitChoice> score_multiway_split_choice(
    const TreeContext& context, const ClassHistograms& histograms, std::uint64_t feature,
    std::span<const RowIndex> rows, double impurity, bool is_c45) {
  const std::size_t width = context.class_count;
  const std::uint64_t n = rows.size();
  const std::span<const ClassCount> cells = histograms.feature(feature);
  // A binary feature always has the two groups false and true, even when one is empty.
  std::vector<std::uint16_t> groups = context.features[feature].binary
                                          ? std::vector<std::uint16_t>{0, 1}
                                          : context.observed_bins(histograms, feature, rows);
  // A feature with fewer than two groups cannot split. Any group below min_samples_leaf rejects
  // the whole feature, not just that group.
  if (groups.size() < 2) return std::nullopt;
  for (const std::uint16_t bin : groups) {
    if (bin_total(cells.data() + bin * width, width) < context.options.min_samples_leaf) {
      return std::nullopt;
    }
  }
  const double total = static_cast<double>(n);
  // weighted is the sum of each group's impurity times its share of the node's rows.
  double weighted = 0.0;
  double split_information = 0.0;
  for (const std::uint16_t bin : groups) {
    const ClassCount* counts = cells.data() + bin * width;
    const std::uint64_t n_bin = bin_total(counts, width);
    const double weight = static_cast<double>(n_bin) / total;
    const auto count_at = [counts](std::size_t k) -> std::uint64_t { return counts[k]; };
    weighted += weight * impurity_of(context.class_count, n_bin, context.criterion, count_at);
    // An empty group (min_samples_leaf 0 only) adds nothing: w log w tends to 0.
    if (n_bin != 0) split_information += weight * std::log2(weight);
  }
  const double information_gain = impurity - weighted;
  // Id3 ranks candidates by the raw gain.
  if (!is_c45) return MultiwaySplitChoice{std::move(groups), feature, information_gain};
  // Split information is -Σ w log2 w. Two equal groups give 1, leaving the gain unchanged, while
  // four equal groups give 2 and halve it.
  split_information = -split_information;
  // Zero split information, which happens when every row falls in one group, is rejected rather
  // than divided by.
  if (split_information == 0.0) return std::nullopt;
  return MultiwaySplitChoice{std::move(groups), feature, information_gain / split_information};
}

namespace {

// One pending node on the growth stack. It owns buffer positions [begin, end) and collects its
// children's indices until it can be emitted.
struct Frame {
  Frame(std::size_t first, std::size_t last, std::uint64_t node_depth)
      : begin(first), end(last), depth(node_depth) {}

  std::size_t begin = 0;
  std::size_t end = 0;
  std::uint64_t depth = 0;
  // Set when the node splits.
  bool expanded = false;
  std::vector<std::uint64_t> counts;
  std::uint64_t class_index = 0;
  std::uint64_t feature_index = 0;
  double impurity = 0.0;
  double gain = 0.0;
  std::vector<std::uint16_t> branch_bins;
  std::vector<std::size_t> branch_starts;  // branch i covers [starts[i], starts[i + 1])
  std::vector<classifier_node::MultiwayBranch> branches;  // filled as children finish
};

// Growth with an explicit stack, so a deep tree cannot exhaust the thread's stack.
class MultiwayTreeBuilder {
 public:
  // rows_ starts as 0..n-1 and classes_ copies class_of_row, so position i pairs row i with its
  // class until the first reordering. branch_lookup_ has one empty entry per bin up to bin_cap.
  explicit MultiwayTreeBuilder(const TreeContext& context)
      : context_(context),
        rows_(context.class_of_row.size()),
        classes_(context.class_of_row),
        branch_of_(rows_.size()),
        scattered_rows_(rows_.size()),
        scattered_classes_(rows_.size()),
        all_features_(context.feature_count()),
        branch_lookup_(context.bin_cap, kNoBranch),
        histograms_(context.new_histograms()) {
    std::iota(rows_.begin(), rows_.end(), RowIndex{0});
    std::iota(all_features_.begin(), all_features_.end(), std::uint64_t{0});
  }

  StandardClassificationTree build() {
    stack_.push_back(Frame{0, rows_.size(), 0});
    std::optional<std::uint64_t> finished;
    while (true) {
      // A child has just finished. It is recorded as the parent's next branch, paired with the bin
      // at the same position. An empty stack here means the root itself finished.
      if (finished) {
        if (stack_.empty()) break;
        Frame& parent = stack_.back();
        parent.branches.push_back({parent.branch_bins[parent.branches.size()], *finished});
        finished.reset();
      }
      Frame& top = stack_.back();
      // The top frame is in one of three states. Unexpanded, it is scored and may become a leaf.
      // Expanded with branches left, the next branch's range is pushed one level deeper. Otherwise
      // every child is done and the split is emitted.
      if (!top.expanded) {
        platform::check_cancelled();
        finished = expand_top();
      } else if (top.branches.size() < top.branch_bins.size()) {
        const std::size_t branch = top.branches.size();
        stack_.push_back(Frame{top.branch_starts[branch], top.branch_starts[branch + 1],
                               top.depth + 1});
      } else {
        finished = append_split();
      }
    }
    StandardClassificationTree tree;
    // The root is appended last, so it is the final node.
    tree.root = nodes_.size() - 1;
    tree.nodes = std::move(nodes_);
    return tree;
  }

 private:
  static constexpr std::int32_t kNoBranch = -1;

  std::optional<std::uint64_t> expand_top() {
    Frame& frame = stack_.back();
    const std::uint64_t n = frame.end - frame.begin;
    const std::span<const RowIndex> rows = std::span<const RowIndex>(rows_).subspan(frame.begin, n);
    const std::span<const ClassIndex> classes =
        std::span<const ClassIndex>(classes_).subspan(frame.begin, n);
    frame.counts = class_counts(classes, context_.class_count);
    frame.class_index = majority_class(frame.counts);
    // The stop rules run before the tree-type check and before any histogram is counted.
    if (context_.stops_before_scoring(n, frame.depth, frame.counts)) return append_leaf();
    AV_CHECK(context_.tree_type == TreeType::Id3 || context_.tree_type == TreeType::C45,
             "multiway builder only supports id3/c45");
    const bool is_c45 = context_.tree_type == TreeType::C45;
    const double impurity = impurity_of(context_.class_count, n, context_.criterion,
                                        [&](std::size_t k) { return frame.counts[k]; });
    const std::vector<std::uint64_t> candidates = context_.node_candidates(frame.depth, rows);
    // With every feature a candidate, all are counted together (a pass over the rows serves
    // several features); a sample counts only its own. Either way a task owns its features'
    // histogram slots.
    const std::size_t features = context_.feature_count();
    const bool every_feature = candidates.size() == features;
    if (every_feature) {
      count_histograms(context_.bins, all_features_, rows, classes, histograms_,
                       context_.pool_for(n * features * TreeContext::kCountCost));
    }
    // A candidate's cost includes its own count when features are counted one at a time, plus
    // bin_cap × classes cells to score.
    const std::size_t scoring_work =
        candidates.size() * ((every_feature ? 0 : n * TreeContext::kCountCost) +
                             context_.bin_cap * context_.class_count * TreeContext::kScoreCost);
    std::optional<MultiwaySplitChoice> best = best_candidate<MultiwaySplitChoice>(
        context_.pool_for(scoring_work), candidates, [&](const std::uint64_t& f) {
          // Tasks share histograms_ but each writes only its own feature's slice. The count gets a
          // null pool, so it stays on the scoring task.
          if (!every_feature) {
            count_histograms(context_.bins, std::span<const std::uint64_t>(&f, 1), rows, classes,
                             histograms_, nullptr);
          }
          return score_multiway_split_choice(context_, histograms_, f, rows, impurity, is_c45);
        });
    // A missing choice, a canary winner, or a gain that is not above zero (NaN included) turns the
    // node into a leaf.
    if (!best || context_.features[best->feature_index].canary ||
        !(best->gain > 0.0)) {
      return append_leaf();
    }
    frame.expanded = true;
    frame.feature_index = best->feature_index;
    frame.gain = best->gain;
    frame.impurity = impurity;
    frame.branch_bins = std::move(best->branch_bins);
    distribute(frame);
    return std::nullopt;
  }

  // Moves the node's rows into one contiguous run per branch, in branch order, keeping their
  // relative order inside each run (a counting pass and a stable scatter).
  void distribute(Frame& frame) {
    const std::size_t n = frame.end - frame.begin;
    const std::span<RowIndex> rows = std::span<RowIndex>(rows_).subspan(frame.begin, n);
    const std::size_t branch_count = frame.branch_bins.size();
    for (std::size_t b = 0; b < branch_count; ++b) {
      // These lookup entries hold for this node only and are reset after the counting pass, so the
      // next node starts from an empty table.
      branch_lookup_[frame.branch_bins[b]] = static_cast<std::int32_t>(b);
    }
    std::vector<std::size_t> sizes(branch_count, 0);
    std::uint32_t* branch_of = branch_of_.data() + frame.begin;
    const std::size_t lookup_size = branch_lookup_.size();
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint16_t bin = context_.bins.bin(rows[i], frame.feature_index);
      // A bin past the table, or one not among the chosen groups, stops growth.
      const std::int32_t branch = bin < lookup_size ? branch_lookup_[bin] : kNoBranch;
      AV_CHECK(branch != kNoBranch, "branch bins must cover all observed bins");
      branch_of[i] = static_cast<std::uint32_t>(branch);
      ++sizes[static_cast<std::size_t>(branch)];
    }
    for (const std::uint16_t bin : frame.branch_bins) branch_lookup_[bin] = kNoBranch;
    // Prefix sums of the branch sizes give each run's start. Sizes 3, 0, 5 from begin 10 give
    // starts 10, 13, 13, 18.
    frame.branch_starts.assign(branch_count + 1, frame.begin);
    for (std::size_t b = 0; b < branch_count; ++b) {
      frame.branch_starts[b + 1] = frame.branch_starts[b] + sizes[b];
    }
    std::vector<std::size_t> next(branch_count);
    // next holds each branch's write position relative to begin. Rows and their classes move
    // together through the scattered buffers, keeping the class column aligned with the row
    // buffer.
    for (std::size_t b = 0; b < branch_count; ++b) next[b] = frame.branch_starts[b] - frame.begin;
    stable_scatter(
        std::span<const std::uint32_t>(branch_of, n), std::span<std::size_t>(next),
        Scattered<RowIndex>{rows, scattered_rows_},
        Scattered<ClassIndex>{std::span<ClassIndex>(classes_).subspan(frame.begin, n),
                              scattered_classes_});
  }

  std::uint64_t append_leaf() {
    Frame& frame = stack_.back();
    // Moves the counts out and pops the frame. The returned index reaches the parent on the next
    // turn of the loop.
    nodes_.push_back(classifier_node::Leaf{std::move(frame.counts), frame.class_index,
                                           frame.end - frame.begin});
    stack_.pop_back();
    return nodes_.size() - 1;
  }

  std::uint64_t append_split() {
    Frame& frame = stack_.back();
    // Branches were appended as children finished, in branch order, so branch i pairs
    // branch_bins[i] with its child's node.
    nodes_.push_back(classifier_node::MultiwaySplit{
        std::move(frame.branches), std::move(frame.counts), frame.feature_index,
        frame.class_index, frame.end - frame.begin, frame.impurity, frame.gain});
    stack_.pop_back();
    return nodes_.size() - 1;
  }

  const TreeContext& context_;
  std::vector<RowIndex> rows_;            // the row buffer
  std::vector<ClassIndex> classes_;       // class of the row at each buffer position
  std::vector<std::uint32_t> branch_of_;  // branch of the row at each buffer position
  std::vector<RowIndex> scattered_rows_;
  std::vector<ClassIndex> scattered_classes_;
  std::vector<std::uint64_t> all_features_;
  std::vector<std::int32_t> branch_lookup_;  // bin -> branch of the node being distributed
  ClassHistograms histograms_;               // one slot per feature, recounted per node
  std::vector<Frame> stack_;
  std::vector<TreeNode> nodes_;
};

}  // namespace

StandardClassificationTree build_multiway_tree(const TreeContext& context) {
  // Each call uses a fresh builder, so the buffers and node list serve one tree only.
  return MultiwayTreeBuilder(context).build();
}

}  // namespace arborvane::core::classification
