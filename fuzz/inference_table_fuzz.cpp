// The inference-table builders on arbitrary prediction input against trained models of every
// kind: rows (ragged or not), rectangular matrices held by column, named columns with any
// names and lengths, and sparse binary columns with any positions. No input may crash; the
// forms that describe the same rows must agree, value for value, and each row must predict as
// it does alone.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "core/lib/model.hpp"
#include "core/lib/train.hpp"
#include "data/table.hpp"
#include "fuzz/fuzz_support.hpp"

using namespace arborvane;
using namespace arborvane::core;
using fuzz::require;

namespace {

// Caps the rows of each input and the length of each named column; sparse positions drawn in range
// also stay within 0..n_rows.
constexpr std::size_t kMaxRows = 64;

// A trained model together with cell values that sit on, just above and just below its split
// points, so fuzzed rows land on both sides of a boundary.
struct Trained {
  Model model;
  std::vector<double> interesting;  // every stored bin upper bound and its neighbours
};

// Features: numeric, binary, numeric with few values, binary. The all-binary models serve the
// sparse form.
std::vector<Trained> train_models() {
  // Eighty rows shared by every model: mixed rows hold a value in [-10, 10], r % 2, r % 5 and r %
  // 3 == 0; binary rows hold three 0/1 features.
  std::vector<std::vector<double>> mixed;
  std::vector<std::vector<double>> binary;
  std::vector<double> regression;
  std::vector<double> classes;
  std::vector<double> two_classes;
  for (int r = 0; r < 80; ++r) {
    mixed.push_back({std::sin(r * 0.7) * 10.0, double(r % 2), double(r % 5), double(r % 3 == 0)});
    binary.push_back({double(r % 2), double(r % 3 == 0), double((r / 4) % 2)});
    // Every target set comes from this score. For r = 1: sin(0.7) * 10 ≈ 6.44, plus 6 * 1, plus 1,
    // gives ≈ 13.44, so class 2 and two_classes 1.
    const double score = mixed.back()[0] + 6.0 * mixed.back()[1] + mixed.back()[2];
    regression.push_back(score);
    classes.push_back(score < 0.0 ? 0.0 : (score < 6.0 ? 1.0 : 2.0));
    two_classes.push_back(double(score > 3.0));
  }
  struct Kind {
    TrainAlgorithm algorithm;
    Task task;
    TreeType tree_type;
    bool binary_features;
  };
  // Nine configurations; the last two train on the all-binary rows.
  const Kind kinds[] = {
      {TrainAlgorithm::Dt, Task::Classification, TreeType::Cart, false},
      {TrainAlgorithm::Dt, Task::Classification, TreeType::C45, false},
      {TrainAlgorithm::Dt, Task::Regression, TreeType::Oblivious, false},
      {TrainAlgorithm::Rf, Task::Classification, TreeType::Randomized, false},
      {TrainAlgorithm::Rf, Task::Regression, TreeType::Cart, false},
      {TrainAlgorithm::Gbm, Task::Classification, TreeType::Oblivious, false},
      {TrainAlgorithm::Gbm, Task::Regression, TreeType::Cart, false},
      {TrainAlgorithm::Dt, Task::Classification, TreeType::Id3, true},
      {TrainAlgorithm::Gbm, Task::Regression, TreeType::Oblivious, true},
  };
  std::vector<Trained> models;
  for (const Kind& kind : kinds) {
    // Regression uses the score itself; gradient boosting classifies two classes; the other
    // classifiers use three.
    std::vector<double> targets = kind.task == Task::Regression           ? regression
                                  : kind.algorithm == TrainAlgorithm::Gbm ? two_classes
                                                                          : classes;
    // The rows are passed by value, so the chosen vector is copied and stays intact for the next
    // configuration; one canary copy per feature.
    auto table = data::Table::with_options(kind.binary_features ? binary : mixed,
                                           std::move(targets), 1, data::NumericBins::automatic());
    require(table.has_value());
    TrainConfig config;
    config.algorithm = kind.algorithm;
    config.task = kind.task;
    config.tree_type = kind.tree_type;
    config.physical_cores = 1;
    config.max_depth = 4;
    config.n_trees = 3;
    config.seed = 7;
    auto model = train(*table, config);
    require(model.has_value());
    // The list starts with signed zeros, 1, NaN and both infinities, so it is never empty and the
    // index range in `cell` cannot wrap.
    Trained trained{std::move(*model), {0.0, -0.0, 1.0, NAN, INFINITY, -INFINITY}};
    for (const auto& feature : trained.model.feature_preprocessing()) {
      for (const auto& boundary : feature.boundaries) {
        trained.interesting.push_back(boundary.upper_bound);
        trained.interesting.push_back(std::nextafter(boundary.upper_bound, INFINITY));
        trained.interesting.push_back(std::nextafter(boundary.upper_bound, -INFINITY));
      }
    }
    models.push_back(std::move(trained));
  }
  return models;
}

// The first flag picks an exact 0 or 1, which binary features need. The second picks a boundary
// value. Otherwise any double the bytes encode is used, NaN and infinities included.
double cell(FuzzedDataProvider& in, const Trained& trained) {
  if (in.ConsumeBool()) return in.PickValueInArray<double>({0.0, 1.0});
  if (in.ConsumeBool()) {
    return trained.interesting[in.ConsumeIntegralInRange<std::size_t>(
        0, trained.interesting.size() - 1)];
  }
  return in.ConsumeFloatingPoint<double>();
}

// The names the named-column checks use for feature j: "f0", "f1", ….
std::string feature_name(std::size_t j) { return "f" + std::to_string(j); }

// Results of the same rows through every dense form, and of each row alone.
void check_dense_forms_agree(const Model& model, const std::vector<std::vector<double>>& rows) {
  const std::uint64_t n_features = model.n_features();
  const auto by_rows = model.predict_rows(rows);
  // The rows are transposed into one column per feature, and each column is copied under its name,
  // so all three forms carry the same cells.
  std::vector<std::vector<double>> columns(n_features);
  std::map<std::string, std::vector<double>> named;
  for (std::size_t j = 0; j < n_features; ++j) {
    for (const auto& row : rows) columns[j].push_back(row[j]);
    named[feature_name(j)] = columns[j];
  }
  const auto by_columns = model.predict_matrix_columns(columns, rows.size());
  const auto by_names = model.predict_named_columns(named);
  // The three forms must accept or reject together; a rejection must carry a message.
  require(by_rows.has_value() == by_columns.has_value() &&
          by_rows.has_value() == by_names.has_value());
  if (!by_rows) {
    require(!by_rows.error().to_string().empty());
    return;
  }
  // Compared bit by bit, so NaN predictions match each other and -0.0 differs from 0.0.
  require(fuzz::same_bits(*by_rows, *by_columns) && fuzz::same_bits(*by_rows, *by_names));
  // Only the first four rows are predicted one at a time, which bounds the extra work per input.
  for (std::size_t r = 0; r < rows.size() && r < 4; ++r) {
    const auto alone = model.predict_rows({rows[r]});
    require(alone.has_value() && fuzz::same_bits(*alone, {(*by_rows)[r]}));
  }
  // Probabilities from rows and from named columns must match bit for bit, and every entry must
  // lie in [0, 1].
  if (model.class_labels().has_value()) {
    const auto proba_rows = model.predict_proba_rows(rows);
    const auto proba_names = model.predict_proba_named_columns(named);
    require(proba_rows.has_value() && proba_names.has_value() &&
            fuzz::same_bits(proba_rows->values, proba_names->values));
    for (const double p : proba_rows->values) require(p >= 0.0 && p <= 1.0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Trained once, on the first input, and reused by every later input in the process.
  static const std::vector<Trained> models = train_models();
  FuzzedDataProvider in(data, size);
  const Trained& trained = models[in.ConsumeIntegralInRange<std::size_t>(0, models.size() - 1)];
  const Model& model = trained.model;
  const std::uint64_t n_features = model.n_features();
  // Zero rows is allowed, so each form also gets an empty input.
  const std::size_t n_rows = in.ConsumeIntegralInRange<std::size_t>(0, kMaxRows);

  switch (in.ConsumeIntegralInRange<int>(0, 2)) {
    case 0: {  // rows, a few of another length
      std::vector<std::vector<double>> rows(n_rows);
      bool ragged = false;
      for (auto& row : rows) {
        std::size_t length = n_features;
        // About one row in sixteen draws a length from 0 to n_features + 2, which can still equal
        // n_features; `ragged` records only a real mismatch.
        if (in.ConsumeIntegralInRange<int>(0, 15) == 0) {
          length = in.ConsumeIntegralInRange<std::size_t>(0, n_features + 2);
        }
        ragged = ragged || length != n_features;
        for (std::size_t j = 0; j < length; ++j) row.push_back(cell(in, trained));
      }
      // Any row of the wrong length must make the whole call fail with a message.
      if (ragged) {
        const auto result = model.predict_rows(rows);
        require(!result.has_value() && !result.error().to_string().empty());
      } else {
        check_dense_forms_agree(model, rows);
      }
      return 0;
    }
    case 1: {  // named columns: any names, any lengths
      // Besides the valid names f0..f4, the list holds near misses: a sign, a leading zero,
      // another case, a bare prefix, an empty name, a foreign name and an index too large for 64
      // bits.
      static const char* const kNames[] = {"f0", "f1", "f2", "f3", "f4", "f+1", "f01", "f",
                                           "F0", "x",  "",   "f18446744073709551617"};
      std::map<std::string, std::vector<double>> named;
      const std::size_t n_names = in.ConsumeIntegralInRange<std::size_t>(0, 6);
      for (std::size_t k = 0; k < n_names; ++k) {
        // A name drawn twice reuses its entry, and clear() makes the later column replace the
        // earlier one.
        std::vector<double>& column = named[in.PickValueInArray(kNames)];
        column.clear();
        // Half the columns match n_rows; the rest take any length up to kMaxRows, so lengths can
        // disagree.
        const std::size_t length = in.ConsumeBool() ? n_rows : in.ConsumeIntegralInRange<std::size_t>(0, kMaxRows);
        for (std::size_t r = 0; r < length; ++r) column.push_back(cell(in, trained));
      }
      const auto result = model.predict_named_columns(named);
      if (!result) {
        require(!result.error().to_string().empty());
        return 0;
      }
      // Accepted: the model's own names, equal lengths; the rows they make predict the same.
      std::vector<std::vector<double>> rows(result->size(), std::vector<double>(n_features));
      for (std::size_t j = 0; j < n_features; ++j) {
        const std::vector<double>& column = named.at(feature_name(j));
        require(column.size() == rows.size());
        for (std::size_t r = 0; r < rows.size(); ++r) rows[r][j] = column[r];
      }
      const auto by_rows = model.predict_rows(rows);
      require(by_rows.has_value() && fuzz::same_bits(*by_rows, *result));
      return 0;
    }
    case 2: {  // sparse binary columns: one position list per feature or fewer, any positions
      // The declared feature count is either the model's or any value 0..8, so it can disagree
      // with the model.
      const std::uint64_t declared = in.ConsumeBool() ? n_features
                                                      : in.ConsumeIntegralInRange<std::uint64_t>(0, 8);
      // Either one list per feature or one fewer; with no features the only choice is zero lists.
      const std::size_t n_lists = in.ConsumeIntegralInRange<std::size_t>(
          n_features == 0 ? 0 : n_features - 1, n_features);
      std::vector<std::vector<std::uint64_t>> lists(n_lists);
      for (auto& list : lists) {
        const std::size_t count = in.ConsumeIntegralInRange<std::size_t>(0, 8);
        for (std::size_t k = 0; k < count; ++k) {
          // Half the positions are any 64-bit value; the rest lie in 0..n_rows inclusive, where
          // n_rows itself is one past the last row. Duplicates are possible.
          list.push_back(in.ConsumeBool() ? in.ConsumeIntegral<std::uint64_t>()
                                          : in.ConsumeIntegralInRange<std::uint64_t>(0, n_rows));
        }
      }
      const auto result = model.predict_sparse_binary_columns(n_rows, declared, lists);
      if (!result) {
        require(!result.error().to_string().empty());
        return 0;
      }
      // Rebuilds the same rows densely: features without a list stay 0, and a repeated position
      // sets 1 again. The indexing relies on acceptance meaning every position is below n_rows.
      std::vector<std::vector<double>> rows(n_rows, std::vector<double>(n_features, 0.0));
      for (std::size_t j = 0; j < lists.size(); ++j) {
        for (const std::uint64_t position : lists[j]) rows[position][j] = 1.0;
      }
      const auto by_rows = model.predict_rows(rows);
      require(by_rows.has_value() && fuzz::same_bits(*by_rows, *result));
      return 0;
    }
  }
  return 0;
}
