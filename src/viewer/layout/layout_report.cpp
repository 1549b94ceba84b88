/*
 * Turns a finished layout report into a JSON value, one member at a time. Small helpers convert
 * the optional texts, the two enums, the cells and the diagnostics, and the public function joins
 * their results. The object keeps insertion order, so the sequence of insert calls is the member
 * order of the written document.
 */
#include "viewer/layout/layout_report.hpp"

namespace zu::viewer {
namespace {

using core::JsonList;
using core::JsonObject;
using core::JsonValue;

// Both arms are spelled as JsonValue because the conditional needs one common type. An absent text
// stays in the object as null, so readers find the member in every report.
JsonValue text_or_null(const std::optional<std::string>& text) { return text ? JsonValue(*text) : JsonValue(nullptr); }


std::string_view layout_state_text(LayoutState state) {
  switch (state) {
    case LayoutState::Applied: return "applied";
    case LayoutState::Refused: return "refused";
    // None leaves the switch and shares the final return, which also covers a value outside the
    // enumerators.
    case LayoutState::None: break;
  }
  return "none";
}

std::string_view cell_source_text(CellSource source) {
  return source == CellSource::Authored ? "authored" : "automatic";
}

// {"column", "row", "source"}.
JsonValue serialize_cell_entry(const CellEntry& cell) {
  JsonObject o;
  o.insert({"column", JsonValue(cell.column)});
  o.insert({"row", JsonValue(cell.row)});
  o.insert({"source", JsonValue(cell_source_text(cell.source))});
  return JsonValue(std::move(o));
}

// {"code", "message"} and "address" only when there is one.
JsonValue serialize_diagnostic(const Diagnostic& diagnostic) {
  JsonObject o;
  o.insert({"code", JsonValue(diagnostic.code)});
  o.insert({"message", JsonValue(diagnostic.message)});
  if (diagnostic.address) o.insert({"address", JsonValue(*diagnostic.address)});
  return JsonValue(std::move(o));
}
}  // namespace

JsonValue serialize_layout_report(const LayoutReport& report) {
  JsonObject o;
  o.insert({"kind", JsonValue(kLayoutReportKind)});
  o.insert({"file", text_or_null(report.file)});
  o.insert({"revision", text_or_null(report.revision)});
  o.insert({"state", JsonValue(layout_state_text(report.state))});
  o.insert({"cursor", text_or_null(report.cursor)});
  JsonList diagnostics;
  diagnostics.reserve(report.diagnostics.size());
  for (const Diagnostic& d : report.diagnostics) diagnostics.push_back(serialize_diagnostic(d));
  o.insert({"diagnostics", JsonValue(std::move(diagnostics))});
  JsonObject cells;
  cells.reserve(report.cells.size());
  // The cells keep the order in which the report's own ordered map holds them, so equal reports
  // with the same insertion order serialize alike.
  for (const auto& [address, cell] : report.cells) cells.insert({address, serialize_cell_entry(cell)});
  o.insert({"cells", JsonValue(std::move(cells))});
  JsonList order;
  order.reserve(report.order.size());
  for (const std::string& id : report.order) order.push_back(JsonValue(id));
  o.insert({"order", JsonValue(std::move(order))});
  return JsonValue(std::move(o));
}

}  // namespace zu::viewer
