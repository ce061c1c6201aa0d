/*
 * Checks the binary classification learner against NaiveClassifier, a recursive grower that
 * recomputes everything from rows. The cases are random tables for Cart and Randomized trees, both
 * criteria, two to four classes, feature sampling and mapped rows. NaiveClassifier maps targets to
 * class indices in its constructor. Its grow() recurses depth first and pushes both children
 * before their parent, so the arena ends up in post-order. The learner on one thread, the learner
 * on a two-thread pool, and build_binary_tree with 1- and 3-level histogram stacks must all match
 * it exactly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <optional>
#include <ostream>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "core/tree/classifier.hpp"
#include "core/tree/classifier_binary.hpp"
#include "core/tree/learner.hpp"
#include "core/tree/sampling.hpp"
#include "platform/parallel.hpp"
#include "platform/total_order.hpp"
#include "tests/cpp/core/second_order_test_support.hpp"

namespace arborvane::core {
namespace {

using platform::total_order_less;
using testing::BinTable;

// A deliberately plain binary classification grower: per-value table reads, class counts
// straight from rows, every threshold tried, impurities recomputed for every candidate. The
// learner must build the same tree, bit for bit: same arena order, splits, counts, impurities
// and gains.
class NaiveClassifier {
 public:
  // A class index is the position of the row's target among the distinct targets sorted in total
  // order. same_bits keeps −0.0 and 0.0 as separate classes.
  NaiveClassifier(const data::TableAccess& table, TreeType type, Criterion criterion,
                  const DecisionTreeOptions& options)
      : table_(table), type_(type), criterion_(criterion), options_(options) {
    std::vector<double> labels;
    for (std::uint64_t r = 0; r < table.n_rows(); ++r) labels.push_back(table.target_value(r));
    std::sort(labels.begin(), labels.end(), total_order_less);
    labels.erase(std::unique(labels.begin(), labels.end(), platform::same_bits), labels.end());
    class_count_ = labels.size();
    for (std::uint64_t r = 0; r < table.n_rows(); ++r) {
      const auto at = std::find_if(labels.begin(), labels.end(), [&](double label) {
        return platform::same_bits(label, table.target_value(r));
      });
      classes_.push_back(static_cast<std::uint64_t>(at - labels.begin()));
    }
  }

  StandardClassificationTree grow() {
    std::vector<RowIndex> rows = all_rows(table_);
    tree_.root = grow(rows, 0);
    return tree_;
  }

 private:
  struct Choice {
    std::uint64_t feature;
    std::uint16_t threshold;
    double gain;
  };

  // Returns the arena index of the node built for rows. It reorders rows in place so that each
  // child receives a contiguous subspan.
  std::uint64_t grow(std::span<RowIndex> rows, std::uint64_t depth) {
    const std::uint64_t n = rows.size();
    const std::vector<std::uint64_t> counts = counts_of(rows);
    bool pure = true;
    for (const RowIndex r : rows) pure = pure && classes_[r] == classes_[rows[0]];
    std::optional<Choice> best;
    // A split is tried only for a non-empty, impure node with at least min_samples_split rows and
    // depth below max_depth. Otherwise best stays empty and the node becomes a leaf.
    if (n > 0 && depth < options_.max_depth && n >= options_.min_samples_split && !pure) {
      std::vector<std::uint64_t> candidates(table_.binned_feature_count());
      std::iota(candidates.begin(), candidates.end(), 0);
      if (options_.max_features) {
        // The subset seed depends on depth, the training seed, a salt and the node's rows. The
        // learner must therefore draw the same subset for the same node.
        candidates = sample_feature_subset(
            candidates.size(), *options_.max_features,
            node_seed(depth, options_.seed, seed_salt::kClassificationNode, rows));
      }
      for (const std::uint64_t f : candidates) {
        const std::optional<Choice> choice = score(rows, f);
        // The largest gain in total order; a later candidate wins a tie.
        if (choice && (!best || !total_order_less(choice->gain, best->gain))) best = choice;
      }
    }
    // !(gain > 0) also rejects NaN. A winning canary stops the node; the grower does not fall back
    // to the next-best feature.
    if (!best || table_.is_canary_binned_feature(best->feature) || !(best->gain > 0.0)) {
      // max_element returns the first maximum, so a tie goes to the lowest class index.
      const auto majority = std::max_element(counts.begin(), counts.end());
      tree_.nodes.push_back(classifier_node::Leaf{
          counts, static_cast<std::uint64_t>(majority - counts.begin()), n});
      return tree_.nodes.size() - 1;
    }
    // Left rows keep their order, right rows get swapped, as the learner documents.
    std::size_t left = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (bin(best->feature, rows[i]) <= best->threshold) std::swap(rows[left++], rows[i]);
    }
    // The left subtree grows first, then the right, then the parent is pushed. For example, a root
    // with two leaf children is stored as [left, right, root] with root index 2.
    const std::uint64_t left_child = grow(rows.first(left), depth + 1);
    const std::uint64_t right_child = grow(rows.subspan(left), depth + 1);
    tree_.nodes.push_back(classifier_node::BinarySplit{
        counts, best->feature, best->threshold, left_child, right_child, n,
        classification_impurity(counts, criterion_), best->gain});
    return tree_.nodes.size() - 1;
  }

  // A binary feature is read through its boolean value, a numeric feature through its stored bin.
  std::uint16_t bin(std::uint64_t f, RowIndex r) const {
    if (table_.is_binary_binned_feature(f)) return *table_.binned_boolean_value(f, r) ? 1 : 0;
    return table_.binned_value(f, r);
  }

  std::vector<std::uint64_t> counts_of(std::span<const RowIndex> rows) const {
    std::vector<std::uint64_t> counts(class_count_, 0);
    for (const RowIndex r : rows) ++counts[classes_[r]];
    return counts;
  }

  // Gain of splitting rows at bin <= t, or nothing when a side is too small.
  std::optional<double> gain_at(std::span<const RowIndex> rows, std::uint64_t f,
                                std::uint16_t t) const {
    std::vector<RowIndex> l;
    std::vector<RowIndex> r;
    // Rows at or below t go left. At the highest present bin the right side is empty, and a
    // min_samples_leaf of 1 or more rejects that threshold.
    for (const RowIndex row : rows) (bin(f, row) <= t ? l : r).push_back(row);
    if (l.size() < options_.min_samples_leaf || r.size() < options_.min_samples_leaf) {
      return std::nullopt;
    }
    // The gain is the node impurity minus the size-weighted child impurities. For example, Gini
    // counts [2,2] split into [2,0] and [0,2] give 0.5 − 0 = 0.5.
    const double n = static_cast<double>(rows.size());
    return classification_impurity(counts_of(rows), criterion_) -
           (static_cast<double>(l.size()) / n * classification_impurity(counts_of(l), criterion_) +
            static_cast<double>(r.size()) / n * classification_impurity(counts_of(r), criterion_));
  }

  std::optional<Choice> score(std::span<const RowIndex> rows, std::uint64_t f) const {
    if (table_.is_binary_binned_feature(f)) {
      const auto gain = gain_at(rows, f, 0);
      if (!gain) return std::nullopt;
      return Choice{f, 0, *gain};
    }
    // Only bins present in this node are candidate thresholds, deduplicated and in ascending
    // order.
    std::vector<std::uint16_t> present;
    for (const RowIndex r : rows) present.push_back(bin(f, r));
    std::sort(present.begin(), present.end());
    present.erase(std::unique(present.begin(), present.end()), present.end());
    if (type_ == TreeType::Randomized) {
      // Randomized trees score one drawn threshold only. A failed draw or a side that is too small
      // drops the feature.
      const auto t =
          choose_random_threshold(present, f, rows, seed_salt::kClassificationThreshold);
      if (!t) return std::nullopt;
      const auto gain = gain_at(rows, f, *t);
      if (!gain) return std::nullopt;
      return Choice{f, *t, *gain};
    }
    // A node with a single present bin cannot be split on this feature.
    if (present.size() < 2) return std::nullopt;
    std::optional<Choice> best;
    for (const std::uint16_t t : present) {
      const auto gain = gain_at(rows, f, t);
      // Strictly greater: the lowest bin wins a tie.
      if (gain && (!best || total_order_less(best->gain, *gain))) best = Choice{f, t, *gain};
    }
    return best;
  }

  const data::TableAccess& table_;
  TreeType type_;
  Criterion criterion_;
  DecisionTreeOptions options_;
  std::size_t class_count_ = 0;
  std::vector<std::uint64_t> classes_;
  StandardClassificationTree tree_;
};

struct OracleCase {
  TreeType type;
  Criterion criterion;
  std::size_t rows;
  std::size_t classes;
  std::optional<std::uint64_t> max_features;
  bool mapped;  // rows read through a row mapping, as a sampling view's are

  friend void PrintTo(const OracleCase& c, std::ostream* os) {
    *os << tree_type_name(c.type) << " " << criterion_name(c.criterion) << ", " << c.rows
        << " rows, " << c.classes << " classes, max_features "
        << (c.max_features ? std::to_string(*c.max_features) : "all")
        << (c.mapped ? ", mapped rows" : "");
  }
};

// Bins of six numeric and two binary columns and one canary; the classes follow the first
// numeric and the first binary column, with a share of the rows relabelled at random so that
// the tree has to work for its splits.
BinTable oracle_table(const OracleCase& c) {
  BinTable table = testing::random_column_table(c.rows, 6, 2, 1, 16, 41);
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::size_t> any_class(0, c.classes - 1);
  std::bernoulli_distribution relabel(0.25);
  std::vector<double> targets(c.rows);
  for (std::size_t r = 0; r < c.rows; ++r) {
    // Column 6 is the first binary column after the six numeric ones. For example, numeric bin 13
    // with a true binary value gives 13/6 + 1 = 3, and the label is 3 % classes.
    const std::size_t signal = table.binned_value(0, r) / 6 + table.binned_value(6, r);
    const std::size_t label = relabel(rng) ? any_class(rng) : signal % c.classes;
    // Labels map to −1, −0.5, 0, 0.5, so class labels differ from class indices and the vocabulary
    // mapping is exercised.
    targets[r] = 0.5 * static_cast<double>(label) - 1.0;
  }
  table.set_targets(std::move(targets));
  if (c.mapped) {
    std::vector<std::uint64_t> mapping(c.rows);
    // 7 shares no factor with 600 or 2000, so (7r + 3) mod rows is a permutation. For example, row
    // 0 reads row 3 and row 1 reads row 10.
    for (std::size_t r = 0; r < c.rows; ++r) mapping[r] = (r * 7 + 3) % c.rows;
    table.map_rows(std::move(mapping));
  }
  return table;
}

class ClassifierOracle : public ::testing::TestWithParam<OracleCase> {};

// The learner on one thread, on a pool, and counting every node's histograms below a
// histogram stack of 1 or 3 levels instead of subtracting, against the plain grower.
TEST_P(ClassifierOracle, MatchesThePlainGrower) {
  const OracleCase& c = GetParam();
  const BinTable table = oracle_table(c);
  DecisionTreeOptions options;
  options.max_depth = 7;
  options.min_samples_leaf = 3;
  options.max_features = c.max_features;
  options.seed = 5;
  const StandardClassificationTree naive =
      NaiveClassifier(table, c.type, c.criterion, options).grow();
  // More than 15 nodes ensures the comparison covers many splits rather than a lone leaf.
  ASSERT_GT(naive.nodes.size(), 15U);

  auto model = train_classifier(table, c.type, c.criterion, nullptr, options);
  ASSERT_TRUE(model.has_value());
  const auto& grown = std::get<StandardClassificationTree>(model->structure);
  // Node-by-node equality covers arena order, features, thresholds, children, counts, and exact
  // impurity and gain.
  ASSERT_EQ(grown.nodes.size(), naive.nodes.size());
  EXPECT_EQ(grown.root, naive.root);
  for (std::size_t i = 0; i < naive.nodes.size(); ++i) {
    EXPECT_EQ(grown.nodes[i], naive.nodes[i]) << "node " << i;
  }

  auto pool = platform::ThreadPool::create(2);
  ASSERT_TRUE(pool.has_value());
  auto pooled = train_classifier(table, c.type, c.criterion, pool->get(), options);
  ASSERT_TRUE(pooled.has_value());
  EXPECT_EQ(pooled->structure, model->structure);

  std::vector<double> targets(table.n_rows());
  for (std::uint64_t r = 0; r < table.n_rows(); ++r) targets[r] = table.target_value(r);
  classification::ClassVocabulary vocabulary = classification::build_class_vocabulary(targets);
  const std::size_t class_count = vocabulary.labels.size();
  // The context receives the class indices from build_class_vocabulary over the table's own
  // targets, so its classes line up with the naive grower's.
  const auto context =
      classification::TreeContext::create(table, std::move(vocabulary.classes), class_count,
                                          c.type, c.criterion, options, nullptr);
  for (const std::size_t levels : {1U, 3U}) {
    SCOPED_TRACE("histogram levels " + std::to_string(levels));
    // Both stack depths must give the same tree as subtraction, so counting histograms directly
    // cannot change any result.
    EXPECT_EQ(classification::build_binary_tree(context, levels), naive);
  }
}

// The five cases cover both tree types and both criteria, two to four classes, sampled features in
// two cases, and mapped rows in two cases.
INSTANTIATE_TEST_SUITE_P(
    ClassifierCases, ClassifierOracle,
    ::testing::Values(OracleCase{TreeType::Cart, Criterion::Gini, 600, 2, std::nullopt, false},
                      OracleCase{TreeType::Cart, Criterion::Entropy, 600, 3, std::nullopt, true},
                      OracleCase{TreeType::Cart, Criterion::Gini, 2000, 4, 3, false},
                      OracleCase{TreeType::Randomized, Criterion::Gini, 600, 3, std::nullopt,
                                 false},
                      OracleCase{TreeType::Randomized, Criterion::Entropy, 2000, 2, 4, true}));

}  // namespace
}  // namespace arborvane::core
