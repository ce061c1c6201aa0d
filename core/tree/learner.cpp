/*
 * Two helpers for single-tree learners: mapping a binary-split tree type to level-wise or
 * node-wise growth, and building the identity row buffer once the table's rows are known to fit
 * RowIndex.
 */
#include "core/tree/learner.hpp"

#include <limits>
#include <numeric>

namespace arborvane::core {

bool grows_level_wise(TreeType type, const char* unsupported_text) {
  switch (type) {
    case TreeType::Cart:
    case TreeType::Randomized:
      return false;
    case TreeType::Oblivious:
      return true;
    case TreeType::Id3:
    case TreeType::C45:
      internal_failure(unsupported_text);
  }
  // Reached only for a TreeType value outside the listed enumerators.
  internal_failure("unknown tree type");
}

std::vector<RowIndex> all_rows(const data::TableAccess& table) {
  const std::uint64_t n = table.n_rows();
  AV_CHECK(n <= std::numeric_limits<RowIndex>::max(), invariant::kRowBuffer);
  std::vector<RowIndex> rows(n);
  // Fills 0, 1, ..., n-1.
  std::iota(rows.begin(), rows.end(), RowIndex{0});
  return rows;
}

}  // namespace arborvane::core
