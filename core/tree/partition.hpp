#pragma once

// The one rule by which every learner splits a slice of its row buffer in place: walking the
// slice in order, a row that goes left is swapped with the next front position. Left rows keep
// their relative order, right rows may not; node seeds and random thresholds read rows in this
// order, so the rule is part of what a trained tree is.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>

namespace arborvane::core {

// a and b exchanged when `mask` is all ones, kept when it is zero. Sides are random, so a
// branch would mispredict half the time.
template <class T>
void swap_if(T& a, T& b, std::uint64_t mask) {
  static_assert(std::is_trivially_copyable_v<T>);
  using Word = std::conditional_t<sizeof(T) % 8 == 0, std::uint64_t, std::uint32_t>;
  static_assert(sizeof(T) % sizeof(Word) == 0);
  constexpr std::size_t kWords = sizeof(T) / sizeof(Word);
  Word x[kWords];
  Word y[kWords];
  std::memcpy(x, &a, sizeof(T));
  std::memcpy(y, &b, sizeof(T));
  for (std::size_t w = 0; w < kWords; ++w) {
    const Word diff = (x[w] ^ y[w]) & static_cast<Word>(mask);
    x[w] ^= diff;
    y[w] ^= diff;
  }
  std::memcpy(&a, x, sizeof(T));
  std::memcpy(&b, y, sizeof(T));
}

// Applies the rule to parallel columns (the rows and whatever travels with them), one
// position at a time. A step only touches positions up to the current one, so a side may be
// read from position i's row while the walk reaches it.
template <class... T>
class InPlacePartition {
 public:
  explicit InPlacePartition(std::span<T>... columns) : columns_(columns.data()...) {}

  void step(std::size_t i, bool goes_left) {
    if (!goes_left) return;
    std::apply([&](auto*... column) { (std::swap(column[left_], column[i]), ...); }, columns_);
    ++left_;
  }
  // The same step as bit selects: for a loop over known sides, where a branch on random sides
  // would mispredict half the time.
  void select_step(std::size_t i, bool goes_left) {
    const std::uint64_t moves = goes_left ? 1 : 0;
    const std::uint64_t mask = std::uint64_t{0} - moves;
    std::apply([&](auto*... column) { (swap_if(column[left_], column[i], mask), ...); },
               columns_);
    left_ += moves;
  }
  // How many rows went left so far.
  std::size_t left() const { return left_; }

 private:
  std::tuple<T*...> columns_;
  std::size_t left_ = 0;
};

// The rule over a slice whose sides are known: goes_left[i] != 0 sends position i left.
// Returns how many went left.
template <class... T>
std::size_t partition_by_sides(std::span<const std::uint8_t> goes_left, std::span<T>... columns) {
  InPlacePartition<T...> partition(columns...);
  for (std::size_t i = 0; i < goes_left.size(); ++i) partition.select_step(i, goes_left[i] != 0);
  return partition.left();
}

// A column the stable form moves, with scratch of the same length.
template <class T>
struct Scattered {
  std::span<T> slice;
  std::span<T> scratch;
};

// The stable form, for multiway splits and for copies kept ascending: every position moves into
// the run of its group, runs in ascending group order, each keeping the order its rows had.
// `next` holds where each group's run starts within the slice (the caller has counted the
// groups) and is advanced past every row placed. The first run fills in place (a row never
// moves up), the others go through scratch and are copied back.
template <class Group, class... T>
void stable_scatter(std::span<const Group> group_of, std::span<std::size_t> next,
                    Scattered<T>... columns) {
  const std::size_t n = group_of.size();
  const std::size_t spilled_from = next.size() > 1 ? next[1] : n;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t at = next[group_of[i]]++;
    if (at < spilled_from) {
      ((columns.slice[at] = columns.slice[i]), ...);
    } else {
      ((columns.scratch[at - spilled_from] = columns.slice[i]), ...);
    }
  }
  const auto spilled = static_cast<std::ptrdiff_t>(n - spilled_from);
  ((std::copy(columns.scratch.begin(), columns.scratch.begin() + spilled,
              columns.slice.begin() + static_cast<std::ptrdiff_t>(spilled_from))),
   ...);
}

}  // namespace arborvane::core
