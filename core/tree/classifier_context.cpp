/*
 * Builds the class vocabulary of a target column and implements the TreeContext queries that the
 * classification builders share. distinct_sorted_keys produces the sorted distinct total-order
 * keys of the targets, and build_class_vocabulary turns them back into labels and a class index
 * for each row. TreeContext::create resolves features, bins and layout once per tree; the
 * remaining members answer per-node questions: the leaf rules, candidate features, occupied bins
 * and pool choice.
 */
#include "core/tree/classifier_context.hpp"

#include <algorithm>
#include <limits>

#include "core/tree/learner.hpp"
#include "platform/total_order.hpp"

namespace arborvane::core::classification {

namespace {

using platform::total_order_key;

// Past this many distinct targets the vocabulary is built by sorting every key instead of by
// insertion into a small sorted list.
constexpr std::size_t kSmallVocabulary = 64;

std::vector<std::uint64_t> distinct_sorted_keys(std::span<const double> targets) {
  std::vector<std::uint64_t> keys;
  std::uint64_t last = 0;
  bool have_last = false;
  for (const double target : targets) {
    const std::uint64_t key = total_order_key(target);
    // A run of equal consecutive targets is skipped without a search, so a target column sorted or
    // grouped by class costs one comparison per row.
    if (have_last && key == last) continue;
    const auto at = std::lower_bound(keys.begin(), keys.end(), key);
    if (at == keys.end() || *at != key) {
      // When a 65th distinct key appears, the sorted insertion list is abandoned, and all keys are
      // sorted and deduplicated in one pass instead.
      if (keys.size() == kSmallVocabulary) {
        keys.clear();
        keys.reserve(targets.size());
        for (const double t : targets) keys.push_back(total_order_key(t));
        std::sort(keys.begin(), keys.end());
        keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
        return keys;
      }
      keys.insert(at, key);
    }
    last = key;
    have_last = true;
  }
  return keys;
}

}  // namespace

ClassVocabulary build_class_vocabulary(std::span<const double> targets) {
  const std::vector<std::uint64_t> keys = distinct_sorted_keys(targets);
  // The number of distinct labels must fit the ClassIndex range, because each row's class index is
  // stored as a ClassIndex.
  AV_CHECK(keys.size() <= std::numeric_limits<ClassIndex>::max(), "class count fits 32 bits");
  ClassVocabulary vocabulary;
  vocabulary.labels.reserve(keys.size());
  // Labels are recovered from their keys, so -0.0 and +0.0 stay distinct.
  for (const std::uint64_t key : keys) {
    // A key with its top bit set has that bit cleared, and any other key is bitwise complemented,
    // which gives the bits of the original double.
    const std::uint64_t bits = (key >> 63) != 0 ? key & ~(std::uint64_t{1} << 63) : ~key;
    vocabulary.labels.push_back(std::bit_cast<double>(bits));
  }
  vocabulary.classes.resize(targets.size());
  std::uint64_t last_key = 0;
  ClassIndex last_class = 0;
  bool have_last = false;
  for (std::size_t row = 0; row < targets.size(); ++row) {
    const std::uint64_t key = total_order_key(targets[row]);
    // A row whose key equals the previous row's key reuses that row's class, so only key changes
    // need a binary search.
    if (!have_last || key != last_key) {
      const auto at = std::lower_bound(keys.begin(), keys.end(), key);
      AV_CHECK(at != keys.end() && *at == key,
               "target value must exist in class label vocabulary");
      last_class = static_cast<ClassIndex>(at - keys.begin());
      last_key = key;
      have_last = true;
    }
    vocabulary.classes[row] = last_class;
  }
  return vocabulary;
}

std::vector<std::uint64_t> class_counts(std::span<const ClassIndex> classes,
                                        std::size_t class_count) {
  std::vector<std::uint64_t> counts(class_count, 0);
  // Every class index must be below class_count; there is no bounds check here.
  for (const ClassIndex k : classes) ++counts[k];
  return counts;
}

std::uint64_t majority_class(std::span<const std::uint64_t> counts) {
  std::uint64_t best = 0;
  for (std::size_t k = 1; k < counts.size(); ++k) {
    // The strict comparison keeps the earlier index on ties: counts {3,5,5} give 1. Empty counts
    // give 0.
    if (counts[k] > counts[best]) best = k;
  }
  return best;
}

TreeContext TreeContext::create(const data::TableAccess& table,
                                std::vector<ClassIndex> class_of_row, std::size_t class_count,
                                TreeType tree_type, Criterion criterion,
                                const DecisionTreeOptions& options, platform::ThreadPool* pool,
                                const ForestSample* sample) {
  TreeContext context;
  context.features = describe_features(table);
  context.bins = sample_bins(table, context.features, sample, pool);
  context.layout = HistogramLayout(context.features);
  context.class_of_row = std::move(class_of_row);
  context.class_count = class_count;
  for (const FeatureInfo& feature : context.features) {
    // bin_cap is the largest slot count of any feature, and the builders use it to size scoring
    // work estimates.
    context.bin_cap = std::max(context.bin_cap, feature.slots);
  }
  context.tree_type = tree_type;
  context.criterion = criterion;
  context.options = options;
  context.pool = pool;
  return context;
}

bool TreeContext::stops_before_scoring(std::uint64_t n, std::uint64_t depth,
                                       std::span<const std::uint64_t> counts) const {
  // The checks on row count, depth and min_samples_split come before the class scan, so an empty
  // node never reaches the find.
  if (n == 0 || depth >= options.max_depth || n < options.min_samples_split) return true;
  // With n > 0 the rows share the first row's class exactly when one class holds all of them.
  return std::find(counts.begin(), counts.end(), n) != counts.end();
}

std::vector<std::uint64_t> TreeContext::node_candidates(std::uint64_t depth,
                                                        std::span<const RowIndex> rows) const {
  const std::uint64_t seed =
      options.max_features ? node_seed(depth, options.seed, seed_salt::kClassificationNode, rows)
                           : 0;
  return candidate_features(feature_count(), options.max_features, seed);
}

std::vector<std::uint16_t> TreeContext::observed_bins(const ClassHistograms& histograms,
                                                      std::uint64_t feature,
                                                      std::span<const RowIndex> rows) const {
  // The histogram is scanned when rows times 4 is at least the slot count. For example, with 300
  // slots, 100 rows scan the histogram, while 50 rows read their own bins and then sort and
  // deduplicate them.
  if (rows.size() * 4 >= features[feature].slots) {
    return core::observed_bins(histograms.feature(feature), class_count);
  }
  std::vector<std::uint16_t> observed;
  bins.feature_bins(feature, rows, observed);
  std::sort(observed.begin(), observed.end());
  observed.erase(std::unique(observed.begin(), observed.end()), observed.end());
  return observed;
}

platform::ThreadPool* TreeContext::pool_for(std::size_t work) const {
  return parallel_work::pool_for(pool, work, min_parallel_work);
}

}  // namespace arborvane::core::classification
