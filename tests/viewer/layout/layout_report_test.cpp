/*
 * Compares the whole compact JSON text of a serialized layout report, so that a change in a
 * member's name, its place or its null or empty form makes a test fail.
 */
#include "viewer/layout/layout_report.hpp"

#include <gtest/gtest.h>

namespace zu::viewer {
namespace {

TEST(SerializeLayoutReport, AnEmptyReportHasEveryMemberInOrder) {
  EXPECT_EQ(core::compact_json(serialize_layout_report(LayoutReport{})),
            R"({"kind":"zu-layout-report-v1","file":null,"revision":null,"state":"none","cursor":null,)"
            R"("diagnostics":[],"cells":{},"order":[]})");
}

TEST(SerializeLayoutReport, WritesTheWholeVocabularyInInsertionOrder) {
  LayoutReport report;
  report.file = "layout.yaml";
  report.revision = "r1";
  report.state = LayoutState::Refused;
  report.cursor = "c:42";
  report.diagnostics.push_back({"shared_cell", "Two steps share a cell.", "b.x"});
  // This diagnostic has no address, and the expected text leaves the member out altogether, unlike
  // file, revision and cursor, which are written as null when unset.
  report.diagnostics.push_back({"layout_invalid", "The layout is not valid.", std::nullopt});
  // z goes in before a on purpose: a writer that sorted cells by key would give a different text.
  report.cells.insert({"z", CellEntry{2, 0, CellSource::Authored}});
  report.cells.insert({"a", CellEntry{0, 1, CellSource::Automatic}});
  report.order = {"z#", "a#"};
  EXPECT_EQ(core::compact_json(serialize_layout_report(report)),
            R"({"kind":"zu-layout-report-v1","file":"layout.yaml","revision":"r1","state":"refused","cursor":"c:42",)"
            R"("diagnostics":[{"code":"shared_cell","message":"Two steps share a cell.","address":"b.x"},)"
            R"({"code":"layout_invalid","message":"The layout is not valid."}],)"
            R"("cells":{"z":{"column":2,"row":0,"source":"authored"},"a":{"column":0,"row":1,"source":"automatic"}},)"
            R"("order":["z#","a#"]})");
  report.state = LayoutState::Applied;
  EXPECT_EQ(*serialize_layout_report(report).find("state"), core::JsonValue("applied"));
}

}  // namespace
}  // namespace zu::viewer
