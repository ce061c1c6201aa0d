/*
 * Helpers shared by classifier tests: they build a binned training table, fill tree options, train
 * a classifier, pull the standard or oblivious structure out of its variant, and make a thread
 * pool. A test usually calls them in that order: make_table, then train (optionally with
 * tree_options and make_pool), then standard, oblivious or root_as on the result. Failures are
 * reported through gtest's non-fatal checks. train and root_as still return a default value after
 * such a failure, so the calling test can go on.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "core/tree/classifier.hpp"
#include "data/table.hpp"
#include "tests/cpp/core/bin_table.hpp"
#include "platform/parallel.hpp"

namespace arborvane::core::testing {

using Rows = std::vector<std::vector<double>>;

// A training table whose numeric features get one bin per distinct value, in value order.
inline data::Table make_table(Rows rows, std::vector<double> targets, std::uint64_t canaries = 0) {
  // The canaries count is passed straight through to the table; callers that omit it build tables
  // with zero canaries.
  auto table = data::Table::with_options(std::move(rows), std::move(targets), canaries,
                                         data::NumericBins::fixed(128));
  EXPECT_TRUE(table.has_value());
  return std::move(*table);
}

// The defaults are a depth limit of 8, at least 1 sample per leaf and at least 2 samples to split
// a node.
inline DecisionTreeOptions tree_options(std::uint64_t max_depth = 8,
                                        std::uint64_t min_samples_leaf = 1,
                                        std::uint64_t min_samples_split = 2) {
  DecisionTreeOptions options;
  options.max_depth = max_depth;
  options.min_samples_leaf = min_samples_leaf;
  options.min_samples_split = min_samples_split;
  return options;
}

inline DecisionTreeClassifier train(const data::TableAccess& table, TreeType type,
                                    Criterion criterion = Criterion::Gini,
                                    const DecisionTreeOptions& options = tree_options(),
                                    platform::ThreadPool* pool = nullptr) {
  // train_classifier takes the pool before the options, the reverse of this wrapper's parameter
  // order.
  auto model = train_classifier(table, type, criterion, pool, options);
  if (!model) ADD_FAILURE() << "training failed";
  // After a failure is recorded, a default-constructed classifier is returned so the caller's
  // later checks can still run.
  return model ? std::move(*model) : DecisionTreeClassifier{};
}

inline const StandardClassificationTree& standard(const DecisionTreeClassifier& model) {
  // std::get throws std::bad_variant_access when the model holds the other tree kind, so call this
  // only for a non-oblivious TreeType.
  return std::get<StandardClassificationTree>(model.structure);
}
inline const ObliviousClassificationTree& oblivious(const DecisionTreeClassifier& model) {
  return std::get<ObliviousClassificationTree>(model.structure);
}

// The root node as the given kind; fails the test when it is another kind.
template <class Node>
const Node& root_as(const DecisionTreeClassifier& model) {
  const StandardClassificationTree& tree = standard(model);
  // nodes.at throws if the root index is past the node list; get_if yields null when the root
  // holds a different node alternative.
  const Node* node = std::get_if<Node>(&tree.nodes.at(tree.root));
  if (node == nullptr) {
    ADD_FAILURE() << "root has another node kind";
    // A function-local static default node gives a valid reference to return after the failure. It
    // is shared by every failing call with the same Node type.
    static const Node empty{};
    return empty;
  }
  return *node;
}

inline std::unique_ptr<platform::ThreadPool> make_pool(std::size_t threads) {
  // Each test that needs parallel training gets its own pool with the requested thread count.
  auto pool = platform::ThreadPool::create(threads);
  EXPECT_TRUE(pool.has_value());
  return std::move(*pool);
}

}  // namespace arborvane::core::testing
