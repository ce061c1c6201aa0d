/*
 * Tests numeric binning. build_binned_feature_column ranks a column's values into per-row bin
 * indices, numeric_bin_boundaries gives each bin's upper bound, and bin_numeric_column returns
 * both, either from a borrowed vector or from a moved one. A table of cases pins the ranking
 * rules: ties, automatic counts, fixed counts, signed zeros, NaN and infinities. Further tests
 * cover the storage width, the position-based settling of non-finite bounds, and a randomized
 * check that core::bin_for_value sends every training value back to its training bin.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "core/lib/inference_table.hpp"
#include "data/binning.hpp"

namespace arborvane::data {
namespace {

// Reads each row through value(), so columns of any storage kind compare as plain vectors.
std::vector<std::uint16_t> bins_of(const BinnedFeatureColumn& column) {
  std::vector<std::uint16_t> out;
  for (std::size_t row = 0; row < column.size(); ++row) out.push_back(column.value(row));
  return out;
}

// One table-driven case holds the input values and the requested bin setting. It also holds the
// expected bin for each row and the expected (bin, upper bound) pairs in bin order; each bound is
// the largest value that fell in that bin.
struct BinningCase {
  const char* name;
  std::vector<double> values;
  NumericBins bins;
  std::vector<std::uint16_t> expected_bins;
  std::vector<NumericBinBoundary> expected_boundaries;
};

TEST(Binning, RankBinsAndBoundariesFollowTheRules) {
  const std::vector<double> one_to_eight{1, 2, 3, 4, 5, 6, 7, 8};
  // Traced examples. For automatic with eight distinct values, n/2 is 4, already a power of two,
  // so consecutive pairs share a bin with bounds 2, 4, 6, 8. For fixed(4), ranks 0..7 map as rank
  // × 3 / 7 rounded down, giving 0,0,0,1,1,2,2,3 and bounds 3, 5, 7, 8. For ties {3,1,2,2}, the
  // values 1, 2, 2 share bin 0 (bound 2) and 3 takes bin 1. NaN sorts after +inf and gets its own
  // last bin.
  const std::vector<BinningCase> cases{
      {"ties never straddle bins", {3, 1, 2, 2}, NumericBins::automatic(), {1, 0, 0, 0},
       {{0, 2.0}, {1, 3.0}}},
      {"auto uses a power of two of at most n/2 bins", one_to_eight, NumericBins::automatic(),
       {0, 0, 1, 1, 2, 2, 3, 3}, {{0, 2}, {1, 4}, {2, 6}, {3, 8}}},
      {"fixed bins wider than the distinct count", one_to_eight, NumericBins::fixed(128),
       {0, 1, 2, 3, 4, 5, 6, 7},
       {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}, {6, 7}, {7, 8}}},
      {"fixed bins spread ranks linearly", one_to_eight, NumericBins::fixed(4),
       {0, 0, 0, 1, 1, 2, 2, 3}, {{0, 3}, {1, 5}, {2, 7}, {3, 8}}},
      {"constant column, auto", {5, 5, 5}, NumericBins::automatic(), {0, 0, 0}, {{0, 5}}},
      {"constant column, fixed", {5, 5, 5}, NumericBins::fixed(16), {0, 0, 0}, {{0, 5}}},
      {"signed zeros are distinct values", {-0.0, 0.0, 2.0, -0.0}, NumericBins::fixed(8),
       {0, 1, 2, 0}, {{0, -0.0}, {1, 0.0}, {2, 2.0}}},
      {"one value", {7.5}, NumericBins::automatic(), {0}, {{0, 7.5}}},
      {"infinities and NaN sort by total order", {NAN, -INFINITY, 1.0, INFINITY},
       NumericBins::fixed(4), {3, 0, 1, 2}, {{0, -INFINITY}, {1, 1.0}, {2, INFINITY}, {3, NAN}}},
  };
  for (const BinningCase& c : cases) {
    SCOPED_TRACE(c.name);
    const BinnedFeatureColumn column = build_binned_feature_column(c.values, c.bins);
    // No case holds only +0.0 and 1.0, and none needs more than 256 bins, so each is expected in
    // the 8-bit kind.
    EXPECT_EQ(column.kind, BinnedFeatureColumn::Kind::U8);
    EXPECT_EQ(bins_of(column), c.expected_bins);
    // The boundaries alone and the combined call must agree with the separately built column and
    // bounds.
    EXPECT_EQ(numeric_bin_boundaries(c.values, c.bins), c.expected_boundaries);
    const NumericBinning both = bin_numeric_column(c.values, c.bins);
    EXPECT_EQ(both.column, column);
    EXPECT_EQ(both.boundaries, c.expected_boundaries);
    // Binning that takes the values lets them go and gives the same result.
    std::vector<double> owned = c.values;
    const NumericBinning consumed = bin_numeric_column(std::move(owned), c.bins);
    EXPECT_EQ(consumed.column, column);
    EXPECT_EQ(consumed.boundaries, c.expected_boundaries);
    EXPECT_TRUE(owned.empty());
  }
}

TEST(Binning, ZerosAndOnesStayBooleanUntilAnotherValueAppears) {
  const BinnedFeatureColumn binary = build_binned_feature_column(std::vector<double>{0.0, 1.0, 1.0}, NumericBins::automatic());
  ASSERT_EQ(binary.kind, BinnedFeatureColumn::Kind::Binary);
  EXPECT_EQ(bins_of(binary), (std::vector<std::uint16_t>{0, 1, 1}));
  // An empty column holds no value other than +0.0 or 1.0, so it keeps the boolean kind.
  EXPECT_EQ(build_binned_feature_column({}, NumericBins::automatic()).kind,
            BinnedFeatureColumn::Kind::Binary);

  const BinnedFeatureColumn numeric =
      build_binned_feature_column(std::vector<double>{0.0, 1.0, 1.0, 2.0}, NumericBins::fixed(8));
  EXPECT_EQ(numeric.kind, BinnedFeatureColumn::Kind::U8);
  EXPECT_EQ(bins_of(numeric), (std::vector<std::uint16_t>{0, 1, 1, 2}));
  // -0.0 is ranked as a value distinct from +0.0, so its presence leaves the boolean kind just as
  // 2.0 does.
  EXPECT_EQ(build_binned_feature_column(std::vector<double>{-0.0, 1.0}, NumericBins::automatic()).kind,
            BinnedFeatureColumn::Kind::U8);
  EXPECT_TRUE(numeric_bin_boundaries({}, NumericBins::automatic()).empty());
}

// 600 distinct values in descending order with 300 requested bins need more than 256 indices, so
// 16-bit storage. Following rank × 299 / 599, row 0 (value 599, rank 599) lands in bin 299 and row
// 599 (value 0) in bin 0.
TEST(Binning, MoreThan256BinsAreStoredIn16Bits) {
  std::vector<double> values(600);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<double>(599 - i);
  const BinnedFeatureColumn column = build_binned_feature_column(values, NumericBins::fixed(300));
  ASSERT_EQ(column.kind, BinnedFeatureColumn::Kind::U16);
  EXPECT_EQ(column.value(0), 299);  // the largest value
  EXPECT_EQ(column.value(599), 0);
  // A request beyond what 16 bits can number keeps the most that can be numbered.
  std::vector<double> many(70000);
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = static_cast<double>(i);
  const BinnedFeatureColumn wide = build_binned_feature_column(many, NumericBins::fixed(70000));
  EXPECT_EQ(wide.value(0), 0);
  EXPECT_EQ(wide.value(69999), 65535);
  // The request is cut to 65536 bins, so rank 35000 maps to 35000 × 65535 / 69999, which is 32767
  // rounded down.
  EXPECT_EQ(wide.value(35000), 35000 * 65535ULL / 69999);
}

// Documents write non-finite bounds as null; where a null stands is all that tells what it
// was, so training settles its bounds to exactly what a reader restores from positions.
TEST(Binning, NonFiniteBoundsAreSettledByPosition) {
  // The NaNs differ in sign and bit pattern. The cases then show that settling depends on where a
  // bound stands and on its sign, not on its payload.
  constexpr double inf = INFINITY;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double negative_nan = -nan;
  const double other_nan = std::bit_cast<double>(std::uint64_t{0x7FF0000000000001});
  struct Case {
    const char* name;
    std::vector<double> given;
    std::vector<double> settled;
  };
  // Expected settling in these cases: a lone leading non-finite bound becomes -inf, a lone
  // trailing one becomes +inf, and after +inf further bins become positive quiet NaN. With no
  // finite bound, one bound becomes +inf, two become +inf then NaN, and three become -inf, +inf,
  // NaN.
  const std::vector<Case> cases{
      {"finite bounds stay", {-0.0, 1.0, 2.0}, {-0.0, 1.0, 2.0}},
      {"one leading bound is -inf", {negative_nan, 1.0}, {-inf, 1.0}},
      {"leading -NaN bins come before -inf", {negative_nan, negative_nan, -inf, 1.0},
       {negative_nan, negative_nan, -inf, 1.0}},
      {"one trailing bound is +inf", {1.0, other_nan}, {1.0, inf}},
      {"trailing +NaN bins come after +inf", {1.0, inf, other_nan, nan}, {1.0, inf, nan, nan}},
      {"no finite bound: one", {negative_nan}, {inf}},
      {"no finite bound: two", {-inf, nan}, {inf, nan}},
      {"no finite bound: three", {negative_nan, inf, nan}, {-inf, inf, nan}},
      {"between finite bounds (only a reader meets it)", {1.0, nan, 3.0}, {1.0, nan, 3.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<NumericBinBoundary> boundaries;
    std::vector<NumericBinBoundary> expected;
    for (std::size_t i = 0; i < c.given.size(); ++i) {
      boundaries.push_back({static_cast<std::uint16_t>(i), c.given[i]});
      expected.push_back({static_cast<std::uint16_t>(i), c.settled[i]});
    }
    settle_non_finite_bounds(boundaries);
    EXPECT_EQ(boundaries, expected);
    // What a document reader holds before settling: every non-finite bound as one NaN.
    for (NumericBinBoundary& b : boundaries) {
      if (!std::isfinite(b.upper_bound)) b.upper_bound = nan;
    }
    settle_non_finite_bounds(boundaries);
    EXPECT_EQ(boundaries, expected);
  }
  // Under total order the two negative NaNs sort first and the positive NaN last, giving four
  // distinct bins. Settling turns the lone leading bound into -inf and the lone trailing one into
  // +inf.
  const std::vector<double> column{negative_nan, 2.0, 1.0, other_nan, negative_nan};
  EXPECT_EQ(numeric_bin_boundaries(column, NumericBins::fixed(8)),
            (std::vector<NumericBinBoundary>{{0, -inf}, {1, 1.0}, {2, 2.0}, {3, inf}}));
}

// Mapping every training value through the boundaries gives back its training bin: what makes
// inference bins equal training bins. (Not for -0.0 beside +0.0 in another bin: inference
// compares with IEEE equality, under which the two zeros are one value.)
TEST(Binning, BoundariesReproduceTrainingBins) {
  // A fixed seed makes the random columns the same on every run.
  std::mt19937_64 random(7);
  for (const NumericBins bins : {NumericBins::automatic(), NumericBins::fixed(5),
                                 NumericBins::fixed(128), NumericBins::fixed(1000)}) {
    for (const std::size_t n : {2UL, 9UL, 300UL, 5000UL}) {
      std::vector<double> values(n);
      std::uniform_int_distribution<int> pick(0, 40);
      for (double& v : values) {
        // Each of NaN, +inf and -inf comes up about once in 41 values. The rest are integers in
        // [-500, 499] scaled by 2^0 to 2^7, so ties are common. Zero can only come out as +0.0, so
        // the signed-zero exception never arises here.
        const int k = pick(random);
        v = k == 0 ? std::numeric_limits<double>::quiet_NaN()
            : k == 1 ? INFINITY
            : k == 2 ? -INFINITY
            : std::ldexp(static_cast<double>(random() % 1000) - 500.0, static_cast<int>(random() % 8));
      }
      SCOPED_TRACE(n);
      const NumericBinning binning = bin_numeric_column(values, bins);
      std::vector<double> owned = values;
      const NumericBinning consumed = bin_numeric_column(std::move(owned), bins);
      EXPECT_EQ(consumed.column, binning.column);
      EXPECT_EQ(consumed.boundaries, binning.boundaries);
      for (std::size_t row = 0; row < n; ++row) {
        ASSERT_EQ(core::bin_for_value(binning.boundaries, values[row]), binning.column.value(row))
            << "value " << values[row];
      }
      // Boundary bins strictly increase, so the bins can be looked up in order.
      for (std::size_t i = 1; i < binning.boundaries.size(); ++i) {
        ASSERT_LT(binning.boundaries[i - 1].bin, binning.boundaries[i].bin);
      }
    }
  }
}

}  // namespace
}  // namespace arborvane::data
