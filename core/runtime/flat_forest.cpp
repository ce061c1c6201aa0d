#include "core/runtime/flat_forest.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/lib/inference_table.hpp"
#include "core/lib/probabilities.hpp"
#include "platform/check.hpp"
#include "platform/overloaded.hpp"

namespace arborvane::core {

using platform::Overloaded;

namespace {

constexpr std::uint32_t kFlip = std::uint32_t{1} << 31;
constexpr std::uint32_t kJumpMask = kFlip - 1;
constexpr std::uint16_t kNeverGreater = std::numeric_limits<std::uint16_t>::max();
constexpr double kAlwaysRight = std::numeric_limits<double>::quiet_NaN();

// Rows read and walked together: their node loads are independent, so latencies overlap, and
// the block's values stay in the first-level cache while every tree walks them.
constexpr std::size_t kBlockRows = 64;
// Rows per pool task: many blocks, so a task's start is amortised.
constexpr std::size_t kTaskRows = 1024;
// Trees walked side by side for a single row.
constexpr std::size_t kTreeLanes = 16;
// Oblivious trees deeper than this are left to the reference walks (their perfect-tree form
// would double an already large leaf table).
constexpr std::size_t kMaxObliviousLevels = 20;

template <class V>
inline std::uint32_t step(const FlatForest::Node<V>* nodes, std::uint32_t at, const V* row) {
  const FlatForest::Node<V>& node = nodes[at];
  bool right;
  if constexpr (std::is_same_v<V, double>) {
    right = !(row[node.feature] <= node.threshold);  // NaN goes right, as its bin does
  } else {
    right = row[node.feature] > node.threshold;
  }
  const bool take = right != ((node.jump_flip & kFlip) != 0);
  return take ? (node.jump_flip & kJumpMask) : at + 1;
}

// Whether a numeric feature's raw values can be compared with raw thresholds: the bin of a
// value is then non-decreasing in the value, so "bin > t" is "value above some bound".
bool raw_comparable(const data::FeaturePreprocessing& feature) {
  const auto& b = feature.boundaries;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (std::isnan(b[i].upper_bound)) return false;
    if (i > 0 && (b[i].upper_bound < b[i - 1].upper_bound || b[i].bin < b[i - 1].bin)) {
      return false;
    }
  }
  return true;
}

// The raw threshold c with "bin > t" == !(value <= c) for every value; nullopt when no value
// goes right. NaN thresholds send everything right.
std::optional<double> raw_threshold(const data::FeaturePreprocessing& feature, std::uint16_t t) {
  if (feature.kind == data::FeaturePreprocessing::Kind::Binary) {
    if (t == 0) return 0.5;  // values are exactly 0.0 or 1.0
    return std::nullopt;
  }
  const auto& b = feature.boundaries;
  // Values above every bound, and NaN, take the last bin; an empty list bins everything to 0.
  std::size_t k = 0;
  while (k < b.size() && b[k].bin <= t) ++k;
  if (k == b.size()) return std::nullopt;
  if (k == 0) return kAlwaysRight;
  return b[k - 1].upper_bound;
}

}  // namespace

double RawMatrix::value(std::uint64_t row, std::uint64_t column) const {
  const char* base = columns != nullptr ? columns[column]
                                        : data + static_cast<std::ptrdiff_t>(column) * column_stride;
  const char* at = base + static_cast<std::ptrdiff_t>(row) * row_stride;
  switch (element) {
    case Element::Float64: {
      double v;
      std::memcpy(&v, at, sizeof v);
      return v;
    }
    case Element::Int64: {
      std::int64_t v;
      std::memcpy(&v, at, sizeof v);
      return static_cast<double>(v);
    }
    case Element::Int32: {
      std::int32_t v;
      std::memcpy(&v, at, sizeof v);
      return static_cast<double>(v);
    }
    case Element::Bool: {
      std::uint8_t v;
      std::memcpy(&v, at, sizeof v);
      return v != 0 ? 1.0 : 0.0;
    }
  }
  internal_failure("unknown raw element type");
}

// Lowers runtime trees into the flat arrays; any shape it cannot prove well formed makes the
// whole build give up.
class FlatForest::Builder {
 public:
  Builder(FlatForest& flat) : flat_(flat) {}

  bool add_regressor(const OptimizedRuntime& runtime, double weight) {
    return std::visit(
        Overloaded{
            [&](const optimized::BinaryRegressor& tree) {
              return add_binary(tree.nodes, weight, [&](const auto& leaf) {
                flat_.leaf_values_.back() = leaf.value;
                return true;
              });
            },
            [&](const optimized::ObliviousRegressor& tree) {
              return add_oblivious(tree, weight, [&](double value) {
                flat_.leaf_values_.back() = value;
                return true;
              });
            },
            [](const auto&) { return false; },
        },
        runtime.variant);
  }

  bool add_classifier(const OptimizedRuntime& runtime) {
    return std::visit(
        Overloaded{
            [&](const optimized::BinaryClassifier& tree) {
              width_ = std::nullopt;
              return add_binary(tree.nodes, 1.0,
                                [&](const auto& leaf) { return add_leaf(leaf.probabilities); });
            },
            [&](const optimized::ObliviousClassifier& tree) {
              width_ = std::nullopt;
              return add_oblivious(tree, 1.0, [&](const std::vector<double>& probabilities) {
                return add_leaf(probabilities);
              });
            },
            [](const auto&) { return false; },
        },
        runtime.variant);
  }

 private:
  // Appends one node in both domains; returns its index.
  std::uint32_t add_node() {
    flat_.raw_nodes_.push_back({kAlwaysRight, 0, 0});
    flat_.bin_nodes_.push_back({kNeverGreater, 0, 0});
    flat_.leaf_values_.push_back(0.0);
    flat_.leaf_offsets_.push_back(0);
    return static_cast<std::uint32_t>(flat_.raw_nodes_.size() - 1);
  }

  void make_leaf(std::uint32_t at) {
    flat_.raw_nodes_[at] = {kAlwaysRight, at, 0};           // always right, jump to itself
    flat_.bin_nodes_[at] = {kNeverGreater, at | kFlip, 0};  // never right, jump to itself
  }

  bool make_branch(std::uint32_t at, std::uint64_t feature, std::uint16_t threshold,
                   std::uint32_t jump, bool jump_if_greater) {
    if (feature >= flat_.n_features_) return false;
    const auto f = static_cast<std::uint32_t>(feature);
    const std::uint32_t flip = jump_if_greater ? 0 : kFlip;
    flat_.bin_nodes_[at] = {threshold, jump | flip, f};
    const data::FeaturePreprocessing& pre = flat_.preprocessing_[feature];
    if (flat_.binned_features_[feature]) {
      flat_.raw_nodes_[at] = {static_cast<double>(threshold), jump | flip, f};
    } else if (const std::optional<double> c = raw_threshold(pre, threshold)) {
      flat_.raw_nodes_[at] = {*c, jump | flip, f};
    } else {
      // No value goes right: with an always-right threshold, the opposite flip.
      flat_.raw_nodes_[at] = {kAlwaysRight, jump | (flip ^ kFlip), f};
    }
    return true;
  }

  bool add_leaf(const std::vector<double>& probabilities) {
    if (width_ && *width_ != probabilities.size()) return false;
    width_ = probabilities.size();
    flat_.leaf_offsets_.back() = static_cast<std::uint32_t>(flat_.probabilities_.size());
    flat_.probabilities_.insert(flat_.probabilities_.end(), probabilities.begin(),
                                probabilities.end());
    return flat_.probabilities_.size() < kJumpMask;
  }

  template <class Nodes, class OnLeaf>
  bool add_binary(const Nodes& nodes, double weight, OnLeaf&& on_leaf) {
    const std::size_t base = flat_.raw_nodes_.size();
    if (nodes.empty() || base + nodes.size() >= kJumpMask) return false;
    std::vector<std::uint32_t> depth(nodes.size(), 0);
    std::uint32_t height = 0;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      const std::uint32_t at = add_node();
      const bool ok = std::visit(
          Overloaded{
              [&](const OptimizedBranch& branch) {
                if (branch.jump_index <= i || branch.jump_index >= nodes.size() ||
                    i + 1 >= nodes.size()) {
                  return false;
                }
                depth[i + 1] = std::max(depth[i + 1], depth[i] + 1);
                depth[branch.jump_index] = std::max(depth[branch.jump_index], depth[i] + 1);
                return make_branch(at, branch.feature_index, branch.threshold_bin,
                                   static_cast<std::uint32_t>(base + branch.jump_index),
                                   branch.jump_if_greater);
              },
              [&](const auto& leaf) {
                make_leaf(at);
                height = std::max(height, depth[i]);
                return on_leaf(leaf);
              },
          },
          nodes[i]);
      if (!ok) return false;
    }
    flat_.trees_.push_back({static_cast<std::uint32_t>(base), height,
                            static_cast<std::uint32_t>(width_.value_or(0)), weight});
    return true;
  }

  template <class Tree, class OnLeaf>
  bool add_oblivious(const Tree& tree, double weight, OnLeaf&& on_leaf) {
    const std::size_t levels = std::min(tree.feature_indices.size(), tree.threshold_bins.size());
    if (levels > kMaxObliviousLevels || tree.leaf_values.size() < (std::size_t{1} << levels)) {
      return false;
    }
    const std::size_t base = flat_.raw_nodes_.size();
    if (base + (std::size_t{2} << levels) >= kJumpMask) return false;
    // A perfect tree in pre-order: left (bit 0) falls through, right is jumped to.
    const auto build = [&](auto& self, std::size_t level, std::size_t prefix) -> bool {
      const std::uint32_t at = add_node();
      if (level == levels) {
        make_leaf(at);
        return on_leaf(tree.leaf_values[prefix]);
      }
      if (!self(self, level + 1, 2 * prefix)) return false;
      const auto right = static_cast<std::uint32_t>(flat_.raw_nodes_.size());
      if (!make_branch(at, tree.feature_indices[level], tree.threshold_bins[level], right, true)) {
        return false;
      }
      return self(self, level + 1, 2 * prefix + 1);
    };
    if (!build(build, 0, 0)) return false;
    flat_.trees_.push_back({static_cast<std::uint32_t>(base), static_cast<std::uint32_t>(levels),
                            static_cast<std::uint32_t>(width_.value_or(0)), weight});
    return true;
  }

  FlatForest& flat_;
  std::optional<std::size_t> width_;  // the current classifier tree's leaf width
};

std::optional<FlatForest> FlatForest::build(
    const OptimizedRuntime& runtime, const std::vector<data::FeaturePreprocessing>& preprocessing) {
  FlatForest flat;
  flat.preprocessing_ = preprocessing;
  flat.n_features_ = preprocessing.size();
  flat.binned_features_.reserve(preprocessing.size());
  for (const data::FeaturePreprocessing& feature : preprocessing) {
    const bool raw = feature.kind == data::FeaturePreprocessing::Kind::Binary ||
                     raw_comparable(feature);
    flat.binned_features_.push_back(!raw);
  }
  Builder builder(flat);
  const auto members = [&](const std::vector<OptimizedRuntime>& trees, auto&& add) {
    if (trees.empty()) return false;
    for (std::size_t t = 0; t < trees.size(); ++t) {
      if (!add(trees[t], t)) return false;
    }
    return true;
  };
  const bool ok = std::visit(
      Overloaded{
          [&](const optimized::BinaryRegressor&) {
            flat.kind_ = Kind::Value;
            return builder.add_regressor(runtime, 1.0);
          },
          [&](const optimized::ObliviousRegressor&) {
            flat.kind_ = Kind::Value;
            return builder.add_regressor(runtime, 1.0);
          },
          [&](const optimized::BinaryClassifier& tree) {
            flat.kind_ = Kind::Proba;
            flat.class_labels_ = tree.class_labels;
            return builder.add_classifier(runtime);
          },
          [&](const optimized::ObliviousClassifier& tree) {
            flat.kind_ = Kind::Proba;
            flat.class_labels_ = tree.class_labels;
            return builder.add_classifier(runtime);
          },
          [](const optimized::StandardClassifier&) { return false; },
          [&](const optimized::ForestRegressor& forest) {
            flat.kind_ = Kind::ForestValue;
            return members(forest.trees, [&](const OptimizedRuntime& tree, std::size_t) {
              return builder.add_regressor(tree, 1.0);
            });
          },
          [&](const optimized::ForestClassifier& forest) {
            flat.kind_ = Kind::ForestProba;
            flat.class_labels_ = forest.class_labels;
            return members(forest.trees, [&](const OptimizedRuntime& tree, std::size_t) {
              return builder.add_classifier(tree);
            });
          },
          [&](const optimized::BoostedRegressor& boosted) {
            flat.kind_ = Kind::BoostedValue;
            flat.base_score_ = boosted.base_score;
            const std::size_t n = std::min(boosted.trees.size(), boosted.tree_weights.size());
            for (std::size_t i = 0; i < n; ++i) {
              if (!builder.add_regressor(boosted.trees[i], boosted.tree_weights[i])) return false;
            }
            return true;
          },
          [&](const optimized::BoostedBinaryClassifier& boosted) {
            flat.kind_ = Kind::BoostedProba;
            flat.base_score_ = boosted.base_score;
            flat.class_labels_ = boosted.class_labels;
            const std::size_t n = std::min(boosted.trees.size(), boosted.tree_weights.size());
            for (std::size_t i = 0; i < n; ++i) {
              if (!builder.add_regressor(boosted.trees[i], boosted.tree_weights[i])) return false;
            }
            return true;
          },
      },
      runtime.variant);
  if (!ok) return std::nullopt;
  switch (flat.kind_) {
    case Kind::Value:
    case Kind::ForestValue:
    case Kind::BoostedValue:
      flat.width_ = 0;
      break;
    case Kind::Proba:
    case Kind::ForestProba:
      flat.width_ = flat.trees_.front().width;
      break;
    case Kind::BoostedProba:
      flat.width_ = 2;
      break;
  }
  // Point predictions of classifiers name a label; one per probability entry must exist.
  if (flat.is_classifier() && (flat.width_ == 0 || flat.class_labels_.size() < flat.width_)) {
    return std::nullopt;
  }
  return flat;
}

bool FlatForest::is_classifier() const {
  switch (kind_) {
    case Kind::Value:
    case Kind::ForestValue:
    case Kind::BoostedValue:
      return false;
    case Kind::Proba:
    case Kind::ForestProba:
    case Kind::BoostedProba:
      return true;
  }
  internal_failure("unknown flat forest kind");
}

std::size_t FlatForest::byte_size() const {
  return raw_nodes_.size() * sizeof(Node<double>) + bin_nodes_.size() * sizeof(Node<std::uint16_t>) +
         leaf_values_.size() * sizeof(double) + leaf_offsets_.size() * sizeof(std::uint32_t) +
         probabilities_.size() * sizeof(double) + trees_.size() * sizeof(Tree);
}

template <>
const std::vector<FlatForest::Node<double>>& FlatForest::nodes<double>() const {
  return raw_nodes_;
}
template <>
const std::vector<FlatForest::Node<std::uint16_t>>& FlatForest::nodes<std::uint16_t>() const {
  return bin_nodes_;
}

// Per-task buffers, allocated once per task rather than per row.
struct FlatForest::Scratch {
  std::vector<std::uint32_t> at;
  std::vector<double> accumulated;  // per row: a sum, or a probability row
};

// Walks `count` rows (row-major, n_features_ values each) through every tree and writes their
// outputs. Each row's accumulation runs in tree order, exactly as the reference sums.
template <class V>
void FlatForest::evaluate_block(const V* rows, std::size_t count, bool row_path, Target target,
                                double* out, Scratch& scratch) const {
  const Node<V>* nodes = this->nodes<V>().data();
  const std::size_t stride = n_features_;
  const std::size_t width = width_;
  std::uint32_t* at = scratch.at.data();
  double* acc = scratch.accumulated.data();
  const std::size_t n_trees = trees_.size();

  // Leaves of every tree for every row, tree by tree (several rows at once), or for one row
  // several trees at once; `visit(t, k, leaf)` consumes them in tree order per row.
  const auto for_each_leaf = [&](auto&& visit) {
    if (count == 1) {
      std::uint32_t lanes[kTreeLanes];
      for (std::size_t first = 0; first < n_trees; first += kTreeLanes) {
        const std::size_t n = std::min(kTreeLanes, n_trees - first);
        std::uint32_t height = 0;
        for (std::size_t j = 0; j < n; ++j) {
          lanes[j] = trees_[first + j].root;
          height = std::max(height, trees_[first + j].height);
        }
        for (std::uint32_t s = 0; s < height; ++s) {
          for (std::size_t j = 0; j < n; ++j) lanes[j] = step(nodes, lanes[j], rows);
        }
        for (std::size_t j = 0; j < n; ++j) visit(first + j, 0, lanes[j]);
      }
      return;
    }
    for (std::size_t t = 0; t < n_trees; ++t) {
      const Tree& tree = trees_[t];
      for (std::size_t k = 0; k < count; ++k) at[k] = tree.root;
      for (std::uint32_t s = 0; s < tree.height; ++s) {
        for (std::size_t k = 0; k < count; ++k) at[k] = step(nodes, at[k], rows + k * stride);
      }
      for (std::size_t k = 0; k < count; ++k) visit(t, k, at[k]);
    }
  };

  switch (kind_) {
    case Kind::Value:
      for_each_leaf([&](std::size_t, std::size_t k, std::uint32_t leaf) {
        out[k] = leaf_values_[leaf];
      });
      return;
    case Kind::ForestValue: {
      std::fill(acc, acc + count, -0.0);
      for_each_leaf([&](std::size_t, std::size_t k, std::uint32_t leaf) {
        acc[k] += leaf_values_[leaf];
      });
      const double n = static_cast<double>(n_trees);
      for (std::size_t k = 0; k < count; ++k) out[k] = acc[k] / n;
      return;
    }
    case Kind::BoostedValue:
    case Kind::BoostedProba: {
      // The row path adds base + (-0.0 + w0 v0 + ...), the matrix path ((base + v0 w0) + ...).
      std::fill(acc, acc + count, row_path ? -0.0 : base_score_);
      for_each_leaf([&](std::size_t t, std::size_t k, std::uint32_t leaf) {
        acc[k] = acc[k] + leaf_values_[leaf] * trees_[t].weight;
      });
      for (std::size_t k = 0; k < count; ++k) {
        const double raw = row_path ? base_score_ + acc[k] : acc[k];
        if (kind_ == Kind::BoostedValue) {
          out[k] = raw;
          continue;
        }
        const double p = sigmoid(raw);
        const double row[2] = {1.0 - p, p};
        if (target == Target::Probabilities) {
          out[2 * k] = row[0];
          out[2 * k + 1] = row[1];
        } else {
          out[k] = class_labels_[argmax_class(row, 2)];
        }
      }
      return;
    }
    case Kind::Proba:
    case Kind::ForestProba: {
      for_each_leaf([&](std::size_t t, std::size_t k, std::uint32_t leaf) {
        const double* p = probabilities_.data() + leaf_offsets_[leaf];
        double* row = acc + k * width;
        if (t == 0) {
          std::copy(p, p + width, row);
          return;
        }
        const std::size_t n = std::min<std::size_t>(width, trees_[t].width);
        for (std::size_t c = 0; c < n; ++c) row[c] += p[c];
      });
      if (kind_ == Kind::ForestProba) {
        const double n = static_cast<double>(n_trees);
        for (std::size_t i = 0; i < count * width; ++i) acc[i] /= n;
      }
      if (target == Target::Probabilities) {
        std::copy(acc, acc + count * width, out);
        return;
      }
      for (std::size_t k = 0; k < count; ++k) {
        out[k] = class_labels_[argmax_class(acc + k * width, width)];
      }
      return;
    }
  }
}

namespace {

// Reads rows of a raw matrix into row-major doubles, binning the features without a provable
// raw threshold.
struct RawSource {
  using Value = double;
  const RawMatrix& matrix;
  const std::vector<data::FeaturePreprocessing>& preprocessing;
  const std::vector<bool>& binned;

  void gather(std::uint64_t first, std::size_t count, double* rows) const {
    const std::size_t n = preprocessing.size();
    for (std::size_t f = 0; f < n; ++f) {
      for (std::size_t k = 0; k < count; ++k) {
        const double value = matrix.value(first + k, f);
        rows[k * n + f] = binned[f] ? static_cast<double>(
                                          bin_for_value(preprocessing[f].boundaries, value))
                                    : value;
      }
    }
  }
};

struct BinnedSource {
  using Value = std::uint16_t;
  const ColumnMajorBinnedMatrix& matrix;
  std::size_t n_features;

  void gather(std::uint64_t first, std::size_t count, std::uint16_t* rows) const {
    for (std::size_t f = 0; f < n_features; ++f) {
      std::visit(
          [&](const auto& bins) {
            AV_CHECK(first + count <= bins.size(), "row index within the binned column");
            for (std::size_t k = 0; k < count; ++k) rows[k * n_features + f] = bins[first + k];
          },
          matrix.columns[f].bins);
    }
  }
};

}  // namespace

template <class Source>
void FlatForest::run(const Source& source, std::uint64_t n_rows, Target target,
                     std::span<double> out, const InferenceExecutor& executor) const {
  using V = typename Source::Value;
  const std::size_t per_row = target == Target::Probabilities ? width_ : 1;
  AV_CHECK(out.size() == n_rows * per_row, "one output per row");
  const bool row_path = n_rows == 1;
  const std::size_t tasks = (n_rows + kTaskRows - 1) / kTaskRows;
  executor.for_each(tasks, n_rows >= kParallelRowThreshold, [&](std::size_t task) {
    const std::uint64_t begin = task * kTaskRows;
    const std::uint64_t end = std::min<std::uint64_t>(n_rows, begin + kTaskRows);
    std::vector<V> rows(kBlockRows * n_features_);
    Scratch scratch{std::vector<std::uint32_t>(kBlockRows),
                    std::vector<double>(kBlockRows * std::max<std::size_t>(width_, 1))};
    for (std::uint64_t first = begin; first < end; first += kBlockRows) {
      const std::size_t count = std::min<std::uint64_t>(kBlockRows, end - first);
      source.gather(first, count, rows.data());
      evaluate_block(rows.data(), count, row_path, target, out.data() + first * per_row, scratch);
    }
  });
}

void FlatForest::predict_raw(const RawMatrix& matrix, std::span<double> out,
                             const InferenceExecutor& executor) const {
  AV_CHECK(matrix.n_columns == n_features_, "raw matrix has the model's features");
  run(RawSource{matrix, preprocessing_, binned_features_}, matrix.n_rows, Target::Values, out, executor);
}

void FlatForest::predict_proba_raw(const RawMatrix& matrix, std::span<double> out,
                                   const InferenceExecutor& executor) const {
  AV_CHECK(matrix.n_columns == n_features_, "raw matrix has the model's features");
  AV_CHECK(is_classifier(), "classifier runtime supports probability prediction");
  run(RawSource{matrix, preprocessing_, binned_features_}, matrix.n_rows, Target::Probabilities, out,
      executor);
}

void FlatForest::predict_binned(const ColumnMajorBinnedMatrix& matrix, std::span<double> out,
                                const InferenceExecutor& executor) const {
  AV_CHECK(matrix.columns.size() >= n_features_, "binned matrix has the model's features");
  run(BinnedSource{matrix, n_features_}, matrix.n_rows, Target::Values, out, executor);
}

void FlatForest::predict_proba_binned(const ColumnMajorBinnedMatrix& matrix,
                                      std::span<double> out,
                                      const InferenceExecutor& executor) const {
  AV_CHECK(matrix.columns.size() >= n_features_, "binned matrix has the model's features");
  AV_CHECK(is_classifier(), "classifier runtime supports probability prediction");
  run(BinnedSource{matrix, n_features_}, matrix.n_rows, Target::Probabilities, out, executor);
}

}  // namespace arborvane::core
