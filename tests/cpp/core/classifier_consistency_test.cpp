/*
 * Checks each optimized classification path against a plainer one built from the same seeded data.
 * random_table draws tables from a ChaCha12 generator, and MappedRows presents a row-resampled
 * view with repeats whose binned column views carry the row mapping. The histogram test checks
 * counting and subtraction against counts taken one value at a time. Tree tests check that every
 * pool size grows an equal tree and that a forest sample grows the tree of its own view.
 * Whole-table prediction must equal row-by-row prediction bit for bit on training, foreign and
 * mapped tables.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <initializer_list>
#include <memory>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/tree/classifier.hpp"
#include "core/tree/classifier_binary.hpp"
#include "core/tree/classifier_context.hpp"
#include "core/tree/classifier_oblivious.hpp"
#include "core/tree/histogram.hpp"
#include "core/tree/learner.hpp"
#include "core/tree/multiway.hpp"
#include "core/tree/second_order_bins.hpp"
#include "platform/rng.hpp"
#include "tests/cpp/core/classifier_test_support.hpp"

// Optimized paths against plain ones: subtracted against counted histograms, pools against
// the calling thread, whole-table prediction against row-by-row prediction.
namespace arborvane::core {
namespace {

using namespace testing;  // NOLINT: the test helpers

struct Shape {
  // With true, rows have five binary features; otherwise five numeric ones followed by one binary.
  bool all_binary = false;  // five binary features instead of five numeric and one binary
  std::uint64_t canaries = 1;
  bool two_classes = false;
};

// Rows whose class follows a few features, with some noise: five numeric features of
// different widths, then a binary one (or five binary features), and canary copies.
data::Table random_table(std::uint64_t seed, std::size_t n_rows, Shape shape = {}) {
  // Seeded, so the same seed and shape always yield the same table.
  platform::ChaCha12Rng rng(seed);
  Rows rows;
  std::vector<double> targets;
  const auto draw = [&](std::uint64_t below) {
    return static_cast<double>(rng.uniform_below(below));
  };
  for (std::size_t i = 0; i < n_rows; ++i) {
    std::vector<double> row;
    if (shape.all_binary) {
      for (int f = 0; f < 5; ++f) row.push_back(draw(2));
    } else {
      // Feature widths are 40, 7, 12, 3 (scaled to 0, 0.5 and 1), 20 and 2 distinct values.
      row = {draw(40), draw(7), draw(12), draw(3) * 0.5, draw(20), draw(2)};
    }
    const double signal = row[0] + 5.0 * row[1] + 10.0 * row.back();
    // Example: row[0]=10, row[1]=2 and a last feature of 1 give a signal of 30; noise 0..3 makes
    // 30..33, and /20 floors to class 1. Numeric classes span 0..4 ((39+30+10+3)/20), and binary
    // ones span 0..3 ((1+5+10+3)/5).
    const double target = std::floor((signal + draw(4)) / (shape.all_binary ? 5.0 : 20.0));
    // Two-class tables keep only each class's parity, so labels are 0 and 1.
    targets.push_back(shape.two_classes ? std::fmod(target, 2.0) : target);
    rows.push_back(std::move(row));
  }
  return make_table(std::move(rows), std::move(targets), shape.canaries);
}

// A row-sampling view: view row r is row `rows[r]` of the table (repeats allowed), and its
// resolved columns carry that mapping.
class MappedRows final : public data::TableAccess {
 public:
  // Holds a reference to `table`, which must outlive the view; rows_ may repeat or skip table
  // rows.
  MappedRows(const data::Table& table, std::vector<std::uint64_t> rows)
      : table_(table), rows_(std::move(rows)) {}

  std::uint64_t n_rows() const override { return rows_.size(); }
  std::uint64_t n_features() const override { return table_.n_features(); }
  std::uint64_t canaries() const override { return table_.canaries(); }
  std::uint64_t numeric_bin_cap() const override { return table_.numeric_bin_cap(); }
  std::uint64_t binned_feature_count() const override { return table_.binned_feature_count(); }
  double feature_value(std::uint64_t feature, std::uint64_t row) const override {
    // at() throws if a view row lies beyond the mapping, rather than reading past it.
    return table_.feature_value(feature, rows_.at(row));
  }
  bool is_binary_feature(std::uint64_t feature) const override {
    return table_.is_binary_feature(feature);
  }
  std::uint16_t binned_value(std::uint64_t feature, std::uint64_t row) const override {
    return table_.binned_value(feature, rows_.at(row));
  }
  std::optional<bool> binned_boolean_value(std::uint64_t feature,
                                           std::uint64_t row) const override {
    return table_.binned_boolean_value(feature, rows_.at(row));
  }
  data::BinnedColumnKind binned_column_kind(std::uint64_t feature) const override {
    return table_.binned_column_kind(feature);
  }
  bool is_binary_binned_feature(std::uint64_t feature) const override {
    return table_.is_binary_binned_feature(feature);
  }
  double target_value(std::uint64_t row) const override {
    return table_.target_value(rows_.at(row));
  }
  data::BinnedColumnView binned_column_view(std::uint64_t feature) const override {
    data::BinnedColumnView view = table_.binned_column_view(feature);
    // The view now reads through rows_'s buffer, so it is only valid while this MappedRows lives
    // and rows_ is unchanged.
    view.rows = rows_.data();
    view.n_rows = rows_.size();
    return view;
  }
  data::NumericBins numeric_bins() const override { return table_.numeric_bins(); }

 private:
  const data::Table& table_;
  std::vector<std::uint64_t> rows_;
};

// Every other row of the table, each twice.
std::vector<std::uint64_t> doubled_half(std::uint64_t n_rows) {
  std::vector<std::uint64_t> rows;
  // Example: n_rows=5 gives {0,0,2,2,4,4}, so every kept row is counted twice.
  for (std::uint64_t row = 0; row < n_rows; row += 2) rows.insert(rows.end(), {row, row});
  return rows;
}

// Compares `histograms` with counts taken one value at a time through the table's own
// operations.
void expect_counts_of(const ClassHistograms& histograms, const data::TableAccess& table,
                      std::span<const RowIndex> rows, std::span<const ClassIndex> class_of_row) {
  const std::size_t classes = histograms.width();
  ASSERT_EQ(histograms.layout().feature_count(), table.binned_feature_count());
  for (std::size_t f = 0; f < histograms.layout().feature_count(); ++f) {
    const std::span<const ClassCount> actual = histograms.feature(f);
    std::vector<ClassCount> counts(actual.size(), 0);
    for (const RowIndex row : rows) {
      // Histograms are flat with one slot per (bin, class): bin 3 of class 1 with 4 classes lands
      // at index 13. class_of_row is indexed by view row.
      ++counts[table.binned_value(f, row) * classes + class_of_row[row]];
    }
    EXPECT_TRUE(std::equal(actual.begin(), actual.end(), counts.begin(), counts.end()))
        << "feature " << f;
  }
}

TEST(ClassificationHistogram, CountingAndSubtractionMatchCountingValueByValue) {
  const data::Table dense = random_table(17, 301);
  const data::Table two_classes = random_table(19, 299, {.two_classes = true});
  const data::Table sparse = random_table(18, 257, {.all_binary = true});
  // The mapped views exercise histograms built through a row mapping that contains repeats.
  const MappedRows mapped(dense, doubled_half(dense.n_rows()));
  const MappedRows mapped_two(two_classes, doubled_half(two_classes.n_rows()));
  for (const data::TableAccess* table :
       std::initializer_list<const data::TableAccess*>{&dense, &two_classes, &sparse, &mapped,
                                                       &mapped_two}) {
    std::vector<double> targets;
    for (std::uint64_t row = 0; row < table->n_rows(); ++row) {
      targets.push_back(table->target_value(row));
    }
    const auto vocabulary = classification::build_class_vocabulary(targets);
    const std::size_t classes = vocabulary.labels.size();
    // The context takes no pool; each counting call below chooses its own.
    const auto context = classification::TreeContext::create(
        *table, vocabulary.classes, classes, TreeType::Cart, Criterion::Gini, {}, nullptr);
    const auto pool = make_pool(3);
    std::vector<std::uint64_t> features(context.feature_count());
    std::iota(features.begin(), features.end(), std::uint64_t{0});

    const auto count_into = [&](std::span<const RowIndex> part, ClassHistograms& out,
                                platform::ThreadPool* used) {
      std::vector<ClassIndex> part_classes;
      // Classes are gathered in `part` order, so they stay parallel to the rows passed with them.
      for (const RowIndex row : part) part_classes.push_back(vocabulary.classes[row]);
      count_histograms(context.bins, features, part, part_classes, out, used);
    };
    const auto count = [&](std::span<const RowIndex> part, platform::ThreadPool* used) {
      ClassHistograms out = context.new_histograms();
      count_into(part, out, used);
      return out;
    };
    const std::vector<RowIndex> rows = all_rows(*table);
    const ClassHistograms parent = count(rows, nullptr);
    expect_counts_of(parent, *table, rows, vocabulary.classes);
    // A pooled count must equal the single-threaded one exactly.
    ASSERT_EQ(count(rows, pool.get()), parent);

    // Split on the first feature, as a node would.
    std::vector<RowIndex> left;
    std::vector<RowIndex> right;
    // Rows in bin 0 of feature 0 go left and all others right, so the two sides partition the
    // parent.
    for (const RowIndex row : rows) (table->binned_value(0, row) == 0 ? left : right).push_back(row);
    ASSERT_FALSE(left.empty());
    ASSERT_FALSE(right.empty());
    const ClassHistograms counted_left = count(left, nullptr);
    const ClassHistograms counted_right = count(right, nullptr);
    expect_counts_of(counted_right, *table, right, vocabulary.classes);

    ClassHistograms minus_left = parent;
    // Parent minus one child must give the other child's counted histogram, both with and without
    // the pool.
    subtract_histograms(minus_left, counted_left, pool.get());
    EXPECT_EQ(minus_left, counted_right);
    ClassHistograms minus_right = parent;
    subtract_histograms(minus_right, counted_right, nullptr);
    EXPECT_EQ(minus_right, counted_left);

    // Sets are reused from node to node: a few rows counted over a full node's counts (and the
    // full node again over those) must leave no trace of the previous node.
    const std::span<const RowIndex> few =
        std::span<const RowIndex>(right).first(std::min<std::size_t>(right.size(), 9));
    // Starting from the parent's counts checks that counting overwrites old contents rather than
    // adding to them.
    ClassHistograms reused = parent;
    count_into(few, reused, nullptr);
    expect_counts_of(reused, *table, few, vocabulary.classes);
    count_into(rows, reused, pool.get());
    // Counting all rows again over the few-row counts must restore the parent exactly.
    EXPECT_EQ(reused, parent);
  }
}

const std::vector<TreeType> kTreeTypes = {TreeType::Id3, TreeType::C45, TreeType::Cart,
                                          TreeType::Randomized, TreeType::Oblivious};

std::size_t size_of(const TreeStructure& structure) {
  // Size is the node count for standard trees and the level count for oblivious ones.
  if (const auto* tree = std::get_if<StandardClassificationTree>(&structure)) {
    return tree->nodes.size();
  }
  return std::get<ObliviousClassificationTree>(structure).levels.size();
}

TEST(ClassifierThreads, PoolsOfAnySizeGrowTheSameTree) {
  // No canaries here, so every tree type grows several levels deep.
  const data::Table table = random_table(99, 400, {.canaries = 0});
  const auto vocabulary = classification::build_class_vocabulary(table.targets());
  const auto two = make_pool(2);
  const auto four = make_pool(4);
  DecisionTreeOptions options = tree_options(6);
  options.max_features = 6;
  options.seed = 7;
  for (const TreeType type : kTreeTypes) {
    for (const Criterion criterion : {Criterion::Gini, Criterion::Entropy}) {
      std::vector<TreeStructure> trees;
      // The first tree is grown on the calling thread, then on pools of two and four workers.
      for (platform::ThreadPool* pool : {static_cast<platform::ThreadPool*>(nullptr), two.get(),
                                         four.get()}) {
        auto context = classification::TreeContext::create(
            table, vocabulary.classes, vocabulary.labels.size(), type, criterion, options, pool);
        context.min_parallel_work = 0;  // every job goes to the pool, however small
        switch (type) {
          case TreeType::Cart:
          case TreeType::Randomized:
            trees.emplace_back(classification::build_binary_tree(context));
            break;
          case TreeType::Id3:
          case TreeType::C45:
            trees.emplace_back(classification::build_multiway_tree(context));
            break;
          case TreeType::Oblivious:
            trees.emplace_back(classification::build_oblivious_tree(context));
            break;
        }
      }
      const std::string name =
          std::string(tree_type_name(type)) + " / " + std::string(criterion_name(criterion));
      // More than two nodes or levels ensures there is a real tree to compare, not a trivial one.
      EXPECT_GT(size_of(trees[0]), 2U) << name;
      EXPECT_EQ(trees[1], trees[0]) << name;
      EXPECT_EQ(trees[2], trees[0]) << name;
    }
  }

  // The whole entry point, with its own choice of what to run on the pool.
  const data::Table larger = random_table(5, 3000);
  for (const TreeType type : kTreeTypes) {
    // The entry point with and without a pool must produce equal results for each tree type.
    const auto alone = train(larger, type, Criterion::Entropy, options);
    EXPECT_EQ(train(larger, type, Criterion::Entropy, options, two.get()), alone)
        << tree_type_name(type);
  }
}

void expect_table_prediction_matches_rows(const DecisionTreeClassifier& model,
                                          const data::TableAccess& table,
                                          const std::string& name) {
  const std::vector<double> labels = model.predict_table(table);
  const std::vector<double> probabilities = model.predict_proba_table(table);
  const std::size_t width = model.class_labels.size();
  ASSERT_EQ(labels.size(), table.n_rows()) << name;
  ASSERT_EQ(probabilities.size(), table.n_rows() * width) << name;
  for (std::uint64_t row = 0; row < table.n_rows(); ++row) {
    // Bit patterns are compared, so 0.0 and -0.0 differ and a NaN label would still match itself.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(labels[row]),
              std::bit_cast<std::uint64_t>(model.predict_row(table, row)))
        << name << ", row " << row;
    const std::vector<double> expected = model.predict_proba_row(table, row);
    // A row's probabilities are `width` consecutive values starting at row*width.
    const std::span<const double> actual =
        std::span<const double>(probabilities).subspan(row * width, width);
    ASSERT_EQ(std::vector<double>(actual.begin(), actual.end()), expected)
        << name << ", row " << row;
  }
}

// A forest's trees read their sample's bins and classes from what the forest resolved once; the
// tree must be the one grown from the sampled view itself, also when the sample misses a class
// (its classes are then renumbered among the labels it holds).
TEST(ClassifierForestSample, GrowsTheTreeOfTheSampledView) {
  const data::Table table = random_table(31, 300, {.canaries = 0});
  const auto vocabulary = classification::build_class_vocabulary(table.targets());
  ASSERT_GT(vocabulary.labels.size(), 2U);
  // Bins are packed once for the whole table, and each sample below draws from them.
  const PackedBins packed = PackedBins::pack(table, describe_features(table), nullptr);
  std::vector<std::uint64_t> without_first_class;
  for (std::uint64_t row = 0; row < table.n_rows(); ++row) {
    // Each row outside class 0 is taken twice, so this sample lacks class 0 altogether.
    if (vocabulary.classes[row] != 0) without_first_class.insert(without_first_class.end(), 2, row);
  }
  DecisionTreeOptions options = tree_options(6);
  options.max_features = 2;
  options.seed = 3;
  for (const std::vector<std::uint64_t>& rows : {doubled_half(table.n_rows()), without_first_class}) {
    const MappedRows view(table, rows);
    // The sample carries whole-table classes and labels, while `own` derives them from the view
    // alone; equal trees show that the forest path renumbers classes like the view does.
    const ForestSample sample{&packed, rows, vocabulary.classes, vocabulary.labels, {}};
    for (const TreeType type : kTreeTypes) {
      const auto own = train_classifier(view, type, Criterion::Entropy, nullptr, options);
      const auto forest = train_classifier(view, type, Criterion::Entropy, nullptr, options, &sample);
      // Both trainings must succeed before their trees are compared.
      ASSERT_TRUE(own.has_value() && forest.has_value());
      EXPECT_EQ(*forest, *own) << tree_type_name(type) << ", " << rows.size() << " rows";
    }
  }
}

TEST(ClassifierPrediction, WholeTableEqualsRowByRow) {
  DecisionTreeOptions options = tree_options(5);
  options.max_features = 5;
  for (const bool all_binary : {false, true}) {
    const data::Table table = random_table(23, 250, {.all_binary = all_binary});
    // Another table of the same shape: bins the training rows never had at some nodes.
    const data::Table other = random_table(24, 180, {.all_binary = all_binary});
    // A doubled-half view of the other table also checks that prediction reads through the row
    // mapping.
    const MappedRows mapped(other, doubled_half(other.n_rows()));
    for (const TreeType type : kTreeTypes) {
      const auto model = train(table, type, Criterion::Gini, options);
      const std::string name = std::string(tree_type_name(type)) + (all_binary ? " sparse" : "");
      expect_table_prediction_matches_rows(model, table, name + " on its table");
      expect_table_prediction_matches_rows(model, other, name + " on another table");
      expect_table_prediction_matches_rows(model, mapped, name + " on a row-mapped view");
    }
  }
}

}  // namespace
}  // namespace arborvane::core
