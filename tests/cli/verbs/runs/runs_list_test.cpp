// The words `runs list` gives the scanner's kinds, placements and findings.

#include <gtest/gtest.h>

#include "cli/verbs/runs/runs_list.hpp"

namespace zu::cli {
namespace {

TEST(RunsList, ScannerWordsMapOntoTheListingWords) {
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

  ScannedRun entry;
  for (const auto& [kind, word] : std::vector<std::pair<ScanKind, std::string>>{
           {ScanKind::claimed, "empty"}, {ScanKind::removing, "removing"}, {ScanKind::missing, "missing"}}) {
    entry.kind = kind;
    EXPECT_EQ(listing_state_word(entry), word);
  }
}

TEST(RunsList, OtherKindsListWithNullsAndTheirScannedNames) {
  ScannedRun entry;
  entry.kind = ScanKind::claimed;
  entry.path = "/p/runs/hero/named-x/best-y";
  entry.workflow = "hero";
  entry.name = "best";
  entry.place = RunPlaceKind::named;
  EXPECT_EQ(core::compact_json(run_listing_object(entry, "/p")),
            R"({"folder":"runs/hero/named-x/best-y","workflow":"hero","source":null,"name":"best","placement":"named",)"
            R"("state":"empty","created_at":null,"charged_usd":null,"stand_in":false})");
  EXPECT_EQ(run_listing_line(entry, "/p"), "----------------  empty       hero/best");
  entry.kind = ScanKind::missing;
  entry.workflow.reset();
  entry.name.reset();
  entry.place = RunPlaceKind::outside;
  entry.path = "/elsewhere/r";
  EXPECT_EQ(core::compact_json(run_listing_object(entry, "/p")),
            R"({"folder":"../elsewhere/r","workflow":null,"source":null,"name":null,"placement":"external",)"
            R"("state":"missing","created_at":null,"charged_usd":null,"stand_in":false})");
  EXPECT_EQ(run_listing_line(entry, "/p"), "----------------  missing     ../elsewhere/r");
}

}  // namespace
}  // namespace zu::cli
