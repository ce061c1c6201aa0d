#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace arborvane::core {

// Tree types in their fixed order; the order is also the order of their display names.
enum class TreeType : std::uint8_t { Id3, C45, Cart, Randomized, Oblivious };

// Split criteria. SecondOrder is set by boosting only.
enum class Criterion : std::uint8_t { Auto, Gini, Entropy, Mean, Median, SecondOrder };

enum class Task : std::uint8_t { Regression, Classification };

enum class TrainAlgorithm : std::uint8_t { Dt, Rf, Gbm };

// What a single-tree learner receives besides the table, tree type, criterion and pool.
struct DecisionTreeOptions {
  std::optional<std::uint64_t> max_features;  // features sampled per split; absent = all
  std::uint64_t max_depth = 8;
  std::uint64_t min_samples_split = 2;
  std::uint64_t min_samples_leaf = 1;
  std::uint64_t seed = 0;

  friend bool operator==(const DecisionTreeOptions&, const DecisionTreeOptions&) = default;
};

// The words of one setting value: its lower snake case name in settings strings and documents
// ("cart", "second_order") and its variant name in messages ("Cart", "SecondOrder").
template <class Enum>
struct SettingName {
  Enum value;
  std::string_view name;
  std::string_view debug_name;
};

// The one list of every setting's words, in enumerator order: what train() accepts, what
// documents are written with and read back from, and what messages show.
inline constexpr std::array kTreeTypeNames{
    SettingName<TreeType>{TreeType::Id3, "id3", "Id3"},
    SettingName<TreeType>{TreeType::C45, "c45", "C45"},
    SettingName<TreeType>{TreeType::Cart, "cart", "Cart"},
    SettingName<TreeType>{TreeType::Randomized, "randomized", "Randomized"},
    SettingName<TreeType>{TreeType::Oblivious, "oblivious", "Oblivious"},
};
inline constexpr std::array kCriterionNames{
    SettingName<Criterion>{Criterion::Auto, "auto", "Auto"},
    SettingName<Criterion>{Criterion::Gini, "gini", "Gini"},
    SettingName<Criterion>{Criterion::Entropy, "entropy", "Entropy"},
    SettingName<Criterion>{Criterion::Mean, "mean", "Mean"},
    SettingName<Criterion>{Criterion::Median, "median", "Median"},
    SettingName<Criterion>{Criterion::SecondOrder, "second_order", "SecondOrder"},
};
inline constexpr std::array kTaskNames{
    SettingName<Task>{Task::Regression, "regression", "Regression"},
    SettingName<Task>{Task::Classification, "classification", "Classification"},
};
inline constexpr std::array kAlgorithmNames{
    SettingName<TrainAlgorithm>{TrainAlgorithm::Dt, "dt", "Dt"},
    SettingName<TrainAlgorithm>{TrainAlgorithm::Rf, "rf", "Rf"},
    SettingName<TrainAlgorithm>{TrainAlgorithm::Gbm, "gbm", "Gbm"},
};

namespace detail {
// Lookups index the lists by enumerator value, so entry i must name value i.
template <class Enum, std::size_t N>
constexpr bool in_enumerator_order(const std::array<SettingName<Enum>, N>& names) {
  for (std::size_t i = 0; i < N; ++i) {
    if (static_cast<std::size_t>(names[i].value) != i) return false;
  }
  return true;
}
static_assert(in_enumerator_order(kTreeTypeNames) && in_enumerator_order(kCriterionNames) &&
              in_enumerator_order(kTaskNames) && in_enumerator_order(kAlgorithmNames));
}  // namespace detail

// The value a lower snake case name stands for, if any.
template <class Enum, std::size_t N>
constexpr std::optional<Enum> value_named(const std::array<SettingName<Enum>, N>& names,
                                          std::string_view word) {
  for (const SettingName<Enum>& entry : names) {
    if (entry.name == word) return entry.value;
  }
  return std::nullopt;
}

// Lower snake case names used in settings strings and documents ("cart", "second_order").
std::string_view tree_type_name(TreeType type);
std::string_view criterion_name(Criterion criterion);
std::string_view task_name(Task task);
std::string_view algorithm_name(TrainAlgorithm algorithm);

// The variant names used in messages ("Cart", "SecondOrder").
std::string_view tree_type_debug_name(TreeType type);
std::string_view criterion_debug_name(Criterion criterion);
std::string_view task_debug_name(Task task);

}  // namespace arborvane::core
