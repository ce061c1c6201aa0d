// The JSON document reader, import, prediction and export on arbitrary text. A document the
// reader accepts writes back to text that reads to the same document. A model that imports
// predicts every probe row, and its own export imports again to a model that writes the same
// text and predicts the same bits.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/ir/document_json.hpp"
#include "core/ir/import.hpp"
#include "fuzz/fuzz_support.hpp"

using namespace arborvane;
using fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto document = core::ir::read_ir_json(text);
  if (!document) {
    require(!document.error().description.empty());
    return 0;
  }
  const std::string written = core::ir::write_ir_json(*document, false);
  const auto reread = core::ir::read_ir_json(written);
  require(reread.has_value() && core::ir::write_ir_json(*reread, false) == written);

  auto imported = core::ir::model_from_ir(std::move(*document));
  if (!imported) {
    require(!imported.error().to_string().empty());
    return 0;
  }
  const std::optional<core::Model> model(std::in_place, std::move(*imported));
  // Wide models would make the probe rows large for no gain.
  if (model->n_features() > 4096) return 0;
  const auto rows = fuzz::probe_rows(*model);
  const fuzz::Outputs outputs = fuzz::predict_all(*model, rows);

  const std::string exported = model->serialize();
  const auto reimported = core::Model::deserialize(exported);
  require(reimported.has_value());
  require(*reimported == *model && reimported->serialize() == exported);
  const fuzz::Outputs again = fuzz::predict_all(*reimported, rows);
  require(fuzz::same_bits(again.values, outputs.values) &&
          fuzz::same_bits(again.probabilities, outputs.probabilities));
  return 0;
}
