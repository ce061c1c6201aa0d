#pragma once

// The compiled artifact: an optimized model as bytes. An 8-byte header ("AVCA", version 1,
// backend 1, little-endian) and one CBOR item holding the model's IR document and its lowered
// runtime. Loading takes the runtime as stored (no lowering), after checking that it is
// consistent with itself and with the model the document rebuilds, so no byte string can make
// a later prediction read out of bounds.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/ir/ir_error.hpp"
#include "core/lib/optimize_error.hpp"
#include "core/runtime/lowered_runtime.hpp"
#include "core/runtime/optimized_model.hpp"
#include "platform/cbor.hpp"

namespace arborvane::core {

inline constexpr std::uint64_t kCompiledArtifactHeaderSize = 8;

// Why an artifact could not be written or read. Display texts reach Python unchanged.
struct CompiledArtifactError {
  struct ArtifactTooShort {
    std::uint64_t found;
    std::uint64_t expected;
  };
  struct InvalidMagic {
    std::array<std::uint8_t, 4> bytes;
  };
  struct UnsupportedVersion {
    std::uint16_t version;
  };
  struct UnsupportedBackend {
    std::uint16_t backend;
  };
  struct Encode {
    std::string description;
  };
  struct Decode {
    std::string description;
  };

  std::variant<ArtifactTooShort, InvalidMagic, UnsupportedVersion, UnsupportedBackend, Encode,
               Decode, ir::IrError, OptimizeError>
      error;

  std::string to_string() const;
};

// The runtime's CBOR form: one-entry maps naming the variant, fields in declaration order.
void write_runtime_cbor(const OptimizedRuntime& runtime, platform::CborWriter& out);
// Reads a runtime at the reader's position (throws CborReader::Failure). Structure only: the
// consistency of indices and lengths is check_runtime's job.
OptimizedRuntime read_runtime_cbor(platform::CborReader& in);

// Whether `runtime` can be walked safely and belongs to `model`: indices in range, jumps
// forward, every node reached exactly once, list lengths matching, feature indices below the
// model's feature count, the kind the model describes. The description names the field.
std::optional<std::string> check_runtime(const OptimizedRuntime& runtime, const Model& model);

std::expected<std::vector<std::uint8_t>, CompiledArtifactError> serialize_compiled(
    const OptimizedModel& model);
// The same bytes written through `output`; returns their count.
std::expected<std::size_t, CompiledArtifactError> serialize_compiled(const OptimizedModel& model,
                                                                     platform::CborOutput& output);
// A length the artifact of `model` seldom exceeds, found without writing it (a walk over the
// trees), for sizing the buffer it is written into.
std::size_t compiled_size_estimate(const OptimizedModel& model);
// Bytes after the first complete CBOR item are ignored.
std::expected<OptimizedModel, CompiledArtifactError> deserialize_compiled(
    std::span<const std::uint8_t> bytes, std::optional<std::uint64_t> physical_cores);

}  // namespace arborvane::core
