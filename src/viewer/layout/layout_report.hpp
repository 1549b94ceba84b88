#pragma once
// The canvas layout of one plan or run, the document "zu-layout-report-v1": the cell of every slot
// inside its container and the order of the members drawn on the canvas.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tsl/ordered_map.h>

#include "core/json/json.hpp"

namespace zu::viewer {

inline constexpr std::string_view kLayoutReportKind = "zu-layout-report-v1";

// The format admits all three; this program writes only None.
enum class LayoutState : std::uint8_t { Applied, None, Refused };
// The format admits both; this program writes only Automatic.
enum class CellSource : std::uint8_t { Automatic, Authored };

// One slot's place inside its container, column and row counted from 0.
struct CellEntry {
  std::uint32_t column = 0;
  std::uint32_t row = 0;
  CellSource source = CellSource::Automatic;
  friend bool operator==(const CellEntry&, const CellEntry&) = default;
};

// A remark on an authored layout; the format carries them, this program makes none.
struct Diagnostic {
  std::string code;
  std::string message;
  std::optional<std::string> address;
};

// Cells by slot address, in the order the layout visited the containers.
using LayoutCells = tsl::ordered_map<std::string, CellEntry>;

struct LayoutReport {
  std::optional<std::string> file;
  std::optional<std::string> revision;
  LayoutState state = LayoutState::None;
  std::optional<std::string> cursor;
  std::vector<Diagnostic> diagnostics;
  LayoutCells cells;
  std::vector<std::string> order;
};

// The report as an insertion-ordered object: kind, file, revision, state, cursor, diagnostics, cells,
// order; absent texts are written as null. Write it with compact_json to keep that order.
core::JsonValue serialize_layout_report(const LayoutReport& report);

}  // namespace zu::viewer
