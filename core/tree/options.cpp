/*
 * Maps each setting enumerator to its words by indexing the lists in options.hpp with the
 * enumerator's integer value, so every lookup goes through one checked index.
 */
#include "core/tree/options.hpp"

#include "platform/check.hpp"

namespace arborvane::core {

namespace {

template <class Enum, std::size_t N>
const SettingName<Enum>& entry_of(const std::array<SettingName<Enum>, N>& names, Enum value) {
  // Indexing by value relies on the header's static_assert that entry i names value i; the check
  // stops a value cast from an out-of-range integer, such as TreeType 7 against five names, from
  // reading past the list.
  const auto index = static_cast<std::size_t>(value);
  AV_CHECK(index < N, "every setting value has a name");
  return names[index];
}

}  // namespace

std::string_view tree_type_name(TreeType type) { return entry_of(kTreeTypeNames, type).name; }

std::string_view criterion_name(Criterion criterion) {
  return entry_of(kCriterionNames, criterion).name;
}

std::string_view task_name(Task task) { return entry_of(kTaskNames, task).name; }

std::string_view algorithm_name(TrainAlgorithm algorithm) {
  return entry_of(kAlgorithmNames, algorithm).name;
}

std::string_view tree_type_debug_name(TreeType type) {
  return entry_of(kTreeTypeNames, type).debug_name;
}

std::string_view criterion_debug_name(Criterion criterion) {
  return entry_of(kCriterionNames, criterion).debug_name;
}

std::string_view task_debug_name(Task task) { return entry_of(kTaskNames, task).debug_name; }

}  // namespace arborvane::core
