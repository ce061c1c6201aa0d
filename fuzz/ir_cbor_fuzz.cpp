// The CBOR document reader on arbitrary bytes. A document it accepts must write back to bytes
// that read again to the same bytes; import then judges it, and a model that imports must
// predict without failing.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "core/ir/document_cbor.hpp"
#include "core/ir/import.hpp"

using arborvane::fuzz::probe_rows;
using arborvane::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace arborvane::core::ir;
  auto document = read_ir_cbor(std::span<const std::uint8_t>(data, size));
  if (!document) {
    require(!document.error().description.empty());
    return 0;
  }
  const std::vector<std::uint8_t> written = write_ir_cbor(*document);
  const auto again = read_ir_cbor(written);
  require(again.has_value() && write_ir_cbor(*again) == written);

  auto imported = model_from_ir(std::move(*document));
  if (!imported) return 0;
  const std::optional<arborvane::core::Model> model(std::in_place, std::move(*imported));
  // Wide models would make the probe rows large for no gain.
  if (model->n_features() > 4096) return 0;
  const auto rows = probe_rows(*model);
  const auto predictions = model->predict_rows(rows);
  require(predictions.has_value() && predictions->size() == rows.size());
  return 0;
}
