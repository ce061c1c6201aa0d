#include "core/tree/second_order_bins.hpp"

#include <algorithm>
#include <bit>
#include <utility>
#include <limits>
#include <numeric>

#include "core/tree/learner.hpp"
#include "core/tree/parallel_work.hpp"
#include "platform/check.hpp"
#include "platform/radix_sort.hpp"

namespace arborvane::core {

namespace {

using Layout = data::BinnedColumnView::Layout;

// Rows per packing task: a task's destination records stay in cache while every feature is
// written into them.
constexpr std::size_t kPackChunk = 1024;

// The table's rows ordered by the storage row they read, as packing visits them: it then
// streams through every column instead of jumping around it. Entry k is view row `row(k)`
// reading storage row `storage(k)` (ascending).
struct StorageOrder {
  // Without a row mapping every view row reads its own storage row.
  bool identity = true;
  // Otherwise: the storage row in the high half, the view row in the low half. One array,
  // sorted as numbers, is the whole order; a sampled view of a large table needs no array
  // over the table's rows.
  platform::PageVector<std::uint64_t> entries;
  // Storage rows past 32 bits: the two halves apart.
  std::vector<RowIndex> rows;
  std::vector<std::uint64_t> storage;

  // Calls f with an accessor whose `row(k)` and `storage(k)` give entry k, resolved once so
  // packing's inner loops do not test the form per value.
  template <class F>
  decltype(auto) visit(F&& f) const {
    if (identity) return f(Identity{});
    if (!entries.empty()) return f(Packed{entries.data()});
    return f(Split{rows.data(), storage.data()});
  }

  struct Identity {
    RowIndex row(std::size_t k) const { return static_cast<RowIndex>(k); }
    std::uint64_t storage(std::size_t k) const { return k; }
  };
  struct Packed {
    const std::uint64_t* entries;
    RowIndex row(std::size_t k) const { return static_cast<RowIndex>(entries[k]); }
    std::uint64_t storage(std::size_t k) const { return entries[k] >> 32; }
  };
  struct Split {
    const RowIndex* rows;
    const std::uint64_t* storage_rows;
    RowIndex row(std::size_t k) const { return rows[k]; }
    std::uint64_t storage(std::size_t k) const { return storage_rows[k]; }
  };
};

StorageOrder storage_order(const std::uint64_t* mapping, std::size_t n,
                           platform::ThreadPool* pool) {
  StorageOrder order;
  if (mapping == nullptr) return order;
  order.identity = false;
  const std::uint64_t largest = n == 0 ? 0 : *std::max_element(mapping, mapping + n);
  if (largest <= std::numeric_limits<std::uint32_t>::max()) {
    order.entries.resize(n);
    for (std::size_t r = 0; r < n; ++r) order.entries[r] = (mapping[r] << 32) | r;
    platform::PageVector<std::uint64_t> scratch;
    platform::radix_sort_bits(order.entries, scratch, 32,
                              static_cast<unsigned>(std::bit_width(largest)),
                              parallel_work::pool_for(pool, n));
    return order;
  }
  order.rows.resize(n);
  std::iota(order.rows.begin(), order.rows.end(), RowIndex{0});
  std::stable_sort(order.rows.begin(), order.rows.end(),
                   [mapping](RowIndex a, RowIndex b) { return mapping[a] < mapping[b]; });
  order.storage.resize(n);
  for (std::size_t k = 0; k < n; ++k) order.storage[k] = mapping[order.rows[k]];
  return order;
}

// Reads ahead of the column stream: a chunk touches each column only briefly, too briefly for
// the hardware to pick the stream up on its own.
constexpr std::size_t kReadAhead = 64;

// Writes feature `f` of the order's entries [begin, end) into their records and returns the
// largest bin written.
template <class Bin, class Order>
std::uint16_t pack_feature(const data::BinnedColumnView& view, const Order& order,
                           std::size_t begin, std::size_t end, std::size_t f, std::size_t stride,
                           Bin* out) {
  std::uint16_t largest = 0;
  auto put = [&](std::size_t k, std::uint16_t bin) {
    out[std::size_t{order.row(k)} * stride + f] = static_cast<Bin>(bin);
    largest = std::max(largest, bin);
  };
  auto stream = [&](const auto* values) {
    for (std::size_t k = begin; k < end; ++k) {
      if (k + kReadAhead < end) __builtin_prefetch(values + order.storage(k + kReadAhead));
      put(k, values[order.storage(k)]);
    }
  };
  switch (view.layout) {
    case Layout::U8:
      stream(view.u8);
      return largest;
    case Layout::U16:
      stream(view.u16);
      return largest;
    case Layout::Bits:
      for (std::size_t k = begin; k < end; ++k) {
        const std::uint64_t at = order.storage(k);
        put(k, static_cast<std::uint16_t>((view.bits[at >> 6] >> (at & 63)) & 1U));
      }
      return largest;
    case Layout::Sparse: {
      // Storage rows ascend, so one cursor walks the positions alongside them.
      const std::span<const std::uint64_t> positions = view.positions;
      std::size_t cursor = 0;
      if (begin < end) {
        cursor = static_cast<std::size_t>(
            std::lower_bound(positions.begin(), positions.end(), order.storage(begin)) -
            positions.begin());
      }
      for (std::size_t k = begin; k < end; ++k) {
        const std::uint64_t at = order.storage(k);
        while (cursor < positions.size() && positions[cursor] < at) ++cursor;
        put(k, cursor < positions.size() && positions[cursor] == at ? 1 : 0);
      }
      return largest;
    }
  }
  internal_failure(invariant::kColumnLayout);
}

// Columns with different row mappings (never the case for a table or a sampling view): each
// feature through the generic per-row reader.
template <class Bin>
void pack_by_feature(std::span<const data::BinnedColumnView> views, std::size_t n, Bin* out,
                     std::span<std::uint16_t> largest, platform::ThreadPool* pool) {
  std::vector<RowIndex> rows(n);
  std::iota(rows.begin(), rows.end(), RowIndex{0});
  const std::size_t stride = views.size();
  platform::parallel_for(parallel_work::pool_for(pool, n * stride), stride,
                         [&](std::size_t f) {
                           std::uint16_t most = 0;
                           for_each_bin(views[f], rows, [&](std::size_t i, std::uint16_t bin) {
                             out[i * stride + f] = static_cast<Bin>(bin);
                             most = std::max(most, bin);
                           });
                           largest[f] = most;
                         });
}

template <class Bin>
void pack_in_storage_order(std::span<const data::BinnedColumnView> views, std::size_t n,
                           Bin* out, std::span<std::uint16_t> largest,
                           platform::ThreadPool* pool) {
  const std::size_t stride = views.size();
  const StorageOrder order = storage_order(views.front().rows, n, pool);
  const std::size_t chunks = (n + kPackChunk - 1) / kPackChunk;
  std::vector<std::uint16_t> chunk_largest(chunks * stride, 0);
  platform::parallel_for(parallel_work::pool_for(pool, n * stride), chunks,
                         [&](std::size_t chunk) {
                           const std::size_t begin = chunk * kPackChunk;
                           const std::size_t end = std::min(n, begin + kPackChunk);
                           order.visit([&](const auto& entries) {
                             for (std::size_t f = 0; f < stride; ++f) {
                               chunk_largest[chunk * stride + f] =
                                   pack_feature(views[f], entries, begin, end, f, stride, out);
                             }
                           });
                         });
  for (std::size_t chunk = 0; chunk < chunks; ++chunk) {
    for (std::size_t f = 0; f < stride; ++f) {
      largest[f] = std::max(largest[f], chunk_largest[chunk * stride + f]);
    }
  }
}

}  // namespace

PackedBins PackedBins::pack(const data::TableAccess& table, std::span<const FeatureInfo> features,
                            platform::ThreadPool* pool) {
  const std::uint64_t n = table.n_rows();
  AV_CHECK(n <= std::numeric_limits<RowIndex>::max(), invariant::kRowBuffer);
  const std::size_t stride = features.size();
  std::vector<data::BinnedColumnView> views;
  views.reserve(stride);
  bool wide = false;
  bool shared_mapping = true;
  for (std::size_t f = 0; f < stride; ++f) {
    views.push_back(table.binned_column_view(f));
    wide = wide || views.back().layout == Layout::U16;
    shared_mapping = shared_mapping && views.back().rows == views.front().rows;
  }

  PackedBins packed;
  packed.stride_ = stride;
  if (stride == 0) return packed;
  std::vector<std::uint16_t> largest(stride, 0);
  auto fill = [&](auto* out) {
    if (shared_mapping) {
      pack_in_storage_order(std::span<const data::BinnedColumnView>(views), n, out, largest, pool);
    } else {
      pack_by_feature(std::span<const data::BinnedColumnView>(views), n, out, largest, pool);
    }
  };
  if (wide) {
    packed.wide_.resize(n * stride);
    fill(packed.wide_.data());
  } else {
    packed.narrow_.resize(n * stride);
    fill(packed.narrow_.data());
  }
  for (std::size_t f = 0; f < stride; ++f) {
    if (n > 0 && largest[f] >= features[f].slots) bin_past_slots(features[f]);
  }
  return packed;
}

void PackedBins::feature_bins(std::size_t feature, std::span<const RowIndex> rows,
                              std::vector<std::uint16_t>& out) const {
  out.resize(rows.size());
  visit([&](const auto* packed) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      out[i] = packed[std::size_t{rows[i]} * stride_ + feature];
    }
  });
}

PackedBins PackedBins::gather(const PackedBins& base, std::span<const std::uint64_t> rows,
                              platform::ThreadPool* pool) {
  const std::size_t stride = base.stride_;
  const std::size_t base_rows = base.row_count();
  AV_CHECK(rows.size() <= std::numeric_limits<RowIndex>::max(), invariant::kRowBuffer);
  PackedBins packed;
  packed.stride_ = stride;
  if (stride == 0) return packed;
  auto copy = [&](const auto& from, auto& to) {
    to.resize(rows.size() * stride);
    const std::size_t chunks = (rows.size() + kPackChunk - 1) / kPackChunk;
    platform::parallel_for(parallel_work::pool_for(pool, rows.size() * stride), chunks,
                           [&](std::size_t chunk) {
                             const std::size_t begin = chunk * kPackChunk;
                             const std::size_t end = std::min(rows.size(), begin + kPackChunk);
                             for (std::size_t i = begin; i < end; ++i) {
                               if (i + kReadAhead < end) {
                                 __builtin_prefetch(from.data() + rows[i + kReadAhead] * stride);
                               }
                               AV_CHECK(rows[i] < base_rows, "row within the packed table");
                               std::copy_n(from.data() + rows[i] * stride, stride,
                                           to.data() + i * stride);
                             }
                           });
  };
  if (base.wide_.empty()) {
    copy(base.narrow_, packed.narrow_);
  } else {
    copy(base.wide_, packed.wide_);
  }
  return packed;
}

}  // namespace arborvane::core
