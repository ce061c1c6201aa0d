/*
 * Trains small multiway trees (Id3 and C45) on hand-built bin tables and checks the node arena,
 * branch links, class counts, impurity and gain against values worked by hand. Each test builds a
 * BinTable, trains it through the shared helpers, and reads the result through standard() or
 * root_as<MultiwaySplit>(). Some tests then predict on a probe table that holds bins the tree
 * never saw. The expected gains come from the entropy or Gini of class counts, and C45 divides its
 * gain by the split information.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/tree/classifier.hpp"
#include "tests/cpp/core/classifier_test_support.hpp"

namespace arborvane::core {
namespace {

using namespace testing;  // NOLINT: the test helpers
using classifier_node::Leaf;
using classifier_node::MultiwayBranch;
using classifier_node::MultiwaySplit;

// Three bins of two rows each hold one class per bin, so the root splits into three pure leaves.
// The leaves are pushed before their parent, which puts the root at arena index 3.
TEST(ClassifierMultiway, OneBranchPerObservedBinAndAnUnseenBinStopsAtTheNode) {
  const BinTable table({numeric({0, 0, 2, 2, 5, 5})}, {0, 0, 1, 1, 2, 2});
  const auto model = train(table, TreeType::Id3, Criterion::Entropy);
  const StandardClassificationTree& tree = standard(model);
  ASSERT_EQ(tree.nodes.size(), 4U);
  EXPECT_EQ(tree.root, 3U);
  EXPECT_EQ(tree.nodes[0], TreeNode(Leaf{{2, 0, 0}, 0, 2}));
  EXPECT_EQ(tree.nodes[2], TreeNode(Leaf{{0, 0, 2}, 2, 2}));
  const auto& root = root_as<MultiwaySplit>(model);
  // Each branch pairs an observed bin with its child's arena index, and the branches are in
  // ascending bin order.
  EXPECT_EQ(root.branches, (std::vector<MultiwayBranch>{{0, 0}, {2, 1}, {5, 2}}));
  EXPECT_EQ(root.class_counts, (std::vector<std::uint64_t>{2, 2, 2}));
  EXPECT_EQ(root.feature_index, 0U);
  EXPECT_EQ(root.class_index, 0U);
  EXPECT_EQ(root.sample_count, 6U);
  // Equal counts over three classes give an entropy of log2(3) ≈ 1.585. The pure children keep
  // none of it, so the gain equals the impurity.
  EXPECT_DOUBLE_EQ(root.impurity, std::log2(3.0));
  EXPECT_DOUBLE_EQ(root.gain, std::log2(3.0));

  // Bins 1 and 7 match no branch, so rows 0 and 3 stop at the root. Bin 5 reaches leaf 2 and bin 0
  // reaches leaf 0.
  const BinTable probe({numeric({1, 5, 0, 7})}, {0, 0, 0, 0});
  EXPECT_EQ(model.predict_row(probe, 0), 0.0);  // the node's majority, lowest class on ties
  EXPECT_EQ(model.predict_proba_row(probe, 0),
            (std::vector<double>{1.0 / 3.0, 1.0 / 3.0, 1.0 / 3.0}));
  EXPECT_EQ(model.predict_row(probe, 1), 2.0);
  EXPECT_EQ(model.predict_proba_row(probe, 1), (std::vector<double>{0.0, 0.0, 1.0}));
  EXPECT_EQ(model.predict_table(probe), (std::vector<double>{0, 2, 0, 0}));
}

// Thirds under entropy: 1 − 4/6·0.811 = 0.459, and C45 divides this by 0.918 to get 0.5. Under
// Gini: 0.5 − 4/6·0.375 = 0.25. The C45 Gini case divides by the same entropy-based split
// information, so the divisor does not follow the criterion.
TEST(ClassifierMultiway, GainIsInformationGainForId3AndGainRatioForC45) {
  struct Case {
    TreeType type;
    Criterion criterion;
    BinTable::Column column;
    std::vector<double> targets;
    double gain;
  };
  // A balanced perfect split: the gain is the node's impurity, and its split information 1.
  const auto halves = binary({0, 0, 1, 1});
  const std::vector<double> halves_targets{0, 0, 1, 1};
  // Groups [2, 0] and [1, 3]: split information H(1/3) = 0.918..., twice the entropy gain.
  const auto thirds = binary({0, 0, 1, 1, 1, 1});
  const std::vector<double> thirds_targets{0, 0, 0, 1, 1, 1};
  const std::vector<Case> cases = {
      {TreeType::Id3, Criterion::Entropy, halves, halves_targets, 1.0},
      {TreeType::C45, Criterion::Entropy, halves, halves_targets, 1.0},
      {TreeType::Id3, Criterion::Gini, halves, halves_targets, 0.5},
      {TreeType::C45, Criterion::Gini, halves, halves_targets, 0.5},
      {TreeType::Id3, Criterion::Entropy, thirds, thirds_targets, 0.4591479170272448},
      {TreeType::C45, Criterion::Entropy, thirds, thirds_targets, 0.5},
      {TreeType::Id3, Criterion::Gini, thirds, thirds_targets, 0.25},
      {TreeType::C45, Criterion::Gini, thirds, thirds_targets, 0.25 / 0.9182958340544896},
  };
  for (const Case& c : cases) {
    const BinTable table({c.column}, c.targets);
    const auto model = train(table, c.type, c.criterion, tree_options(1));
    EXPECT_NEAR(root_as<MultiwaySplit>(model).gain, c.gain, 1e-12)
        << tree_type_name(c.type) << " / " << criterion_name(c.criterion);
  }
}

TEST(ClassifierMultiway, ASmallGroupOrACanaryWinnerGivesNoSplit) {
  // Bin 0 holds a single row.
  const BinTable single({numeric({0, 1, 1, 2, 2, 2})}, {0, 1, 1, 0, 0, 0});
  // With min_samples_leaf 1 the root splits into three leaves, four nodes in all. With 2, the
  // one-row bin 0 rejects the whole feature, leaving a single leaf.
  EXPECT_EQ(standard(train(single, TreeType::C45, Criterion::Entropy, tree_options(8, 1)))
                .nodes.size(),
            4U);
  EXPECT_EQ(standard(train(single, TreeType::C45, Criterion::Entropy, tree_options(8, 2)))
                .nodes.size(),
            1U);

  // The canary column separates the classes perfectly, so it wins the node and the node stays a
  // leaf.
  const BinTable canary({numeric({0, 1, 0, 1, 2, 2}), as_canary(binary({0, 0, 0, 1, 1, 1}))},
                           {0, 0, 0, 1, 1, 1});
  EXPECT_EQ(standard(train(canary, TreeType::Id3, Criterion::Entropy)).nodes.size(), 1U);
}

TEST(ClassifierMultiway, ChildrenGrowFromTheRowsOfTheirBranch) {
  // The binary feature splits first; inside its true branch the numeric feature decides.
  const BinTable table({binary({0, 0, 0, 1, 1, 1, 1}), numeric({0, 0, 0, 0, 0, 3, 3})},
                          {0, 0, 0, 1, 1, 2, 2});
  const auto model = train(table, TreeType::Id3, Criterion::Entropy);
  const StandardClassificationTree& tree = standard(model);
  const auto& root = root_as<MultiwaySplit>(model);
  EXPECT_EQ(root.feature_index, 0U);
  ASSERT_EQ(root.branches.size(), 2U);
  // branches[1] is the binary feature's true side, rows 3 to 6. There, numeric bins 0 and 3
  // separate class 1 from class 2.
  const auto& inner = std::get<MultiwaySplit>(tree.nodes.at(root.branches[1].child));
  EXPECT_EQ(inner.feature_index, 1U);
  EXPECT_EQ(inner.branches.size(), 2U);
  EXPECT_EQ(inner.class_counts, (std::vector<std::uint64_t>{0, 2, 2}));
  EXPECT_EQ(inner.sample_count, 4U);
  // Every training row ends in a pure leaf, so the predictions reproduce the targets.
  for (std::uint64_t row = 0; row < 7; ++row) {
    EXPECT_EQ(model.predict_row(table, row), table.target_value(row)) << "row " << row;
  }
}

}  // namespace
}  // namespace arborvane::core
