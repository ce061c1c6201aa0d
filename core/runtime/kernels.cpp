/*
 * Reference inference over the lowered runtime variants, reading bins either from a table or from
 * a column-major binned matrix. Single rows go through value_row and proba_row, which recurse into
 * forest and boosted members; classifiers answer point predictions by taking their probability row
 * and picking a label. The matrix paths work a chunk of rows per tree through the executor,
 * combine forest and boosted members column by column, and turn probability rows into labels in
 * the same way. column_major_matrix copies a table's bins into the compact column form that the
 * matrix paths read.
 */
#include "core/runtime/kernels.hpp"

#include <algorithm>
#include <array>
#include <tuple>
#include <utility>

#include "platform/check.hpp"
#include "platform/overloaded.hpp"

namespace arborvane::core {

using platform::Overloaded;

namespace {

constexpr const char* kNodeText = "node index within the runtime";
constexpr const char* kLeafText = "leaf index within the leaf values";

std::unexpected<PredictError> requires_classification() {
  return std::unexpected(PredictError{PredictError::ProbabilityPredictionRequiresClassification{}});
}

// The bin of feature f for one row: from a table, or from a column-major matrix.
struct TableRow {
  const data::TableAccess& table;
  std::uint64_t row;
  std::uint16_t operator()(std::uint64_t feature) const {
    return table.binned_value(feature, row);
  }
};
struct MatrixRow {
  const ColumnMajorBinnedMatrix& matrix;
  std::uint64_t row;
  std::uint16_t operator()(std::uint64_t feature) const { return matrix.bin(feature, row); }
};

// The leaf a binary layout ends on. Jumps only go forward, so the walk ends.
template <class Leaf, class Node, class Bins>
const Leaf& binary_walk(const std::vector<Node>& nodes, const Bins& bins) {
  // The walk starts at node 0, so a binary layout's root is its first node.
  std::uint64_t i = 0;
  for (;;) {
    AV_CHECK(i < nodes.size(), kNodeText);
    if (const auto* leaf = std::get_if<Leaf>(&nodes[i])) return *leaf;
    const OptimizedBranch& branch = std::get<OptimizedBranch>(nodes[i]);
    // Every branch must jump strictly forward, and the fall-through adds one, so i grows on each
    // step and the bound check at the top ends any walk within nodes.size() steps.
    AV_CHECK(branch.jump_index > i, "branch jumps forward");
    const bool go = bins(branch.feature_index) > branch.threshold_bin;
    // jump_if_greater says which outcome takes the jump: when the comparison result equals it the
    // walk goes to jump_index, otherwise to the next node.
    i = go == branch.jump_if_greater ? branch.jump_index : i + 1;
  }
}

template <class Bins>
const std::vector<double>& standard_walk(const optimized::StandardClassifier& tree,
                                         const Bins& bins) {
  std::uint64_t i = tree.root;
  for (std::size_t steps = 0;; ++steps) {
    // Children here are plain indices that may point anywhere, so a step counter bounds the walk:
    // more than nodes.size() steps fails the check instead of looping.
    AV_CHECK(i < tree.nodes.size() && steps <= tree.nodes.size(), kNodeText);
    const std::vector<double>* answer = nullptr;
    std::visit(Overloaded{
                   [&](const optimized_classifier_node::Leaf& leaf) {
                     answer = &leaf.probabilities;
                   },
                   [&](const optimized_classifier_node::Binary& node) {
                     // children[0] takes bins at or below the threshold, children[1] bins above
                     // it.
                     i = node.children[bins(node.feature_index) > node.threshold_bin ? 1 : 0];
                   },
                   [&](const optimized_classifier_node::Multiway& node) {
                     const std::uint64_t bin = bins(node.feature_index);
                     // A bin past max_bin_index, past the end of the lookup table, or mapped to
                     // kNoBranch ends the walk on the node's fallback probabilities instead of a
                     // child.
                     if (bin > node.max_bin_index || bin >= node.child_lookup.size() ||
                         node.child_lookup[bin] == kNoBranch) {
                       answer = &node.fallback_probabilities;
                     } else {
                       i = node.child_lookup[bin];
                     }
                   },
               },
               tree.nodes[i]);
    if (answer != nullptr) return *answer;
  }
}

template <class Tree, class Bins>
std::uint64_t oblivious_leaf(const Tree& tree, const Bins& bins) {
  // Levels past the shorter of the two lists are ignored. Each level appends one bit, with the
  // first level as the highest bit: outcomes 1, 0, 1 give index 0 -> 1 -> 2 -> 5.
  const std::size_t levels = std::min(tree.feature_indices.size(), tree.threshold_bins.size());
  std::uint64_t index = 0;
  for (std::size_t l = 0; l < levels; ++l) {
    index = 2 * index + (bins(tree.feature_indices[l]) > tree.threshold_bins[l] ? 1 : 0);
  }
  AV_CHECK(index < tree.leaf_values.size(), kLeafText);
  return index;
}

// A two-entry row from one score: entry 1 is sigmoid(raw), entry 0 its complement.
std::vector<double> sigmoid_row(double raw) {
  const double p = sigmoid(raw);
  return {1.0 - p, p};
}

// Declared ahead because value_row's classifier branches call proba_row and proba_row's boosted
// branch calls value_row for its member trees.
template <class Bins>
std::expected<std::vector<double>, PredictError> proba_row(const OptimizedRuntime& runtime,
                                                           const Bins& bins);

template <class Bins>
double value_row(const OptimizedRuntime& runtime, const Bins& bins) {
  // The check assumes every classifier variant yields a probability row; the label comes from
  // label_of over that row.
  const auto by_label = [&](const std::vector<double>& labels) {
    const auto row = proba_row(runtime, bins);
    AV_CHECK(row.has_value(), "classifier runtime supports probability prediction");
    return label_of(*row, labels);
  };
  return std::visit(
      Overloaded{
          [&](const optimized::BinaryRegressor& tree) {
            return binary_walk<optimized_binary_regressor_node::Leaf>(tree.nodes, bins).value;
          },
          [&](const optimized::ObliviousRegressor& tree) {
            return tree.leaf_values[oblivious_leaf(tree, bins)];
          },
          [&](const optimized::ForestRegressor& forest) {
            AV_CHECK(!forest.trees.empty(), "random forest holds trees");
            // The sum starts at -0.0 so that adding only -0.0 terms keeps -0.0, where +0.0 would
            // turn the result into +0.0. The forest's value is the plain mean of its member
            // values.
            double sum = -0.0;
            for (const OptimizedRuntime& tree : forest.trees) sum += value_row(tree, bins);
            return sum / static_cast<double>(forest.trees.size());
          },
          [&](const optimized::BoostedRegressor& boosted) {
            double sum = -0.0;
            // Only indices present in both lists count, so extra trees or extra weights are
            // skipped. The weighted member values are summed in tree order and base_score is added
            // last, an order the matrix path does not share.
            const std::size_t n = std::min(boosted.trees.size(), boosted.tree_weights.size());
            for (std::size_t i = 0; i < n; ++i) {
              sum += boosted.tree_weights[i] * value_row(boosted.trees[i], bins);
            }
            return boosted.base_score + sum;
          },
          [&](const optimized::BinaryClassifier& tree) { return by_label(tree.class_labels); },
          [&](const optimized::StandardClassifier& tree) { return by_label(tree.class_labels); },
          [&](const optimized::ObliviousClassifier& tree) { return by_label(tree.class_labels); },
          [&](const optimized::ForestClassifier& forest) { return by_label(forest.class_labels); },
          [&](const optimized::BoostedBinaryClassifier& boosted) {
            return by_label(boosted.class_labels);
          },
      },
      runtime.variant);
}

template <class Bins>
std::expected<std::vector<double>, PredictError> proba_row(const OptimizedRuntime& runtime,
                                                           const Bins& bins) {
  using Result = std::expected<std::vector<double>, PredictError>;
  return std::visit(
      Overloaded{
          [&](const optimized::BinaryClassifier& tree) -> Result {
            return binary_walk<optimized_binary_classifier_node::Leaf>(tree.nodes, bins)
                .probabilities;
          },
          [&](const optimized::StandardClassifier& tree) -> Result {
            return standard_walk(tree, bins);
          },
          [&](const optimized::ObliviousClassifier& tree) -> Result {
            return tree.leaf_values[oblivious_leaf(tree, bins)];
          },
          [&](const optimized::ForestClassifier& forest) -> Result {
            AV_CHECK(!forest.trees.empty(), "random forest holds trees");
            // Member rows are added entry by entry and then divided by the tree count. The first
            // member's row sets the width, and a narrower later member adds only to the leading
            // entries. The first member error is returned at once.
            Result total = proba_row(forest.trees.front(), bins);
            if (!total) return total;
            for (std::size_t t = 1; t < forest.trees.size(); ++t) {
              const Result part = proba_row(forest.trees[t], bins);
              if (!part) return part;
              const std::size_t width = std::min(total->size(), part->size());
              for (std::size_t k = 0; k < width; ++k) (*total)[k] += (*part)[k];
            }
            for (double& p : *total) p /= static_cast<double>(forest.trees.size());
            return total;
          },
          [&](const optimized::BoostedBinaryClassifier& boosted) -> Result {
            // The same weighted sum as the boosted regressor, turned into a two-class row through
            // sigmoid_row.
            double sum = -0.0;
            const std::size_t n = std::min(boosted.trees.size(), boosted.tree_weights.size());
            for (std::size_t i = 0; i < n; ++i) {
              sum += boosted.tree_weights[i] * value_row(boosted.trees[i], bins);
            }
            return sigmoid_row(boosted.base_score + sum);
          },
          [](const optimized::BinaryRegressor&) -> Result { return requires_classification(); },
          [](const optimized::ObliviousRegressor&) -> Result { return requires_classification(); },
          [](const optimized::ForestRegressor&) -> Result { return requires_classification(); },
          [](const optimized::BoostedRegressor&) -> Result { return requires_classification(); },
      },
      runtime.variant);
}

// Probability rows of equal width into one flat record.
ProbabilityRows flatten_rows(const std::vector<std::vector<double>>& rows, std::size_t width) {
  // n_classes is the width passed in, and every row must match it, so the flat record holds n_rows
  // * width values in row order.
  ProbabilityRows result{.n_rows = rows.size(), .n_classes = width, .values = {}};
  result.values.reserve(rows.size() * width);
  for (const std::vector<double>& row : rows) {
    AV_CHECK(row.size() == width, "probability rows of one width");
    result.values.insert(result.values.end(), row.begin(), row.end());
  }
  return result;
}

ProbabilityRows walk_rows(const OptimizedRuntime& runtime, const ColumnMajorBinnedMatrix& matrix,
                          std::size_t width) {
  // Each row is walked on its own through proba_row; the executor is not used.
  std::vector<std::vector<double>> rows;
  rows.reserve(matrix.n_rows);
  for (std::uint64_t r = 0; r < matrix.n_rows; ++r) {
    auto row = proba_row(runtime, MatrixRow{matrix, r});
    AV_CHECK(row.has_value(), "classifier runtime supports probability prediction");
    rows.push_back(std::move(*row));
  }
  // The width passed in counts only for an empty matrix; otherwise the first row's width wins and
  // flatten_rows checks every other row against it.
  if (!rows.empty()) width = rows.front().size();
  return flatten_rows(rows, width);
}

std::vector<double> labels_of(const ProbabilityRows& rows, const std::vector<double>& labels) {
  std::vector<double> out(rows.n_rows);
  for (std::uint64_t r = 0; r < rows.n_rows; ++r) {
    // Row r covers values[r * n_classes, (r + 1) * n_classes); with 3 classes, row 2 is entries 6
    // to 8.
    out[r] = label_of(std::span<const double>(rows.values).subspan(r * rows.n_classes,
                                                                   rows.n_classes),
                      labels);
  }
  return out;
}

}  // namespace

double label_of(std::span<const double> probabilities, const std::vector<double>& class_labels) {
  // The label sits at the position argmax_class picks out of the row, and that position must lie
  // within class_labels.
  const std::uint64_t index = argmax_class(probabilities.data(), probabilities.size());
  AV_CHECK(index < class_labels.size(), "class index within the class labels");
  return class_labels[index];
}

const std::vector<double>& runtime_class_labels(const OptimizedRuntime& runtime) {
  // Regressors get one function-local empty list, so the returned reference stays valid after the
  // call.
  static const std::vector<double> none;
  return std::visit(
      Overloaded{
          [](const optimized::BinaryClassifier& t) -> const std::vector<double>& {
            return t.class_labels;
          },
          [](const optimized::StandardClassifier& t) -> const std::vector<double>& {
            return t.class_labels;
          },
          [](const optimized::ObliviousClassifier& t) -> const std::vector<double>& {
            return t.class_labels;
          },
          [](const optimized::ForestClassifier& t) -> const std::vector<double>& {
            return t.class_labels;
          },
          [](const optimized::BoostedBinaryClassifier& t) -> const std::vector<double>& {
            return t.class_labels;
          },
          [](const optimized::BinaryRegressor&) -> const std::vector<double>& { return none; },
          [](const optimized::ObliviousRegressor&) -> const std::vector<double>& { return none; },
          [](const optimized::ForestRegressor&) -> const std::vector<double>& { return none; },
          [](const optimized::BoostedRegressor&) -> const std::vector<double>& { return none; },
      },
      runtime.variant);
}

// Single-row entry points: each wraps its source in TableRow or MatrixRow and runs the same
// recursive walks.
double predict_table_row(const OptimizedRuntime& runtime, const data::TableAccess& table,
                         std::uint64_t row) {
  return value_row(runtime, TableRow{table, row});
}

std::expected<std::vector<double>, PredictError> predict_proba_table_row(
    const OptimizedRuntime& runtime, const data::TableAccess& table, std::uint64_t row) {
  return proba_row(runtime, TableRow{table, row});
}

double predict_binned_row_from_columns(const OptimizedRuntime& runtime,
                                       const ColumnMajorBinnedMatrix& matrix, std::uint64_t row) {
  return value_row(runtime, MatrixRow{matrix, row});
}

std::expected<std::vector<double>, PredictError> predict_proba_binned_row_from_columns(
    const OptimizedRuntime& runtime, const ColumnMajorBinnedMatrix& matrix, std::uint64_t row) {
  return proba_row(runtime, MatrixRow{matrix, row});
}

// Partitions rows through the tree instead of walking each row alone. rows holds chunk-local row
// numbers; at each branch its slice is reordered so rows that fall through come first and rows
// that jump come last, and both groups become new work items. Each row ends at one leaf, so every
// entry of out is written once.
void predict_binary_regressor_column_major_matrix(const optimized::BinaryRegressor& tree,
                                                  const ColumnMajorBinnedMatrix& matrix,
                                                  std::uint64_t first_row,
                                                  std::span<double> out) {
  const std::size_t m = out.size();
  if (m == 0) return;
  std::vector<std::uint64_t> rows(m);
  for (std::size_t j = 0; j < m; ++j) rows[j] = j;
  // Work items (node, begin, end): the rows [begin, end) of `rows` sit at that node.
  std::vector<std::tuple<std::uint64_t, std::size_t, std::size_t>> stack{{0, 0, m}};
  while (!stack.empty()) {
    // A reference into the stack's last element: the node step below edits the item in place, and
    // the branch case copies its fields before pop_back, since popping or pushing can leave the
    // reference dangling.
    auto& [node, begin, end] = stack.back();
    AV_CHECK(node < tree.nodes.size(), kNodeText);
    if (const auto* leaf = std::get_if<optimized_binary_regressor_node::Leaf>(&tree.nodes[node])) {
      for (std::size_t j = begin; j < end; ++j) out[rows[j]] = leaf->value;
      stack.pop_back();
      continue;
    }
    const OptimizedBranch& branch = std::get<OptimizedBranch>(tree.nodes[node]);
    AV_CHECK(branch.jump_index > node, "branch jumps forward");
    if (branch.jump_index == node + 1) {
      node += 1;  // both sides lead to the same node: no row is read
      continue;
    }
    const CompactBinnedColumn& column = matrix.columns.at(branch.feature_index);
    std::size_t j = begin;
    std::size_t k = end;
    // Two-pointer partition: rows[begin, k) fall through and rows[k, end) jump. A jumping row is
    // swapped to the end without advancing j, so the row swapped in is tested next. Order inside a
    // group is lost, which is harmless because out is written at rows[j].
    while (j < k) {
      const bool go = column.at(first_row + rows[j]) > branch.threshold_bin;
      if (go == branch.jump_if_greater) {
        std::swap(rows[j], rows[k - 1]);
        --k;
      } else {
        ++j;
      }
    }
    const std::uint64_t fall_through = node + 1;
    const std::size_t group_begin = begin;
    const std::size_t group_end = end;
    const std::uint64_t jump = branch.jump_index;
    stack.pop_back();
    // Empty groups are not pushed. The fall-through group goes on last, so it is handled first.
    if (k < group_end) stack.emplace_back(jump, k, group_end);
    if (group_begin < k) stack.emplace_back(fall_through, group_begin, k);
  }
}

// Rows are taken in batches of 8: per level, one column and threshold serve all 8 rows before the
// leaf values are read. The out.size() % 8 rows left over use the per-row loop; 21 rows give two
// batches (rows 0 to 15) and 5 tail rows.
void predict_oblivious_column_major_matrix(const optimized::ObliviousRegressor& tree,
                                           const ColumnMajorBinnedMatrix& matrix,
                                           std::uint64_t first_row, std::span<double> out) {
  constexpr std::size_t kBatch = 8;
  const std::size_t levels = std::min(tree.feature_indices.size(), tree.threshold_bins.size());
  const auto leaf_value = [&](std::uint64_t index) {
    AV_CHECK(index < tree.leaf_values.size(), kLeafText);
    return tree.leaf_values[index];
  };
  std::size_t j = 0;
  for (; j + kBatch <= out.size(); j += kBatch) {
    std::array<std::uint64_t, kBatch> index{};
    for (std::size_t l = 0; l < levels; ++l) {
      const CompactBinnedColumn& column = matrix.columns.at(tree.feature_indices[l]);
      const std::uint16_t threshold = tree.threshold_bins[l];
      for (std::size_t b = 0; b < kBatch; ++b) {
        index[b] = 2 * index[b] + (column.at(first_row + j + b) > threshold ? 1 : 0);
      }
    }
    for (std::size_t b = 0; b < kBatch; ++b) out[j + b] = leaf_value(index[b]);
  }
  for (; j < out.size(); ++j) {
    std::uint64_t index = 0;
    for (std::size_t l = 0; l < levels; ++l) {
      index = 2 * index +
              (matrix.bin(tree.feature_indices[l], first_row + j) > tree.threshold_bins[l] ? 1 : 0);
    }
    out[j] = leaf_value(index);
  }
}

std::vector<double> predict_column_major_matrix(const OptimizedRuntime& runtime,
                                                const ColumnMajorBinnedMatrix& matrix,
                                                const InferenceExecutor& executor) {
  // Classifiers compute their whole probability matrix and then pick one label per row with
  // labels_of.
  const auto by_label = [&](const std::vector<double>& labels) {
    const auto rows = predict_proba_column_major_matrix(runtime, matrix, executor);
    AV_CHECK(rows.has_value(), "classifier runtime supports probability prediction");
    return labels_of(*rows, labels);
  };
  return std::visit(
      Overloaded{
          [&](const optimized::BinaryRegressor& tree) {
            std::vector<double> out(matrix.n_rows, 0.0);
            // fill_chunks hands each call its first row, which the kernel adds to chunk-local row
            // numbers when reading columns.
            executor.fill_chunks(out, kBinaryRegressorChunk,
                                 [&](std::uint64_t first, std::span<double> chunk) {
                                   predict_binary_regressor_column_major_matrix(tree, matrix,
                                                                                first, chunk);
                                 });
            return out;
          },
          [&](const optimized::ObliviousRegressor& tree) {
            std::vector<double> out(matrix.n_rows, 0.0);
            executor.fill_chunks(out, kObliviousChunk,
                                 [&](std::uint64_t first, std::span<double> chunk) {
                                   predict_oblivious_column_major_matrix(tree, matrix, first,
                                                                         chunk);
                                 });
            return out;
          },
          [&](const optimized::ForestRegressor& forest) {
            AV_CHECK(!forest.trees.empty(), "random forest holds trees");
            // Each member's full prediction is computed, possibly on the pool, then added row by
            // row; the sum is divided by the tree count at the end.
            std::vector<double> out =
                predict_column_major_matrix(forest.trees.front(), matrix, executor);
            for (std::size_t t = 1; t < forest.trees.size(); ++t) {
              const std::vector<double> part =
                  predict_column_major_matrix(forest.trees[t], matrix, executor);
              const std::size_t n = std::min(out.size(), part.size());
              for (std::size_t r = 0; r < n; ++r) out[r] += part[r];
            }
            for (double& value : out) value /= static_cast<double>(forest.trees.size());
            return out;
          },
          [&](const optimized::BoostedRegressor& boosted) {
            // Each row starts at base_score and gets weight times member value added tree by tree.
            // value_row instead sums the products first and adds base_score last, so single-row
            // and matrix results can differ in the last bits.
            std::vector<double> out(matrix.n_rows, boosted.base_score);
            const std::size_t n = std::min(boosted.trees.size(), boosted.tree_weights.size());
            for (std::size_t i = 0; i < n; ++i) {
              const std::vector<double> part =
                  predict_column_major_matrix(boosted.trees[i], matrix, executor);
              const std::size_t rows = std::min(out.size(), part.size());
              for (std::size_t r = 0; r < rows; ++r) {
                out[r] = out[r] + part[r] * boosted.tree_weights[i];
              }
            }
            return out;
          },
          [&](const optimized::BinaryClassifier& tree) { return by_label(tree.class_labels); },
          [&](const optimized::StandardClassifier& tree) { return by_label(tree.class_labels); },
          [&](const optimized::ObliviousClassifier& tree) { return by_label(tree.class_labels); },
          [&](const optimized::ForestClassifier& forest) { return by_label(forest.class_labels); },
          [&](const optimized::BoostedBinaryClassifier& boosted) {
            return by_label(boosted.class_labels);
          },
      },
      runtime.variant);
}

std::expected<ProbabilityRows, PredictError> predict_proba_column_major_matrix(
    const OptimizedRuntime& runtime, const ColumnMajorBinnedMatrix& matrix,
    const InferenceExecutor& executor) {
  using Result = std::expected<ProbabilityRows, PredictError>;
  return std::visit(
      Overloaded{
          [&](const optimized::BinaryClassifier& tree) -> Result {
            // Single-tree classifiers fall back to row-by-row walks; the label count serves as
            // width only for an empty matrix.
            return walk_rows(runtime, matrix, tree.class_labels.size());
          },
          [&](const optimized::StandardClassifier& tree) -> Result {
            return walk_rows(runtime, matrix, tree.class_labels.size());
          },
          [&](const optimized::ObliviousClassifier& tree) -> Result {
            return walk_rows(runtime, matrix, tree.class_labels.size());
          },
          [&](const optimized::ForestClassifier& forest) -> Result {
            AV_CHECK(!forest.trees.empty(), "random forest holds trees");
            Result total = predict_proba_column_major_matrix(forest.trees.front(), matrix,
                                                             executor);
            if (!total) return total;
            for (std::size_t t = 1; t < forest.trees.size(); ++t) {
              const Result part =
                  predict_proba_column_major_matrix(forest.trees[t], matrix, executor);
              if (!part) return part;
              // Entries beyond the narrower width or past the shorter row count of a member stay
              // as the first member left them.
              const std::uint64_t width = std::min(total->n_classes, part->n_classes);
              const std::uint64_t rows = std::min(total->n_rows, part->n_rows);
              for (std::uint64_t r = 0; r < rows; ++r) {
                for (std::uint64_t c = 0; c < width; ++c) {
                  total->values[r * total->n_classes + c] += part->values[r * part->n_classes + c];
                }
              }
            }
            for (double& p : total->values) p /= static_cast<double>(forest.trees.size());
            return total;
          },
          [&](const optimized::BoostedBinaryClassifier& boosted) -> Result {
            // The same base-first accumulation as the boosted regressor, then one two-entry row
            // per score with sigmoid(score) at entry 1.
            std::vector<double> raw(matrix.n_rows, boosted.base_score);
            const std::size_t n = std::min(boosted.trees.size(), boosted.tree_weights.size());
            for (std::size_t i = 0; i < n; ++i) {
              const std::vector<double> part =
                  predict_column_major_matrix(boosted.trees[i], matrix, executor);
              const std::size_t rows = std::min(raw.size(), part.size());
              for (std::size_t r = 0; r < rows; ++r) {
                raw[r] = raw[r] + part[r] * boosted.tree_weights[i];
              }
            }
            ProbabilityRows result{.n_rows = raw.size(), .n_classes = 2, .values = {}};
            result.values.reserve(2 * raw.size());
            for (const double score : raw) {
              const double p = sigmoid(score);
              result.values.push_back(1.0 - p);
              result.values.push_back(p);
            }
            return result;
          },
          [](const optimized::BinaryRegressor&) -> Result { return requires_classification(); },
          [](const optimized::ObliviousRegressor&) -> Result { return requires_classification(); },
          [](const optimized::ForestRegressor&) -> Result { return requires_classification(); },
          [](const optimized::BoostedRegressor&) -> Result { return requires_classification(); },
      },
      runtime.variant);
}

// Copies each feature's bins out of the table in row order through storage_row. Non-binary 16-bit
// columns go through compact_binned_column; every other column becomes an 8-bit column, with
// binary features reduced to 0 or 1 whatever value they held.
ColumnMajorBinnedMatrix column_major_matrix(const data::TableAccess& table,
                                            std::uint64_t n_features) {
  using Layout = data::BinnedColumnView::Layout;
  ColumnMajorBinnedMatrix matrix;
  matrix.n_rows = table.n_rows();
  matrix.columns.reserve(n_features);
  for (std::uint64_t f = 0; f < n_features; ++f) {
    const data::BinnedColumnView view = table.binned_column_view(f);
    const bool binary = table.is_binary_binned_feature(f);
    if (!binary && view.layout == Layout::U16) {
      std::vector<std::uint16_t> bins(matrix.n_rows);
      for (std::uint64_t r = 0; r < matrix.n_rows; ++r) bins[r] = view.u16[view.storage_row(r)];
      matrix.columns.push_back(compact_binned_column(bins));
      continue;
    }
    // Booleans as 0/1, and numeric bins already held in 8 bits.
    std::vector<std::uint8_t> bins(matrix.n_rows);
    if (view.layout == Layout::U8) {
      for (std::uint64_t r = 0; r < matrix.n_rows; ++r) {
        const std::uint8_t bin = view.u8[view.storage_row(r)];
        bins[r] = binary ? (bin != 0 ? 1 : 0) : bin;
      }
    } else {
      // Only binary features may reach here; a binary feature with a 16-bit layout also lands
      // here, since the first branch takes non-binary 16-bit columns only, and is read through
      // view.value.
      AV_CHECK(binary, "a bit-packed or sparse column holds booleans");
      for (std::uint64_t r = 0; r < matrix.n_rows; ++r) {
        bins[r] = static_cast<std::uint8_t>(view.value(r) != 0 ? 1 : 0);
      }
    }
    matrix.columns.push_back({std::move(bins)});
  }
  return matrix;
}

}  // namespace arborvane::core
