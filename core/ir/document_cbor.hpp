#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <vector>

#include "core/ir/document.hpp"
#include "platform/cbor.hpp"

namespace arborvane::core::ir {

// The document as one CBOR map: the JSON document's members, names, orders and omissions,
// with unsigned integers, floats in their shortest exact width (non-finite ones included),
// text, and null for an absent upper bound. A tagged union keeps its tag entry first.
void write_ir_cbor(const ModelPackageIr& document, platform::CborWriter& out);
std::vector<std::uint8_t> write_ir_cbor(const ModelPackageIr& document);
// The same bytes for a document whose trees are made one at a time while it is written:
// tree(i) for each i below tree_count stands in for document.model.trees, which is not read.
// A writer then holds one converted tree at a time rather than all of them.
void write_ir_cbor(const ModelPackageIr& document, platform::CborWriter& out,
                   std::uint64_t tree_count,
                   const std::function<TreeDefinition(std::uint64_t)>& tree);

// Reads one document at the reader's position: every required member present with the right
// type and range, known tags, no key twice; unknown keys are skipped (after their whole value
// is checked) and keys may come in any order. Values are not judged here: import does that.
// Throws CborReader::Failure; for documents inside a larger item.
ModelPackageIr read_ir_cbor(platform::CborReader& in);
// Reads a document that is the whole input; bytes after it are rejected.
std::expected<ModelPackageIr, platform::CborError> read_ir_cbor(std::span<const std::uint8_t> bytes);

}  // namespace arborvane::core::ir
