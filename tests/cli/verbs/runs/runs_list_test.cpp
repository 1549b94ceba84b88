// The words `runs list` gives the scanner's kinds, placements and findings.

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "cli/verbs/runs/runs_list.hpp"
#include "runtime/events/time_text.hpp"

namespace zu::cli {
namespace {

// Checks the text made for listed runs at three levels: single words for findings, placements and
// states, then one line or JSON object per run, then the whole document. Entries and findings are
// built by hand, so paths such as /p/runs/hero need not exist. The JSON of a single run is
// compared with literal text, and the same run_listing_object then feeds whole_document, the
// reference that run_listing_document must match byte for byte. The local time test changes TZ for
// the whole process and puts it back, since tests that run later would otherwise see its last
// zone.
TEST(RunsList, ScannerWordsMapOntoTheListingWords) {
  // The kind alone does not decide the word. Two walk_error findings differ by their message, and
  // so do two skipped_entry ones, so new wording in the scanner can change what the listing says.
  const std::vector<std::pair<ScanFinding, std::string>> findings = {
      {{"a", "not a folder", FindingKind::walk_error}, "not_a_folder"},
      {{"a", "Permission denied (os error 13)", FindingKind::walk_error}, "unreadable"},
      {{"a", "not a UTF-8 name", FindingKind::skipped_entry}, "unreadable"},
      {{"a", "a symbolic link", FindingKind::skipped_entry}, "not_a_folder"},
      {{"a", "x", FindingKind::foreign_run}, "foreign_run"},
      {{"a", "x", FindingKind::unreadable_run}, "unreadable_run"},
      {{"a", "x", FindingKind::no_plan}, "no_plan"},
      {{"a", "x", FindingKind::unreadable_entry}, "unreadable_entry"},
      {{"a", "x", FindingKind::unreachable_run}, "unreachable_run"},
  };
  for (const auto& [finding, code] : findings) EXPECT_EQ(skip_code(finding), code) << finding.message;

  EXPECT_EQ(placement_word(RunPlaceKind::dated), "allocated");
  EXPECT_EQ(placement_word(RunPlaceKind::named), "named");
  EXPECT_EQ(placement_word(RunPlaceKind::other), "explicit");
  EXPECT_EQ(placement_word(RunPlaceKind::outside), "external");

  // No summary is set, so the word has to come from the kind. A claimed folder is listed as empty,
  // while the other two kinds keep their names.
  ScannedRun entry;
  for (const auto& [kind, word] : std::vector<std::pair<ScanKind, std::string>>{
           {ScanKind::claimed, "empty"}, {ScanKind::removing, "removing"}, {ScanKind::missing, "missing"}}) {
    entry.kind = kind;
    EXPECT_EQ(listing_state_word(entry), word);
  }
}

// The date column written by hand is what strftime writes for the same local time, in zones that move
// a time across a day, a month or the year 1000, and for times that do not parse.
TEST(RunsList, TheLocalMinuteIsWhatStrftimeWrites) {
  // Kiritimati is 14 hours ahead of UTC and Etc/GMT+12 is 12 hours behind, as the sign in such
  // names is reversed. So 2025-12-31T23:59:59.999Z is 2026-01-01 13:59 in the first, and
  // 1000-01-01T00:30:00Z is still in the year 999 in the second.
  const char* zones[] = {"UTC", "America/Sao_Paulo", "Asia/Kolkata", "Pacific/Kiritimati", "Etc/GMT+12"};
  const char* times[] = {"2026-01-02T10:00:00.000Z", "2025-12-31T23:59:59.999Z", "2024-02-29T23:30:00Z",
                         "2026-03-01T00:00:00+05:30", "1000-01-01T00:30:00Z",    "0999-12-31T23:30:00Z",
                         "0001-01-01T00:00:00Z",       "9999-12-31T23:59:59Z",    "1970-01-01T00:00:00Z",
                         "1969-12-31T23:59:59.999Z",   "2026-06-15T12:34:56.7-03:00", "not a time",
                         "2026-13-01T00:00:00Z",       ""};
  const char* saved = std::getenv("TZ");
  // The value is copied because setenv may invalidate the pointer that getenv gave. An empty
  // optional records that TZ was not set, so that it can be unset again at the end.
  const std::optional<std::string> before = saved ? std::optional<std::string>(saved) : std::nullopt;
  for (const char* zone : zones) {
    ::setenv("TZ", zone, 1);
    ::tzset();
    for (const char* text : times) {
      // Sixteen dashes are as wide as 2026-01-02 10:00, which keeps the columns aligned when a
      // time does not parse.
      std::string expected(16, '-');
      if (const auto instant = runtime::parse_rfc3339(text)) {
        // Rounding has to go down and not towards zero. 1969-12-31T23:59:59.999Z lies 0.001
        // seconds before the epoch: floor gives -1, which is 23:59 in UTC, while truncation would
        // give 0 and the next day.
        const time_t seconds = std::chrono::floor<std::chrono::seconds>(*instant).time_since_epoch().count();
        struct tm local{};
        char buffer[32];
        if (::localtime_r(&seconds, &local) && std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M", &local))
          expected = buffer;
      }
      EXPECT_EQ(listing_local_minute(text), expected) << text << " in " << zone;
    }
  }
  if (before)
    ::setenv("TZ", before->c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

TEST(RunsList, OtherKindsListWithNullsAndTheirScannedNames) {
  // Without a summary the source, creation time and charge have nothing to come from and print as
  // null. The workflow and name are set on the entry itself and still show.
  ScannedRun entry;
  entry.kind = ScanKind::claimed;
  entry.path = "/p/runs/hero/named-x/best-y";
  entry.workflow = "hero";
  entry.name = "best";
  entry.place = RunPlaceKind::named;
  EXPECT_EQ(core::compact_json(run_listing_object(entry, "/p")),
            R"({"folder":"runs/hero/named-x/best-y","workflow":"hero","source":null,"name":"best","placement":"named",)"
            R"("state":"empty","created_at":null,"charged_usd":null,"stand_in":false})");
  // The state takes twelve characters including its gap, so the last column starts at the same
  // place for empty and for missing.
  EXPECT_EQ(run_listing_line(entry, "/p"), "----------------  empty       hero/best");
  entry.kind = ScanKind::missing;
  // With neither workflow nor name the line falls back to the folder, written relative to the
  // base. For /elsewhere/r seen from /p that means climbing out with "..".
  entry.workflow.reset();
  entry.name.reset();
  entry.place = RunPlaceKind::outside;
  entry.path = "/elsewhere/r";
  EXPECT_EQ(core::compact_json(run_listing_object(entry, "/p")),
            R"({"folder":"../elsewhere/r","workflow":null,"source":null,"name":null,"placement":"external",)"
            R"("state":"missing","created_at":null,"charged_usd":null,"stand_in":false})");
  EXPECT_EQ(run_listing_line(entry, "/p"), "----------------  missing     ../elsewhere/r");
}

// The document as the whole value would print: the written-as-it-goes text must be the same bytes.
std::string whole_document(const RunScan& scan, const std::filesystem::path& base,
                           const std::function<bool(const ScannedRun&)>& kept) {
  core::JsonList runs;
  for (const auto& entry : scan.entries)
    if (kept(entry)) runs.push_back(run_listing_object(entry, base));
  core::JsonObject doc;
  doc.emplace("kind", "zu-run-list-v1");
  doc.emplace("runs", std::move(runs));
  // The filter applies to runs and not to findings, so a document whose runs are all filtered out
  // still lists what was skipped.
  doc.emplace("skipped", skipped_listing(scan.findings, base));
  return core::pretty_json(core::JsonValue(std::move(doc)));
}

TEST(RunsList, TheDocumentWrittenRunByRunIsThePrettyDocument) {
  ScannedRun run;
  run.path = "/p/runs/hero/2025-01-01-1";
  run.place = RunPlaceKind::dated;
  run.summary = RunSummary{};
  run.summary->workflow_id = "hero";
  // The quotes here, the line break in the name and the tab in a finding's path must be escaped in
  // JSON, so a writer that pastes strings in unescaped would fail the comparison.
  run.summary->workflow_file = "flows/hero \"one\".yaml";
  run.summary->created_at = "2025-01-01T00:00:00.000Z";
  run.summary->name = "line\nbreak \u00e9";
  run.summary->state = "incomplete";
  run.summary->stopped = "budget";
  run.summary->charged_usd = core::JsonValue(1.5);
  run.summary->stand_in = true;
  // The copy then loses its stopped reason and gets a whole number as its charge, which puts an
  // absent member and both number forms into one document.
  ScannedRun other = run;
  other.path = "/p/runs/other/2025-01-02-1";
  other.summary->workflow_id = "other";
  other.summary->stopped.reset();
  other.summary->charged_usd = core::JsonValue(std::uint64_t{3});
  ScannedRun missing;
  missing.kind = ScanKind::missing;
  missing.path = "/elsewhere/r";
  missing.place = RunPlaceKind::outside;
  const ScanFinding finding{"/p/runs/x", "plan.json is not an ZU plan", FindingKind::foreign_run};
  const ScanFinding second{"/p/runs/y\tz", "not a folder", FindingKind::walk_error};

  auto all = [](const ScannedRun&) { return true; };
  auto hero = [](const ScannedRun& e) { return entry_workflow(e) == std::optional<std::string>("hero"); };
  auto none = [](const ScannedRun&) { return false; };
  struct Case {
    RunScan scan;
    std::function<bool(const ScannedRun&)> kept;
  };
  std::vector<Case> cases;
  // The cases differ in where commas and empty lists fall: no run, one, several, some filtered
  // out, all filtered out, and findings without runs. In the fifth the scan has entries but the
  // runs list must still print as an empty one.
  cases.push_back({RunScan{}, all});
  cases.push_back({RunScan{{run}, {}, std::nullopt}, all});
  cases.push_back({RunScan{{run, other, missing}, {}, std::nullopt}, all});
  cases.push_back({RunScan{{run, other, missing}, {finding, second}, std::nullopt}, hero});
  cases.push_back({RunScan{{run, other}, {finding}, std::nullopt}, none});
  cases.push_back({RunScan{{}, {finding, second}, std::nullopt}, all});
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(run_listing_document(cases[i].scan, "/p", cases[i].kept),
              whole_document(cases[i].scan, "/p", cases[i].kept))
        << i;
}

}  // namespace
}  // namespace zu::cli
