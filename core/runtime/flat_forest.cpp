#include "core/runtime/flat_forest.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/lib/inference_table.hpp"
#include "core/tree/probabilities.hpp"
#include "platform/check.hpp"
#include "platform/overloaded.hpp"

namespace arborvane::core {

using platform::Overloaded;

namespace {

constexpr std::size_t kMaxNodes = std::numeric_limits<std::uint32_t>::max() / 16;
constexpr std::int32_t kEveryBinGoesRight = -1;
constexpr double kAlwaysRight = std::numeric_limits<double>::quiet_NaN();

// Rows read and walked together: their node loads are independent, so latencies overlap, and
// the block's values stay in the first-level cache while every tree walks them.
constexpr std::size_t kBlockRows = 64;
// Rows (or, for one row, trees) advanced in lockstep, held in registers.
constexpr std::size_t kLanes = 8;
// Most rows per pool task: many blocks, so a task's start is amortised.
constexpr std::size_t kTaskRows = 1024;
// Oblivious trees deeper than this are left to the reference walks (their perfect-tree form
// would double an already large leaf table).
constexpr std::size_t kMaxObliviousLevels = 20;

// One step of a walk. `at` and the result are byte offsets into the node array; a node's
// `feature` is the byte offset of its feature's column in a feature-major block, and `lane`
// the lane's row within the block (a constant once the lane loop is unrolled).
template <class V>
inline std::uint32_t step(const char* nodes, std::uint32_t at, const char* block,
                          std::size_t lane) {
  const auto& node = *reinterpret_cast<const FlatForest::Node<V>*>(nodes + at);
  V value;
  std::memcpy(&value, block + node.feature + lane * sizeof(V), sizeof(V));
  bool right;
  if constexpr (std::is_same_v<V, double>) {
    right = !(value <= node.threshold);  // NaN goes right, as its bin does
  } else {
    right = static_cast<std::int32_t>(value) > node.threshold;
  }
  // Both successors loaded first, so the choice compiles to a conditional move: a branch here
  // would be mispredicted half the time.
  const std::uint32_t jump = node.jump;
  const std::uint32_t next = at + static_cast<std::uint32_t>(sizeof(FlatForest::Node<V>));
  return right ? jump : next;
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
  // Only raw-comparable features get here, whose bins never decrease: k is the first boundary
  // with a bin above t.
  const std::size_t k = static_cast<std::size_t>(
      std::partition_point(b.begin(), b.end(),
                           [t](const data::NumericBinBoundary& x) { return x.bin <= t; }) -
      b.begin());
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

// Lowers runtime trees into the flat arrays, left child first; any shape it cannot prove well
// formed makes the whole build give up.
class FlatForest::Builder {
 public:
  explicit Builder(FlatForest& flat) : flat_(flat) {}

  bool add_regressor(const OptimizedRuntime& runtime, double weight) {
    width_ = std::nullopt;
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

  // Room for `nodes` more nodes, so adding them never moves the arrays.
  void reserve(std::size_t nodes) {
    const std::size_t total = flat_.raw_nodes_.size() + nodes;
    flat_.raw_nodes_.reserve(total);
    flat_.bin_nodes_.reserve(total);
    flat_.leaf_values_.reserve(total);
    flat_.leaf_offsets_.reserve(total);
    never_right_.reserve(total);
  }

  bool add_classifier(const OptimizedRuntime& runtime) {
    width_ = std::nullopt;
    return std::visit(
        Overloaded{
            [&](const optimized::BinaryClassifier& tree) {
              return add_binary(tree.nodes, 1.0,
                                [&](const auto& leaf) { return add_leaf(leaf.probabilities); });
            },
            [&](const optimized::ObliviousClassifier& tree) {
              return add_oblivious(tree, 1.0, [&](const std::vector<double>& probabilities) {
                return add_leaf(probabilities);
              });
            },
            [](const auto&) { return false; },
        },
        runtime.variant);
  }

 private:
  static std::uint32_t raw_offset(std::size_t index) {
    return static_cast<std::uint32_t>(index * sizeof(Node<double>));
  }
  static std::uint32_t bin_offset(std::size_t index) {
    return static_cast<std::uint32_t>(index * sizeof(Node<std::uint16_t>));
  }

  // Appends a leaf-shaped node (every row goes right, to itself); returns its index.
  std::size_t add_node() {
    const std::size_t at = flat_.raw_nodes_.size();
    flat_.raw_nodes_.push_back({kAlwaysRight, 0, raw_offset(at)});
    flat_.bin_nodes_.push_back({kEveryBinGoesRight, 0, bin_offset(at)});
    flat_.leaf_values_.push_back(0.0);
    flat_.leaf_offsets_.push_back(0);
    never_right_.push_back(0);
    return at;
  }

  // The split of node `at`; its right child is set by set_right once it is placed.
  bool set_split(std::size_t at, std::uint64_t feature, std::uint16_t threshold) {
    if (feature >= flat_.n_features_) return false;
    flat_.bin_nodes_[at].threshold = threshold;
    flat_.bin_nodes_[at].feature =
        static_cast<std::uint32_t>(feature * kBlockRows * sizeof(std::uint16_t));
    flat_.raw_nodes_[at].feature = static_cast<std::uint32_t>(feature * kBlockRows * sizeof(double));
    if (flat_.binned_features_[feature]) {
      flat_.raw_nodes_[at].threshold = static_cast<double>(threshold);
    } else if (const std::optional<double> c = raw_threshold(flat_.preprocessing_[feature],
                                                             threshold)) {
      flat_.raw_nodes_[at].threshold = *c;
    } else {
      never_right_[at] = 1;  // no value goes right: both raw children are the left one
    }
    return true;
  }

  void set_right(std::size_t at, std::size_t right) {
    flat_.bin_nodes_[at].jump = bin_offset(right);
    flat_.raw_nodes_[at].jump = raw_offset(never_right_[at] ? at + 1 : right);
  }

  bool add_leaf(const std::vector<double>& probabilities) {
    if (width_ && *width_ != probabilities.size()) return false;
    width_ = probabilities.size();
    flat_.leaf_offsets_.back() = static_cast<std::uint32_t>(flat_.probabilities_.size());
    flat_.probabilities_.insert(flat_.probabilities_.end(), probabilities.begin(),
                                probabilities.end());
    return flat_.probabilities_.size() < std::numeric_limits<std::uint32_t>::max();
  }

  void finish_tree(std::size_t root, std::uint32_t height, double weight) {
    flat_.trees_.push_back({static_cast<std::uint32_t>(root), height,
                            static_cast<std::uint32_t>(width_.value_or(0)), weight});
  }

  // Re-lays a binary layout left child first, without recursion (a malformed runtime could be
  // deep); every input node is placed at most once.
  template <class Nodes, class OnLeaf>
  bool add_binary(const Nodes& nodes, double weight, OnLeaf&& on_leaf) {
    const std::size_t root = flat_.raw_nodes_.size();
    if (nodes.empty() || root + nodes.size() >= kMaxNodes) return false;
    std::vector<Pending>& pending = pending_;  // reused from tree to tree
    pending.assign(1, {0, 0, kNoParent});
    std::uint32_t height = 0;
    while (!pending.empty()) {
      const Pending item = pending.back();
      pending.pop_back();
      if (flat_.raw_nodes_.size() - root >= nodes.size()) return false;
      const std::size_t at = add_node();
      if (item.parent != kNoParent) set_right(item.parent, at);
      const auto* branch = std::get_if<OptimizedBranch>(&nodes[item.index]);
      if (branch == nullptr) {
        height = std::max(height, item.depth);
        if (!std::visit(Overloaded{[](const OptimizedBranch&) { return false; },
                                   [&](const auto& leaf) { return on_leaf(leaf); }},
                        nodes[item.index])) {
          return false;
        }
        continue;
      }
      const std::uint64_t i = item.index;
      if (branch->jump_index <= i || branch->jump_index >= nodes.size() ||
          i + 1 >= nodes.size()) {
        return false;
      }
      if (!set_split(at, branch->feature_index, branch->threshold_bin)) return false;
      const std::uint64_t left = branch->jump_if_greater ? i + 1 : branch->jump_index;
      const std::uint64_t right = branch->jump_if_greater ? branch->jump_index : i + 1;
      if (left == right) {
        never_right_[at] = 1;  // both sides lead to the next node
        pending.push_back({left, item.depth + 1, at});
        continue;
      }
      pending.push_back({right, item.depth + 1, at});
      pending.push_back({left, item.depth + 1, kNoParent});
    }
    finish_tree(root, height, weight);
    return true;
  }

  template <class Tree, class OnLeaf>
  bool add_oblivious(const Tree& tree, double weight, OnLeaf&& on_leaf) {
    const std::size_t levels = std::min(tree.feature_indices.size(), tree.threshold_bins.size());
    if (levels > kMaxObliviousLevels || tree.leaf_values.size() < (std::size_t{1} << levels)) {
      return false;
    }
    const std::size_t root = flat_.raw_nodes_.size();
    if (root + (std::size_t{2} << levels) >= kMaxNodes) return false;
    const std::size_t first_level = flat_.levels_.size();
    const std::size_t first_leaf = flat_.oblivious_leaves_.size();
    flat_.oblivious_leaves_.resize(first_leaf + (std::size_t{1} << levels));
    // A perfect tree: level l's split everywhere on level l, leaf index bits level 0 first.
    const auto build = [&](auto& self, std::size_t level, std::size_t prefix) -> bool {
      const std::size_t at = add_node();
      if (level == levels) {
        flat_.oblivious_leaves_[first_leaf + prefix] = static_cast<std::uint32_t>(at);
        return on_leaf(tree.leaf_values[prefix]);
      }
      if (prefix == 0) {
        if (!set_split(at, tree.feature_indices[level], tree.threshold_bins[level])) return false;
        const FlatForest::Node<double>& raw = flat_.raw_nodes_[at];
        flat_.levels_.push_back({static_cast<std::uint32_t>(tree.feature_indices[level] * kBlockRows),
                                 flat_.bin_nodes_[at].threshold, raw.threshold,
                                 never_right_[at] ? 0U : 1U});
      }
      if (!set_split(at, tree.feature_indices[level], tree.threshold_bins[level])) return false;
      if (!self(self, level + 1, 2 * prefix)) return false;
      set_right(at, flat_.raw_nodes_.size());
      return self(self, level + 1, 2 * prefix + 1);
    };
    if (!build(build, 0, 0)) return false;
    finish_tree(root, static_cast<std::uint32_t>(levels), weight);
    FlatForest::Tree& added = flat_.trees_.back();
    added.oblivious = true;
    added.first_level = static_cast<std::uint32_t>(first_level);
    added.first_leaf = static_cast<std::uint32_t>(first_leaf);
    return true;
  }

  FlatForest& flat_;
  std::optional<std::size_t> width_;  // the current classifier tree's leaf width
  // A node waiting to be placed by add_binary.
  struct Pending {
    std::uint64_t index;
    std::uint32_t depth;
    std::size_t parent;  // whose right child this is, or kNoParent
  };
  static constexpr std::size_t kNoParent = std::numeric_limits<std::size_t>::max();
  std::vector<Pending> pending_;
  std::vector<std::uint8_t> never_right_;  // per node, during the build
};

namespace {

// Flat nodes the runtime's trees need (oblivious trees as perfect trees); trees the fast form
// leaves to the reference walks count nothing.
std::size_t flat_node_count(const OptimizedRuntime& runtime) {
  const auto oblivious = [](std::size_t levels) {
    return levels > kMaxObliviousLevels ? 0 : (std::size_t{2} << levels) - 1;
  };
  const auto members = [](const std::vector<OptimizedRuntime>& trees) {
    std::size_t total = 0;
    for (const OptimizedRuntime& tree : trees) total += flat_node_count(tree);
    return total;
  };
  return std::visit(
      Overloaded{
          [](const optimized::BinaryRegressor& tree) { return tree.nodes.size(); },
          [](const optimized::BinaryClassifier& tree) { return tree.nodes.size(); },
          [](const optimized::StandardClassifier&) { return std::size_t{0}; },
          [&](const optimized::ObliviousRegressor& tree) {
            return oblivious(tree.feature_indices.size());
          },
          [&](const optimized::ObliviousClassifier& tree) {
            return oblivious(tree.feature_indices.size());
          },
          [&](const optimized::ForestRegressor& forest) { return members(forest.trees); },
          [&](const optimized::ForestClassifier& forest) { return members(forest.trees); },
          [&](const optimized::BoostedRegressor& boosted) { return members(boosted.trees); },
          [&](const optimized::BoostedBinaryClassifier& boosted) { return members(boosted.trees); },
      },
      runtime.variant);
}

}  // namespace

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
  builder.reserve(flat_node_count(runtime));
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
      // Every tree then adds exactly width_ entries.
      flat.uniform_width_ = std::all_of(flat.trees_.begin(), flat.trees_.end(),
                                        [&](const Tree& tree) { return tree.width >= flat.width_; });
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
  std::vector<double> accumulated;  // per row: a sum, or a probability row
};

// Leaf indices of an oblivious tree for a whole block of raw rows: per level, one comparison
// of contiguous values, two rows per SSE2 instruction where available.
void FlatForest::oblivious_raw_indices(const double* rows, const Level* levels,
                                       std::uint32_t n_levels, std::uint64_t* index) {
#if defined(__SSE2__)
  for (std::size_t k = 0; k < kBlockRows; k += 8) {
    __m128i i0 = _mm_setzero_si128(), i1 = i0, i2 = i0, i3 = i0;
    for (std::uint32_t l = 0; l < n_levels; ++l) {
      const double* column = rows + levels[l].column + k;
      const __m128d c = _mm_set1_pd(levels[l].raw_threshold);
      const __m128i keep = _mm_set1_epi64x(static_cast<long long>(levels[l].raw_keep));
      // cmpnle: !(value <= c), true for NaN, as the bins go.
      const auto bit = [&](const double* at) {
        return _mm_and_si128(_mm_castpd_si128(_mm_cmpnle_pd(_mm_loadu_pd(at), c)), keep);
      };
      i0 = _mm_add_epi64(_mm_add_epi64(i0, i0), bit(column));
      i1 = _mm_add_epi64(_mm_add_epi64(i1, i1), bit(column + 2));
      i2 = _mm_add_epi64(_mm_add_epi64(i2, i2), bit(column + 4));
      i3 = _mm_add_epi64(_mm_add_epi64(i3, i3), bit(column + 6));
    }
    _mm_store_si128(reinterpret_cast<__m128i*>(index + k), i0);
    _mm_store_si128(reinterpret_cast<__m128i*>(index + k + 2), i1);
    _mm_store_si128(reinterpret_cast<__m128i*>(index + k + 4), i2);
    _mm_store_si128(reinterpret_cast<__m128i*>(index + k + 6), i3);
  }
#else
  for (std::uint32_t l = 0; l < n_levels; ++l) {
    const double* column = rows + levels[l].column;
    for (std::size_t k = 0; k < kBlockRows; ++k) {
      index[k] = 2 * index[k] +
                 (static_cast<std::uint64_t>(!(column[k] <= levels[l].raw_threshold)) &
                  levels[l].raw_keep);
    }
  }
#endif
}

// Walks `count` rows (a feature-major block, kBlockRows values per feature) through every tree and
// writes their outputs. Each row's accumulation runs in tree order, exactly as the reference sums.
template <class V>
void FlatForest::evaluate_block(const V* rows, std::size_t count, bool row_path, Target target,
                                double* out, Scratch& scratch) const {
  const char* nodes = reinterpret_cast<const char*>(this->nodes<V>().data());
  constexpr std::uint32_t kNodeBytes = sizeof(Node<V>);
  const std::size_t width = width_;
  double* acc = scratch.accumulated.data();
  const std::size_t n_trees = trees_.size();

  // Leaves of every tree for every row: tree by tree, eight rows in lockstep (or, for a single
  // row, eight trees in lockstep); `visit(t, k, leaf)` gets them in tree order per row.
  const char* block = reinterpret_cast<const char*>(rows);
  const auto for_each_leaf = [&](auto&& visit) {
    std::uint32_t at[kLanes];
    if (count == 1) {
      for (std::size_t first = 0; first < n_trees; first += kLanes) {
        const std::size_t n = std::min(kLanes, n_trees - first);
        std::uint32_t height = 0;
        for (std::size_t j = 0; j < kLanes; ++j) {
          const Tree& tree = trees_[first + std::min(j, n - 1)];
          at[j] = tree.root * kNodeBytes;
          height = std::max(height, tree.height);
        }
        for (std::uint32_t s = 0; s < height; ++s) {
#pragma GCC unroll 8
          for (std::size_t j = 0; j < kLanes; ++j) at[j] = step<V>(nodes, at[j], block, 0);
        }
        for (std::size_t j = 0; j < n; ++j) visit(first + j, 0, at[j] / kNodeBytes);
      }
      return;
    }
    for (std::size_t t = 0; t < n_trees; ++t) {
      const Tree& tree = trees_[t];
      if (tree.oblivious) {
        // Level by level over the block's contiguous values: no node loads, no branches.
        using Index = std::conditional_t<std::is_same_v<V, double>, std::uint64_t, std::uint32_t>;
        alignas(16) Index index[kBlockRows] = {};
        const Level* tree_levels = levels_.data() + tree.first_level;
        if constexpr (std::is_same_v<V, double>) {
          oblivious_raw_indices(rows, tree_levels, tree.height, index);
        } else {
          for (std::uint32_t l = 0; l < tree.height; ++l) {
            const Level& level = tree_levels[l];
            const V* column = rows + level.column;
            const std::int32_t c = level.bin_threshold;
            for (std::size_t k = 0; k < kBlockRows; ++k) {
              index[k] = 2 * index[k] +
                         static_cast<std::uint32_t>(static_cast<std::int32_t>(column[k]) > c);
            }
          }
        }
        for (std::size_t k = 0; k < count; ++k) {
          visit(t, k, oblivious_leaves_[tree.first_leaf + index[k]]);
        }
        continue;
      }
      for (std::size_t first = 0; first < count; first += kLanes) {
        const std::size_t n = std::min(kLanes, count - first);
        // Lanes past the block's rows walk whatever the buffer holds there (every walk ends
        // on a leaf); their leaves are not used.
        const char* lanes = block + first * sizeof(V);
        for (std::size_t j = 0; j < kLanes; ++j) at[j] = tree.root * kNodeBytes;
        for (std::uint32_t s = 0; s < tree.height; ++s) {
#pragma GCC unroll 8
          for (std::size_t j = 0; j < kLanes; ++j) at[j] = step<V>(nodes, at[j], lanes, j);
        }
        for (std::size_t j = 0; j < n; ++j) visit(t, first + j, at[j] / kNodeBytes);
      }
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
      // -0.0 + p is p, so starting from -0.0 equals starting from the first tree's list.
      std::fill(acc, acc + count * width, -0.0);
      const auto add = [&]<std::size_t W>() {
        for_each_leaf([&](std::size_t, std::size_t k, std::uint32_t leaf) {
          const double* p = probabilities_.data() + leaf_offsets_[leaf];
          double* row = acc + k * W;
          for (std::size_t c = 0; c < W; ++c) row[c] += p[c];
        });
      };
      if (uniform_width_ && width == 2) {
        add.template operator()<2>();
      } else if (uniform_width_ && width == 3) {
        add.template operator()<3>();
      } else {
        for_each_leaf([&](std::size_t t, std::size_t k, std::uint32_t leaf) {
          const double* p = probabilities_.data() + leaf_offsets_[leaf];
          double* row = acc + k * width;
          const std::size_t n = std::min<std::size_t>(width, trees_[t].width);
          for (std::size_t c = 0; c < n; ++c) row[c] += p[c];
        });
      }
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

// Reads rows of a raw matrix into a feature-major block (one column of kBlockRows values per
// feature), binning the features without a provable raw threshold.
struct RawSource {
  using Value = double;
  const RawMatrix& matrix;
  const std::vector<data::FeaturePreprocessing>& preprocessing;
  const std::vector<bool>& binned;

  void gather(std::uint64_t first, std::size_t count, double* rows) const {
    switch (matrix.element) {
      case RawMatrix::Element::Float64:
        return gather_as<double>(first, count, rows);
      case RawMatrix::Element::Int64:
        return gather_as<std::int64_t>(first, count, rows);
      case RawMatrix::Element::Int32:
        return gather_as<std::int32_t>(first, count, rows);
      case RawMatrix::Element::Bool:
        return gather_as<bool>(first, count, rows);
    }
  }

  // One element type per call, so the copy loop has no per-value dispatch.
  template <class Element>
  void gather_as(std::uint64_t first, std::size_t count, double* rows) const {
    const std::size_t n = preprocessing.size();
    for (std::size_t f = 0; f < n; ++f) {
      const char* base = matrix.columns != nullptr
                             ? matrix.columns[f]
                             : matrix.data + static_cast<std::ptrdiff_t>(f) * matrix.column_stride;
      base += static_cast<std::ptrdiff_t>(first) * matrix.row_stride;
      double* column = rows + f * kBlockRows;
      for (std::size_t k = 0; k < count; ++k) {
        const char* at = base + static_cast<std::ptrdiff_t>(k) * matrix.row_stride;
        double value;
        if constexpr (std::is_same_v<Element, bool>) {
          std::uint8_t byte;
          std::memcpy(&byte, at, 1);
          value = byte != 0 ? 1.0 : 0.0;
        } else {
          Element element;
          std::memcpy(&element, at, sizeof element);
          value = static_cast<double>(element);
        }
        column[k] = value;
      }
      if (binned[f]) {
        for (std::size_t k = 0; k < count; ++k) {
          column[k] = static_cast<double>(bin_for_value(preprocessing[f].boundaries, column[k]));
        }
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
            for (std::size_t k = 0; k < count; ++k) rows[f * kBlockRows + k] = bins[first + k];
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
  // Smaller tasks for smaller inputs, so a few hundred rows still reach every worker.
  const std::uint64_t task_rows = std::clamp<std::uint64_t>(
      n_rows / (4 * executor.threads()) / kBlockRows * kBlockRows, kBlockRows, kTaskRows);
  const std::size_t tasks = (n_rows + task_rows - 1) / task_rows;
  executor.for_each(tasks, n_rows >= kParallelRowThreshold, [&](std::size_t task) {
    const std::uint64_t begin = task * task_rows;
    const std::uint64_t end = std::min<std::uint64_t>(n_rows, begin + task_rows);
    std::vector<V> rows(kBlockRows * n_features_);
    Scratch scratch{std::vector<double>(kBlockRows * std::max<std::size_t>(width_, 1))};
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
