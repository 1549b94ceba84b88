/*
 * Compiles each carried schema at most once and keeps the outcome, validator or failure text, for
 * later callers. `compile_embedded_schema` picks the kind's cell, and the cell does the parsing
 * and compiling on its first `get`, so a kind that is never asked for costs nothing.
 */
#include "core/documents/schema_cell.hpp"

#include <array>

#include <fmt/format.h>

namespace zu::core {

SchemaCell::SchemaCell(std::string_view kind_name, std::function<std::string_view()> text)
    : kind_name_(kind_name), text_(std::move(text)) {}

const CompiledSchema& SchemaCell::get() {
  // Each path through this block sets `value_`, which the dereference below relies on. A failure
  // is stored rather than thrown, so it counts as done and is not tried again.
  std::call_once(once_, [this] {
    auto parsed = parse_json(text_());
    if (!parsed) {
      value_ = std::unexpected(
          fmt::format("the embedded {} schema is not JSON: {}", kind_name_, parsed.error().message));
      return;
    }
    auto compiled = JsonSchema::compile(*parsed);
    if (!compiled) {
      value_ = std::unexpected(
          fmt::format("the embedded {} schema does not compile: {}", kind_name_, compiled.error().message));
      return;
    }
    value_ = std::move(*compiled);
  });
  return *value_;
}

const CompiledSchema& compile_embedded_schema(SchemaKind kind) {
  static std::array<SchemaCell, kDocumentKinds.size()> cells = [] {
    auto cell = [](SchemaKind k) {
      return SchemaCell(document_kind_name(k), [k] { return embedded_schema_text(k); });
    };
    return std::array<SchemaCell, kDocumentKinds.size()>{
        cell(SchemaKind::Workflow), cell(SchemaKind::Project), cell(SchemaKind::Routes),       cell(SchemaKind::Lock),
        cell(SchemaKind::Takes),    cell(SchemaKind::Graph),   cell(SchemaKind::NodeProtocol), cell(SchemaKind::RunEvents)};
  }();
  // The enumerator's number is the index, so the cells above must stay in the enum's order.
  return cells[static_cast<std::size_t>(kind)].get();
}

}  // namespace zu::core
