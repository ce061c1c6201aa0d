// The fast paths of boosting against their straightforward versions: score updates from packed
// records against tree prediction, gathered bins against packing a view, the parallel gradient
// order against a stable sort, each compared bit for bit with and without a pool.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <compare>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <random>
#include <vector>

#include "core/boosting/goss.hpp"
#include "core/boosting/score_update.hpp"
#include "core/forest/table_views.hpp"
#include "core/tree/second_order.hpp"
#include "core/tree/second_order_bins.hpp"
#include "data/table.hpp"
#include "platform/parallel.hpp"
#include "platform/rng.hpp"

namespace arborvane::core {
namespace {

using second_order::PackedBins;

// A named null pool, so a loop over {no_pool, pool.get()} deduces a list of ThreadPool pointers.
// Each kernel then runs once serially and once on workers, and both runs must give the same
// result.
platform::ThreadPool* const no_pool = nullptr;

// Builds a pool with the given number of threads. EXPECT_TRUE records a failure if creation
// returns no value.
std::unique_ptr<platform::ThreadPool> make_pool(std::size_t threads) {
  auto pool = platform::ThreadPool::create(threads);
  EXPECT_TRUE(pool.has_value());
  return std::move(*pool);
}

// Normal features, one 0/1 feature and one with few values; one canary per feature. With
// fixed bins past 256 the normal features' bins take 16 bits.
data::Table mixed_table(std::size_t rows, std::uint32_t seed,
                        data::NumericBins bins = data::NumericBins::automatic()) {
  // Each row gets four standard-normal columns, then a 0/1 column (rng() % 2) and a column with
  // five values (rng() % 5), for six features. The target mixes column 0 with the product of
  // column 1 and the 0/1 column, plus noise.
  std::mt19937 rng(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::vector<std::vector<double>> x(rows);
  std::vector<double> y(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t f = 0; f < 4; ++f) x[r].push_back(normal(rng));
    x[r].push_back(static_cast<double>(rng() % 2));
    x[r].push_back(static_cast<double>(rng() % 5));
    y[r] = 2.0 * x[r][0] + x[r][1] * x[r][4] + 0.3 * normal(rng);
  }
  // The 1 passed here is the per-feature canary count, and the result is dereferenced without a
  // check. Table construction must therefore succeed for these inputs.
  return *data::Table::with_options(std::move(x), std::move(y), 1, bins);
}

// Draws count row indices uniformly from [0, n) with replacement, so a row can appear more than
// once, as in a bootstrap. n must be nonzero for the modulo.
std::vector<std::uint64_t> random_rows(std::size_t count, std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint64_t> rows(count);
  for (std::uint64_t& row : rows) row = rng() % n;
  return rows;
}

// Per-row derivatives as two lists that share one index: gradients[r] and hessians[r] belong to
// the same row.
struct Derivatives {
  std::vector<double> gradients;
  std::vector<double> hessians;
};

// Hessians are |N(0,1)| + 0.01, so each one is at least 0.01 and the learner's non-negative
// hessian check passes. Gradients take either sign.
Derivatives random_derivatives(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  Derivatives d;
  for (std::size_t r = 0; r < n; ++r) {
    d.gradients.push_back(normal(rng));
    d.hessians.push_back(std::fabs(normal(rng)) + 0.01);
  }
  return d;
}

// Depth is the only option that varies. The seed is fixed, so two growths with the same inputs can
// be compared with exact tree equality, even for randomized tree types.
SecondOrderTreeOptions tree_options(std::uint64_t depth) {
  return SecondOrderTreeOptions{.max_features = 3,
                                .max_depth = depth,
                                .min_samples_split = 2,
                                .min_samples_leaf = 1,
                                .seed = 17,
                                .l2_regularization = 1.0,
                                .min_sum_hessian_in_leaf = 0.001,
                                .min_gain_to_split = 0.0};
}

// Each TEST_P below runs once per tree type listed in the INSTANTIATE_TEST_SUITE_P that follows
// the parameterized tests.
class BoostingKernels : public ::testing::TestWithParam<TreeType> {};

// Columns read in place (8 or 16 bits) beside expanded ones (bit-packed, 8 bits among 16).
TEST_P(BoostingKernels, ScoreUpdateEqualsAddingTreePredictions) {
  const auto pool = make_pool(2);
  // Automatic binning and 1000 fixed bins. Per the helper's comment, the second makes the normal
  // features' bins 16 bits wide, so both bin widths pass through the score kernel.
  for (const data::NumericBins bins :
       {data::NumericBins::automatic(), data::NumericBins::fixed(1000)}) {
    const data::Table table = mixed_table(40000, 3, bins);
    // Built once per table and reused for every depth and for both pool settings.
    const ScoreColumns columns(table);
    // Depth 0 grows a tree with no splits, so a single value is added to every row. Depths 1 and 6
    // exercise real routing.
    for (const std::uint64_t depth : {0, 1, 6}) {
      // The derivative seed follows the depth, so each depth fits its own random derivatives.
      const Derivatives d = random_derivatives(table.n_rows(), 5 + depth);
      const auto grown = train_second_order_regressor(table, d.gradients, d.hessians, GetParam(),
                                                      nullptr, tree_options(depth));
      ASSERT_TRUE(grown.has_value());
      const std::vector<double> predictions = grown->tree.predict_table(table);
      std::vector<double> expected(table.n_rows());
      // Expected score: a per-row start of 0.25 * (r % 7), then 0.1 times the tree's prediction,
      // added in the same order the kernel adds into raw. Exact equality can hold only because the
      // order matches. For example, row 9 starts at 0.25 * 2 = 0.5.
      for (std::size_t r = 0; r < expected.size(); ++r) {
        expected[r] = 0.25 * static_cast<double>(r % 7);
        expected[r] += 0.1 * predictions[r];
      }
      for (platform::ThreadPool* workers : {no_pool, pool.get()}) {
        // raw is rebuilt on every pass because add_tree_scores adds into it in place. Reusing it
        // would add the tree twice.
        std::vector<double> raw(table.n_rows());
        for (std::size_t r = 0; r < raw.size(); ++r) raw[r] = 0.25 * static_cast<double>(r % 7);
        add_tree_scores(grown->tree, columns, 0.1, raw, workers);
        // Comparing vector<double> with EXPECT_EQ uses exact equality, so the serial path and the
        // pool path must both match the oracle bit for bit.
        EXPECT_EQ(raw, expected) << "depth " << depth << (workers ? " with pool" : "")
                                 << " bins " << bins.cap();
      }
    }
  }
}

// Fewer rows than a lane walk the tree's arena directly instead of its flat form; a row view's
// columns are expanded through its mapping.
TEST_P(BoostingKernels, ScoreUpdateOnAFewRowsEqualsTreePredictions) {
  const data::Table table = mixed_table(4000, 6);
  const Derivatives d = random_derivatives(table.n_rows(), 8);
  const auto grown = train_second_order_regressor(table, d.gradients, d.hessians, GetParam(),
                                                  nullptr, tree_options(6));
  ASSERT_TRUE(grown.has_value());
  // Tiny view sizes. Rows are drawn with replacement, so a view may repeat a storage row.
  for (const std::size_t count : {1, 2, 31}) {
    const SampledTable few(table, random_rows(count, table.n_rows(), 12));
    // The columns are built from the view rather than the table, so they go through the view's row
    // mapping.
    const ScoreColumns columns(few);
    const std::vector<double> predictions = grown->tree.predict_table(few);
    // Every row starts at 0.5, so the expected value of row r is 0.5 + 0.1 * prediction[r].
    std::vector<double> raw(count, 0.5);
    add_tree_scores(grown->tree, columns, 0.1, raw, nullptr);
    for (std::size_t r = 0; r < count; ++r) EXPECT_EQ(raw[r], 0.5 + 0.1 * predictions[r]);
  }
}

// The whole table is packed once, then the tree is grown on a view through PrepackedRows. The
// result must equal the tree grown from the view alone, both serially and on a pool.
TEST_P(BoostingKernels, PrepackedViewGrowsTheSameTree) {
  const data::Table table = mixed_table(40000, 4);
  const PackedBins packed =
      PackedBins::pack(table, second_order::describe_features(table), nullptr);
  const auto pool = make_pool(2);
  const std::vector<std::uint64_t> rows = random_rows(30000, table.n_rows(), 9);
  const SampledTable view(table, rows);
  // Derivatives are indexed by position in the view, so they are sized by the sampled rows, not by
  // the table.
  const Derivatives d = random_derivatives(rows.size(), 11);
  // The reference tree: no pool and no prepacked bins, so the learner packs the view itself.
  const auto expected = train_second_order_regressor(view, d.gradients, d.hessians, GetParam(),
                                                     nullptr, tree_options(8));
  ASSERT_TRUE(expected.has_value());
  for (platform::ThreadPool* workers : {static_cast<platform::ThreadPool*>(nullptr), pool.get()}) {
    const auto grown =
        train_second_order_regressor(view, d.gradients, d.hessians, GetParam(), workers,
                                     tree_options(8), PrepackedRows{&packed, view.rows()});
    ASSERT_TRUE(grown.has_value());
    EXPECT_EQ(grown->tree, expected->tree);
    // The root canary must match as well as the tree structure.
    EXPECT_EQ(grown->root_canary, expected->root_canary);
  }
}

// Boosting hands the learner its rows' gradient pairs side by side.
TEST_P(BoostingKernels, PairsGrowTheSameTreeAsTwoLists) {
  const data::Table table = mixed_table(6000, 5);
  const Derivatives d = random_derivatives(table.n_rows(), 12);
  // The same numbers as the two lists, interleaved one pair per row, for the overload that takes
  // pairs.
  std::vector<GradientPair> pairs;
  for (std::size_t r = 0; r < table.n_rows(); ++r) {
    pairs.push_back(GradientPair{d.gradients[r], d.hessians[r]});
  }
  const auto expected = train_second_order_regressor(table, d.gradients, d.hessians, GetParam(),
                                                     nullptr, tree_options(6));
  ASSERT_TRUE(expected.has_value());
  const auto grown =
      train_second_order_regressor(table, pairs, GetParam(), nullptr, tree_options(6));
  ASSERT_TRUE(grown.has_value());
  EXPECT_EQ(grown->tree, expected->tree);

  // The checks keep their order: lengths, then every gradient, then every hessian.
  pairs[40].hessian = -1.0;
  // Row 40 has a bad hessian and row 70 has an infinite gradient. The error names the gradient at
  // row 70, even though row 40 comes first, because every gradient is checked before any hessian.
  pairs[70].gradient = std::numeric_limits<double>::infinity();
  const auto refused =
      train_second_order_regressor(table, pairs, GetParam(), nullptr, tree_options(6));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "Gradients must be finite values. Found inf at row 70.");
  // Dropping one pair leaves 5999 pairs for 6000 rows. The length error is reported even though
  // rows 40 and 70 are still bad.
  pairs.pop_back();
  const auto short_list =
      train_second_order_regressor(table, pairs, GetParam(), nullptr, tree_options(6));
  ASSERT_FALSE(short_list.has_value());
  EXPECT_EQ(short_list.error().to_string(),
            "Gradient length mismatch: expected 6000 values, found 5999.");
}

INSTANTIATE_TEST_SUITE_P(TreeTypes, BoostingKernels,
                         ::testing::Values(TreeType::Cart, TreeType::Randomized,
                                           TreeType::Oblivious));

// One packing of the whole table serves as the base. Gathering the sampled rows from it must give
// the same bin for every row and feature as packing the view from scratch, serially and on a pool.
TEST(BoostingKernelBins, GatherEqualsPackingTheView) {
  const data::Table table = mixed_table(5000, 6);
  const auto features = second_order::describe_features(table);
  const PackedBins base = PackedBins::pack(table, features, nullptr);
  // 3000 draws from 5000 rows, with repeats allowed.
  const std::vector<std::uint64_t> rows = random_rows(3000, table.n_rows(), 2);
  const PackedBins expected = PackedBins::pack(SampledTable(table, rows), features, nullptr);
  const auto pool = make_pool(2);
  for (platform::ThreadPool* workers : {static_cast<platform::ThreadPool*>(nullptr), pool.get()}) {
    // Gathering copies the base's records; packing the view sorts its rows by storage row.
    const PackedBins gathered = PackedBins::gather(base, rows, workers);
    // The gathered row count equals the number of requested rows, duplicates included.
    ASSERT_EQ(gathered.row_count(), rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) {
      for (std::size_t f = 0; f < features.size(); ++f) {
        // ASSERT stops at the first mismatch and prints its row position and feature.
        ASSERT_EQ(gathered.bin(static_cast<RowIndex>(r), f),
                  expected.bin(static_cast<RowIndex>(r), f))
            << r << " " << f;
      }
    }
  }
}

// Large enough for the parallel passes; few distinct magnitudes make long runs of equal keys,
// near-equal ones make runs that share their high key bits only.
TEST(BoostingKernelGoss, ParallelOrderMatchesAStableSortOracle) {
  const auto pool = make_pool(2);
  std::mt19937 rng(21);
  std::normal_distribution<double> normal(0.0, 1.0);
  // few_values gives multiples of 0.125 from -0.5 to 0.5, which are nine values but only five
  // distinct magnitudes. Otherwise every gradient is 0.5 plus noise of about 1e-9.
  for (const bool few_values : {true, false}) {
    const std::size_t n = 150000;
    std::vector<double> gradients(n);
    for (double& g : gradients) {
      g = few_values ? static_cast<double>(static_cast<int>(rng() % 9) - 4) * 0.125
                     : 0.5 + normal(rng) * 1e-9;
    }
    std::vector<std::uint64_t> candidates(n);
    for (std::size_t i = 0; i < n; ++i) candidates[i] = i;
    std::vector<std::uint64_t> expected = candidates;
    // Oracle: a stable sort of the ascending row ids by descending |g| under strong_order's total
    // order. Equal magnitudes keep lower rows first, and fabs makes -0 and 0 tie.
    std::stable_sort(expected.begin(), expected.end(), [&](std::uint64_t a, std::uint64_t b) {
      return std::strong_order(std::fabs(gradients[a]), std::fabs(gradients[b])) > 0;
    });
    const GossFractions fractions{0.2, 0.1};
    // The serial overload, without buffers or a pool, serves as the reference for the parallel
    // call with the same seed 77.
    const GossSample serial = select_goss_rows(candidates, gradients, fractions, 77);
    GossBuffers buffers;
    const GossSample parallel =
        select_goss_rows(candidates, gradients, fractions, 77, buffers, pool.get());
    EXPECT_EQ(parallel.rows, serial.rows);
    EXPECT_EQ(parallel.top_count, serial.top_count);
    // The first top_count rows of the sample must be exactly the first top_count rows of the
    // oracle order. Here that is ceil(0.2 * 150000) = 30000.
    ASSERT_GE(serial.rows.size(), serial.top_count);
    EXPECT_TRUE(std::equal(serial.rows.begin(),
                           serial.rows.begin() + static_cast<std::ptrdiff_t>(serial.top_count),
                           expected.begin()));
    // With every row on top the sample is the whole order.
    EXPECT_EQ(select_goss_rows(candidates, gradients, GossFractions{1.0, 0.0}, 77, buffers,
                               pool.get())
                  .rows,
              expected);
    // The buffers carry nothing over from one call to the next.
    const GossSample again =
        select_goss_rows(candidates, gradients, fractions, 77, buffers, pool.get());
    // The third call follows a call with a different sample size on the same buffers, yet must
    // reproduce the serial sample.
    EXPECT_EQ(again.rows, serial.rows);
  }
}

// The sample as its definition reads: a stable sort of the candidates by absolute gradient,
// the whole remainder shuffled, the first others kept. Gradient sets cover exact ties, keys
// equal in all but their lowest bits (so packed keys are truncated), and the extremes.
TEST(BoostingKernelGoss, SelectionMatchesSortingAndShufflingEverything) {
  const auto pool = make_pool(2);
  std::mt19937 rng(5);
  std::normal_distribution<double> normal(0.0, 1.0);
  // Signed zeros, the smallest subnormal, infinities of both signs and NaN. Under strong_order,
  // |NaN| ranks above infinity, so NaN rows lead the descending order.
  const std::vector<double> extremes{-0.0, 0.0, 5e-324, -1e-300, 1.0, -1.0, 1e300,
                                     std::numeric_limits<double>::infinity(),
                                     -std::numeric_limits<double>::infinity(),
                                     std::numeric_limits<double>::quiet_NaN()};
  enum class Values { FewExact, NearEqual, Extremes };
  // n = 1 forces a top count of 1 with no remainder. The larger sizes reach the parallel passes.
  for (const std::size_t n : {std::size_t{1}, std::size_t{40}, std::size_t{3000},
                              std::size_t{90000}}) {
    for (const Values values : {Values::FewExact, Values::NearEqual, Values::Extremes}) {
      std::vector<double> gradients(n);
      for (double& g : gradients) {
        switch (values) {
          case Values::FewExact:
            // Five values, -0.75 to 0.75 in steps of 0.375, giving three distinct magnitudes with
            // long exact ties.
            g = static_cast<double>(static_cast<int>(rng() % 5) - 2) * 0.375;
            break;
          case Values::NearEqual:
            // A far smaller magnitude among them widens the keys' varying bits.
            g = rng() % 10 == 0 ? 1e-300
                                : (rng() % 2 == 0 ? 0.5 : -0.5) +
                                      static_cast<double>(rng() % 64) * 0x1p-52;
            break;
          case Values::Extremes:
            // About a third of the rows take an extreme value and the rest are standard normal.
            g = rng() % 3 == 0 ? extremes[rng() % extremes.size()] : normal(rng);
            break;
        }
      }
      for (const bool bootstrap : {false, true}) {
        std::vector<std::uint64_t> candidates(n);
        // With bootstrap, candidates are n draws with replacement, so rows repeat and some are
        // missing. Otherwise each row appears once, in order.
        for (std::size_t i = 0; i < n; ++i) candidates[i] = bootstrap ? rng() % n : i;
        std::vector<std::uint64_t> order = candidates;
        // Sorting the ids first makes equal magnitudes, repeated rows included, fall in ascending
        // row order whatever order the draws came in.
        std::sort(order.begin(), order.end());
        std::stable_sort(order.begin(), order.end(), [&](std::uint64_t a, std::uint64_t b) {
          return std::strong_order(std::fabs(gradients[a]), std::fabs(gradients[b])) > 0;
        });
        // {0.05, 0.0} selects no others, so that case has no shuffle. The other two keep a share
        // of the shuffled remainder.
        for (const GossFractions fractions :
             {GossFractions{0.2, 0.1}, GossFractions{0.3, 0.7}, GossFractions{0.05, 0.0}}) {
          const std::uint64_t seed = rng();
          // top = clamp(ceil(top_fraction * n), 1, n). For n = 40 and 0.2 that is 8; for n = 1 it
          // is 1.
          const auto top = std::min<std::uint64_t>(
              n, std::max<std::uint64_t>(
                     1, static_cast<std::uint64_t>(std::ceil(fractions.top * n))));
          const std::uint64_t m = n - top;
          // others = min(m, ceil(other_fraction * m)), or 0 when the fraction is 0. For n = 40
          // with {0.2, 0.1}: m = 32 and ceil(3.2) = 4, so the sample has 12 rows.
          const std::uint64_t others =
              fractions.other > 0.0
                  ? std::min<std::uint64_t>(
                        m, static_cast<std::uint64_t>(std::ceil(fractions.other * m)))
                  : 0;
          std::vector<std::uint64_t> expected = order;
          if (others > 0) {
            // The whole remainder after the top rows is shuffled with ChaCha12, seeded from the
            // case seed XORed with a fixed constant. Only its first others rows are then kept.
            platform::ChaCha12Rng shuffler(seed ^ 0x5D1781ED3ECB4F0FULL);
            shuffler.shuffle(std::span<std::uint64_t>(expected).subspan(top));
          }
          expected.resize(top + others);
          // One buffers object is shared by the serial and pool runs, and by the call without
          // candidates, across every fraction pair.
          GossBuffers buffers;
          for (platform::ThreadPool* workers : {no_pool, pool.get()}) {
            const GossSample sample =
                select_goss_rows(candidates, gradients, fractions, seed, buffers, workers);
            EXPECT_EQ(sample.rows, expected) << n << " " << static_cast<int>(values) << " "
                                             << bootstrap << " " << fractions.top;
            EXPECT_EQ(sample.top_count, top);
            // The candidate-free overload treats every row as a candidate exactly once, which
            // bootstrap candidates are not.
            if (bootstrap) continue;
            // Every row a candidate, without the list: the same sample.
            const GossSample all = select_goss_rows(gradients, fractions, seed, buffers, workers);
            EXPECT_EQ(all.rows, expected) << n << " " << static_cast<int>(values);
            EXPECT_EQ(all.top_count, top);
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace arborvane::core
