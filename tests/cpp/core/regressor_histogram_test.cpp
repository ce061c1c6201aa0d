/*
 * Tests the regression learner's histogram machinery and checks its trees against a plain
 * reference grower. The histogram tests require pooled, per-feature and subtracted counts to match
 * direct counting and give the same split scores, and require mismatched layouts to be refused.
 * NaiveGrower pushes children before their parent, so the root comes last and expect_same_tree can
 * compare its nodes index by index with the learner's arena. RegressorOracle runs six cases
 * through train_regressor serially, with a pool, and through grow_standard_tree with histogram
 * level bounds 1 and 3. The threads test compares pooled and one-thread growth on larger tables.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <ostream>
#include <string>
#include <vector>

#include "core/tree/learner.hpp"
#include "core/tree/node_growth.hpp"
#include "core/tree/regression_growth.hpp"
#include "core/tree/histogram.hpp"
#include "core/tree/regression_split.hpp"
#include "core/tree/regressor.hpp"
#include "tests/cpp/core/regressor_test_tables.hpp"

namespace arborvane::core {
namespace {

using testing::random_table;

// One view per binned feature, indexed by feature; views[1] later partitions the rows.
std::vector<data::BinnedColumnView> views_of(const data::TableAccess& table) {
  std::vector<data::BinnedColumnView> views;
  for (std::uint64_t f = 0; f < table.binned_feature_count(); ++f) {
    views.push_back(table.binned_column_view(f));
  }
  return views;
}

// Targets follow the order of rows, so entry i belongs to rows[i]; the histogram counting
// functions take targets aligned this way.
std::vector<double> targets_of(const data::TableAccess& table, std::span<const RowIndex> rows) {
  std::vector<double> targets;
  for (const RowIndex row : rows) targets.push_back(table.target_value(row));
  return targets;
}

void expect_close(double actual, double expected, const std::string& what) {
  EXPECT_NEAR(actual, expected, 1e-9 * std::max(1.0, std::abs(expected))) << what;
}

// The larger child's histograms obtained by subtraction count exactly what direct counting
// does, and lead to the same split choice for every feature. The table is large enough for
// counting to use the pool.
TEST(RegressionHistogram, SubtractionMatchesDirectCounting) {
  const data::Table table = random_table(40000, 6, 2, 1, 17);
  const std::vector<data::BinnedColumnView> views = views_of(table);
  const std::vector<FeatureInfo> features = describe_features(table);
  const HistogramLayout layout(features);
  const PackedBins bins = PackedBins::pack(table, features, nullptr);
  // Holds feature indices 0..n-1, so every feature is counted.
  std::vector<std::uint64_t> every(features.size());
  std::iota(every.begin(), every.end(), std::uint64_t{0});
  std::vector<RowIndex> rows = all_rows(table);

  Histograms parent(layout);
  count_histograms(bins, every, rows, targets_of(table, rows), parent, nullptr);
  auto pool = platform::ThreadPool::create(3);
  ASSERT_TRUE(pool.has_value());
  Histograms parallel(layout);
  count_histograms(bins, every, rows, targets_of(table, rows), parallel, pool->get());
  // Exact equality: counting on the pool must produce the same sums as the serial count, not
  // merely close ones.
  EXPECT_EQ(parallel, parent);
  for (std::uint64_t f = 0; f < layout.feature_count(); ++f) {
    std::vector<BinSums> alone(layout.bins(f));
    // Counting one feature alone must equal that feature's slice of the full histograms.
    count_feature(bins, f, rows, targets_of(table, rows), alone);
    EXPECT_TRUE(std::ranges::equal(alone, parent.feature(f))) << "feature " << f;
  }

  // partition_rows reorders rows in place and returns the length of the leading part, which plays
  // the left child here.
  const std::size_t left_count = partition_rows(rows, views[1], 40);
  const std::span<const RowIndex> left = std::span<const RowIndex>(rows).first(left_count);
  const std::span<const RowIndex> right = std::span<const RowIndex>(rows).subspan(left_count);
  // Both children need over 100 rows so that many bins are non-empty on each side.
  ASSERT_GT(left.size(), 100U);
  ASSERT_GT(right.size(), 100U);

  Histograms small(layout);
  count_histograms(bins, every, left, targets_of(table, left), small, nullptr);
  Histograms direct(layout);
  const std::vector<double> right_targets = targets_of(table, right);
  count_histograms(bins, every, right, right_targets, direct, nullptr);
  // Copy the parent first: parent minus the left child's counts must reproduce the right child's
  // direct counts.
  Histograms subtracted = parent;
  subtract_histograms(subtracted, small, nullptr);

  // Scores describe the right child, using its own rows, targets and sums.
  const RegressionNodeScore node{.rows = right,
                                 .targets = right_targets,
                                 .sums = TargetSums::of(right_targets),
                                 .loss = 0.0,
                                 .min_samples_leaf = 5};
  for (std::uint64_t f = 0; f < layout.feature_count(); ++f) {
    SCOPED_TRACE("feature " + std::to_string(f));
    const auto d = direct.feature(f);
    const auto s = subtracted.feature(f);
    for (std::size_t b = 0; b < d.size(); ++b) {
      // Counts are integers and must match exactly; the sums and sums of squares only need to be
      // close.
      ASSERT_EQ(s[b].count, d[b].count) << "bin " << b;
      expect_close(s[b].first, d[b].first, "sum");
      expect_close(s[b].second, d[b].second, "sum of squares");
    }
    EXPECT_EQ(observed_bins(s), observed_bins(d));
    for (const TreeType type : {TreeType::Cart, TreeType::Randomized}) {
      // Both CART and randomized scoring must reach the same threshold from either histogram, so
      // the randomized choice must not depend on rounding in the sums.
      const auto from_direct = score_mean_split(d, features[f].binary, f, type, node);
      const auto from_subtracted = score_mean_split(s, features[f].binary, f, type, node);
      ASSERT_EQ(from_direct.has_value(), from_subtracted.has_value());
      // When no split is valid, both must agree on that and nothing else is compared.
      if (!from_direct) continue;
      EXPECT_EQ(from_subtracted->threshold_bin, from_direct->threshold_bin);
      expect_close(from_subtracted->gain, from_direct->gain, "gain");
    }
  }
}

TEST(RegressionHistogram, MismatchedShapesAreRefused) {
  const data::Table wide = random_table(20, 3, 0, 0, 1);
  const data::Table narrow = random_table(20, 2, 0, 0, 1);
  const std::vector<FeatureInfo> wide_features = describe_features(wide);
  const std::vector<FeatureInfo> narrow_features = describe_features(narrow);
  const HistogramLayout wide_layout(wide_features);
  const HistogramLayout narrow_layout(narrow_features);
  Histograms a(wide_layout);
  const Histograms b(narrow_layout);
  // The three- and two-feature layouts differ, so subtraction must throw InternalError with
  // exactly this message; returning normally fails the test.
  try {
    subtract_histograms(a, b, nullptr);
    FAIL() << "no failure";
  } catch (const InternalError& e) {
    EXPECT_STREQ(e.what(), "histogram shapes must match");
  }
}

// A deliberately plain grower: per-value table reads, sums straight from rows, every threshold
// tried. The learner must build the same tree (same arena order, splits and counts).
struct NaiveNode {
  // left and right are indices into the grower's node vector; value is set only on leaves and gain
  // only on splits.
  bool leaf = true;
  std::uint64_t feature = 0;
  std::uint16_t threshold = 0;
  std::uint64_t left = 0;
  std::uint64_t right = 0;
  std::uint64_t count = 0;
  double value = 0.0;  // leaves
  double gain = 0.0;   // splits
};

class NaiveGrower {
 public:
  NaiveGrower(const data::TableAccess& table, TreeType type, Criterion criterion,
              const DecisionTreeOptions& options)
      : table_(table), type_(type), criterion_(criterion), options_(options) {
    // Targets are indexed by row number, so targets_[r] reads row r.
    for (std::uint64_t r = 0; r < table.n_rows(); ++r) targets_.push_back(table.target_value(r));
  }

  // Nodes come back in the order they were pushed, so the root is the last entry.
  std::vector<NaiveNode> grow() {
    std::vector<RowIndex> rows = all_rows(table_);
    grow(rows, 0);
    return nodes_;
  }

 private:
  struct Choice {
    std::uint64_t feature;
    std::uint16_t threshold;
    double gain;
  };

  // Returns the new node's index. A node becomes a leaf when depth reaches max_depth, rows are
  // fewer than min_samples_split, targets are constant, no feature scores, the best feature is a
  // canary, or the gain is not positive (NaN included). Across features, >= lets a later candidate
  // win a tie.
  std::uint64_t grow(std::span<RowIndex> rows, std::uint64_t depth) {
    const std::uint64_t n = rows.size();
    bool constant = true;
    for (const RowIndex r : rows) constant = constant && targets_[r] == targets_[rows[0]];
    std::optional<Choice> best;
    if (depth < options_.max_depth && n >= options_.min_samples_split && !constant) {
      std::vector<std::uint64_t> candidates(table_.binned_feature_count());
      std::iota(candidates.begin(), candidates.end(), 0);
      if (options_.max_features) {
        // The subset seed comes from depth, the options seed, the node salt and the node's rows.
        // The learner must derive it from the same inputs for the trees to match.
        candidates = sample_feature_subset(
            candidates.size(), *options_.max_features,
            node_seed(depth, options_.seed, seed_salt::kRegressionNode, rows));
      }
      for (const std::uint64_t f : candidates) {
        const std::optional<Choice> choice = score(rows, f);
        if (choice && (!best || choice->gain >= best->gain)) best = choice;
      }
    }
    if (!best || table_.is_canary_binned_feature(best->feature) || !(best->gain > 0.0)) {
      NaiveNode leaf;
      leaf.count = n;
      // A leaf holds the mean of its targets under the mean criterion, otherwise their median.
      leaf.value = criterion_ == Criterion::Mean ? sums(rows).mean() : median(rows, targets_);
      nodes_.push_back(leaf);
      return nodes_.size() - 1;
    }
    // The learner's documented partition: left rows keep their order, right rows get swapped.
    std::size_t left = 0;
    // For example, bins [5, 1, 7, 2] at threshold 3 become [1, 2, 7, 5]. Left rows keep their
    // order, while the right side's 5, 7 ends up reversed.
    for (std::size_t i = 0; i < n; ++i) {
      if (bin(best->feature, rows[i]) <= best->threshold) std::swap(rows[left++], rows[i]);
    }
    NaiveNode split;
    split.leaf = false;
    split.feature = best->feature;
    split.threshold = best->threshold;
    split.count = n;
    split.gain = best->gain;
    // The left subtree is grown and pushed first, then the right, and the parent after both.
    split.left = grow(rows.first(left), depth + 1);
    split.right = grow(rows.subspan(left), depth + 1);
    nodes_.push_back(split);
    return nodes_.size() - 1;
  }

  std::uint16_t bin(std::uint64_t f, RowIndex r) const {
    // Binary features are read as booleans and mapped to bins 0 and 1.
    if (table_.is_binary_binned_feature(f)) return *table_.binned_boolean_value(f, r) ? 1 : 0;
    return table_.binned_value(f, r);
  }

  TargetSums sums(std::span<const RowIndex> rows) const {
    TargetSums s;
    for (const RowIndex r : rows) {
      s.sum += targets_[r];
      s.sum_sq += targets_[r] * targets_[r];
      ++s.count;
    }
    return s;
  }

  // Gain of splitting rows at bin <= t, or nothing when a side is too small.
  std::optional<double> gain_at(std::span<const RowIndex> rows, std::uint64_t f,
                                std::uint16_t t) const {
    // Partitions a copy, so the caller's row order, which later partitions and seeds depend on,
    // stays as it was.
    std::vector<RowIndex> copy(rows.begin(), rows.end());
    std::size_t left = 0;
    for (std::size_t i = 0; i < copy.size(); ++i) {
      if (bin(f, copy[i]) <= t) std::swap(copy[left++], copy[i]);
    }
    const std::span<const RowIndex> l = std::span<const RowIndex>(copy).first(left);
    const std::span<const RowIndex> r = std::span<const RowIndex>(copy).subspan(left);
    // Both sides must hold at least min_samples_leaf rows; with 3 in the oracle, a threshold that
    // leaves two rows on one side is refused.
    if (l.size() < options_.min_samples_leaf || r.size() < options_.min_samples_leaf) {
      return std::nullopt;
    }
    if (criterion_ == Criterion::Mean) {
      // Mean gain is the parent's sum of squared errors minus the sum of both children's.
      return sums(rows).sse() - (sums(l).sse() + sums(r).sse());
    }
    return regression_loss(rows, targets_, Criterion::Median) -
           (regression_loss(l, targets_, Criterion::Median) +
            regression_loss(r, targets_, Criterion::Median));
  }

  std::optional<Choice> score(std::span<const RowIndex> rows, std::uint64_t f) const {
    // The distinct bins present at this node, sorted ascending.
    std::vector<std::uint16_t> present;
    for (const RowIndex r : rows) present.push_back(bin(f, r));
    std::sort(present.begin(), present.end());
    present.erase(std::unique(present.begin(), present.end()), present.end());
    if (table_.is_binary_binned_feature(f)) {
      // Both sides must exist; the threshold is 0 whatever the rows hold.
      const auto gain = gain_at(rows, f, 0);
      if (!gain) return std::nullopt;
      return Choice{f, 0, *gain};
    }
    if (type_ == TreeType::Randomized) {
      const auto t = choose_random_threshold(present, f, rows, seed_salt::kRegressionThreshold);
      if (!t) return std::nullopt;
      const auto gain = gain_at(rows, f, *t);
      if (!gain) return std::nullopt;
      return Choice{f, *t, *gain};
    }
    std::optional<Choice> best;
    // Every present bin is tried. The largest puts all rows on the left, so gain_at refuses it
    // whenever min_samples_leaf is above zero.
    for (const std::uint16_t t : present) {
      const auto gain = gain_at(rows, f, t);
      if (!gain) continue;
      // Ties within one feature: the mean criterion keeps the lowest threshold, while the median
      // criterion keeps the last, highest one.
      const bool better = criterion_ == Criterion::Mean ? (!best || *gain > best->gain)
                                                        : (!best || *gain >= best->gain);
      if (better) best = Choice{f, t, *gain};
    }
    return best;
  }

  const data::TableAccess& table_;
  TreeType type_;
  Criterion criterion_;
  DecisionTreeOptions options_;
  std::vector<double> targets_;
  std::vector<NaiveNode> nodes_;
};

// The learner's arena must have the same length and order, with its root at the last index.
void expect_same_tree(const StandardRegressionTree& tree, const std::vector<NaiveNode>& naive) {
  ASSERT_EQ(tree.nodes.size(), naive.size());
  EXPECT_EQ(tree.root, naive.size() - 1);
  for (std::size_t i = 0; i < naive.size(); ++i) {
    SCOPED_TRACE("node " + std::to_string(i));
    if (naive[i].leaf) {
      const auto* leaf = std::get_if<regression_node::Leaf>(&tree.nodes[i]);
      ASSERT_NE(leaf, nullptr);
      EXPECT_EQ(leaf->sample_count, naive[i].count);
      expect_close(leaf->value, naive[i].value, "value");
      continue;
    }
    const auto* split = std::get_if<regression_node::BinarySplit>(&tree.nodes[i]);
    ASSERT_NE(split, nullptr);
    EXPECT_EQ(split->feature_index, naive[i].feature);
    EXPECT_EQ(split->threshold_bin, naive[i].threshold);
    EXPECT_EQ(split->left_child, naive[i].left);
    EXPECT_EQ(split->right_child, naive[i].right);
    EXPECT_EQ(split->sample_count, naive[i].count);
    expect_close(split->gain, naive[i].gain, "gain");
  }
}

struct OracleCase {
  TreeType type;
  Criterion criterion;
  std::size_t rows;
  std::optional<std::uint64_t> max_features;

  // gtest uses this to print a case's parameters in failure messages.
  friend void PrintTo(const OracleCase& c, std::ostream* os) {
    *os << tree_type_name(c.type) << " " << criterion_name(c.criterion) << ", " << c.rows
        << " rows, max_features " << (c.max_features ? std::to_string(*c.max_features) : "all");
  }
};

class RegressorOracle : public ::testing::TestWithParam<OracleCase> {};

// The learner three ways (one thread, a pool, and counting every node's histograms directly
// instead of subtracting) against the plain grower.
TEST_P(RegressorOracle, MatchesThePlainGrower) {
  const OracleCase& c = GetParam();
  const data::Table table = random_table(c.rows, 5, 2, 1, 29);
  DecisionTreeOptions options;
  options.max_depth = 7;
  options.min_samples_leaf = 3;
  options.max_features = c.max_features;
  options.seed = 5;
  // More than 15 nodes, so the comparison covers a tree of real depth.
  const std::vector<NaiveNode> naive = NaiveGrower(table, c.type, c.criterion, options).grow();
  ASSERT_GT(naive.size(), 15U);

  auto model = train_regressor(table, c.type, c.criterion, nullptr, options);
  ASSERT_TRUE(model.has_value());
  expect_same_tree(std::get<StandardRegressionTree>(model->structure), naive);

  auto pool = platform::ThreadPool::create(2);
  ASSERT_TRUE(pool.has_value());
  auto pooled = train_regressor(table, c.type, c.criterion, pool->get(), options);
  ASSERT_TRUE(pooled.has_value());
  // Growing on the pool must give exactly the same structure as growing on one thread.
  EXPECT_EQ(pooled->structure, model->structure);

  // A low bound on histogram levels makes more nodes count their histograms directly instead of
  // subtracting; the tree must not change.
  for (const std::size_t levels : {1U, 3U}) {
    const auto problem =
        regression_growth::Problem::resolve(table, c.type, c.criterion, nullptr, options);
    // The buffer starts with every row's target in row order.
    regression_growth::RowBuffer buffer(targets_of(table, all_rows(table)));
    SCOPED_TRACE("histogram levels " + std::to_string(levels));
    expect_same_tree(regression_growth::grow_standard_tree(problem, buffer, levels), naive);
  }
}

// Enough rows that nodes below the top of the tree grow as tasks on the pool, and that an
// oblivious level counts and splits its leaves side by side; with a tight histogram bound some
// subtrees find no room and grow on the calling thread instead. Every way gives the tree grown
// on one thread.
TEST(RegressorTreeThreads, SubtreesAndLevelsGiveTheTreeGrownOnOneThread) {
  // Median scoring sorts a node's rows per candidate, so it gets fewer rows and levels (and
  // no oblivious case, whose levels split side by side only from many more rows).
  const data::Table large = random_table(40000, 5, 2, 0, 41);
  // Same generator and seed as the large table, with a fifth of the rows for median scoring.
  const data::Table small = random_table(8000, 5, 2, 0, 41);
  auto pool = platform::ThreadPool::create(2);
  ASSERT_TRUE(pool.has_value());
  for (const Criterion criterion : {Criterion::Mean, Criterion::Median}) {
    const bool mean = criterion == Criterion::Mean;
    const data::Table& table = mean ? large : small;
    for (const TreeType type : {TreeType::Cart, TreeType::Randomized, TreeType::Oblivious}) {
      if (!mean && type == TreeType::Oblivious) continue;
      SCOPED_TRACE(std::string(tree_type_name(type)) + " " +
                   std::string(criterion_name(criterion)));
      DecisionTreeOptions options;
      // Mean trees may grow to depth 12, median trees only to depth 6.
      options.max_depth = mean ? 12 : 6;
      options.min_samples_leaf = 4;
      options.max_features = 5;
      options.seed = 13;
      if (type == TreeType::Oblivious) {
        const auto grown = [&](platform::ThreadPool* on) {
          const auto problem =
              regression_growth::Problem::resolve(table, type, criterion, on, options);
          regression_growth::RowBuffer buffer(targets_of(table, all_rows(table)));
          return regression_growth::grow_oblivious_tree(problem, buffer);
        };
        const ObliviousRegressionTree alone = grown(nullptr);
        // At least 8 levels, so many levels are split with the pool.
        ASSERT_GE(alone.levels.size(), 8U);
        EXPECT_EQ(grown(pool->get()), alone);
        continue;
      }
      // Median regression keeps no histograms.
      const std::vector<std::size_t> bounds =
          mean ? std::vector<std::size_t>{kEveryHistogramLevel, std::size_t{20}, std::size_t{5}}
               : std::vector<std::size_t>{kEveryHistogramLevel};
      // Bounds 20 and 5 leave deep nodes without kept histograms, which exercises the fallback to
      // direct counting.
      for (const std::size_t levels : bounds) {
        SCOPED_TRACE("histogram levels " + std::to_string(levels));
        const auto grown = [&](platform::ThreadPool* on) {
          const auto problem =
              regression_growth::Problem::resolve(table, type, criterion, on, options);
          regression_growth::RowBuffer buffer(targets_of(table, all_rows(table)));
          return regression_growth::grow_standard_tree(problem, buffer, levels);
        };
        const StandardRegressionTree alone = grown(nullptr);
        // Over 60 nodes, so many subtrees are grown as pool tasks.
        ASSERT_GT(alone.nodes.size(), 60U);
        EXPECT_EQ(grown(pool->get()), alone);
      }
    }
  }
}

// Six cases: both mean tree types with and without feature sampling, and two median cases on 400
// rows, since median scoring is slower.
INSTANTIATE_TEST_SUITE_P(
    RegressorCases, RegressorOracle,
    ::testing::Values(OracleCase{TreeType::Cart, Criterion::Mean, 3000, std::nullopt},
                      OracleCase{TreeType::Cart, Criterion::Mean, 3000, 4},
                      OracleCase{TreeType::Randomized, Criterion::Mean, 3000, std::nullopt},
                      OracleCase{TreeType::Randomized, Criterion::Mean, 3000, 4},
                      OracleCase{TreeType::Cart, Criterion::Median, 400, 5},
                      OracleCase{TreeType::Randomized, Criterion::Median, 400, std::nullopt}),
    [](const auto& info) {
      // Joins the type, the criterion and "_sampled" or "_all", which gives each of the six cases
      // a distinct name.
      return std::string(tree_type_name(info.param.type)) + "_" +
             std::string(criterion_name(info.param.criterion)) +
             (info.param.max_features ? "_sampled" : "_all");
    });

}  // namespace
}  // namespace arborvane::core
