#pragma once
// `runs list`: one row per entry of the runs scan, newest runs first, as text or as the
// zu-run-list-v1 document. Reads only. The run objects are shared with `runs remove`.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "cli/cli/args.hpp"
#include "cli/cli/dispatch.hpp"
#include "cli/print/print.hpp"
#include "cli/verbs/runs_scan.hpp"
#include "core/json/json.hpp"

namespace zu::cli {

// A recorded time as the listing dates a run: that instant in the local time zone, "%Y-%m-%d %H:%M",
// or sixteen hyphens when it is no RFC 3339 time.
std::string listing_local_minute(std::string_view created_at);

// The verbs' words for a scanned entry: "run"/"empty"/"removing"/"missing" as its state when not a
// run, and the placement "allocated", "named", "explicit" or "external".
std::string_view listing_state_word(const ScannedRun& entry);
std::string_view placement_word(RunPlaceKind place);
// "unreadable", "not_a_folder", "foreign_run", "unreadable_run", "no_plan", "unreadable_entry",
// "unreachable_run".
std::string_view skip_code(const ScanFinding& finding);

// folder, workflow, source, name, placement, state, created_at, charged_usd, stand_in, and stopped
// when the run stopped; folders shown relative to `base`.
core::JsonValue run_listing_object(const ScannedRun& entry, const std::filesystem::path& base);
core::JsonValue run_listing_object(const ScannedRun& entry, const PathDisplay& shown);

// "<YYYY-MM-DD HH:MM> local  <state>  <label>[  $<amount>][  stand-in]"
std::string run_listing_line(const ScannedRun& entry, const std::filesystem::path& base);
std::string run_listing_line(const ScannedRun& entry, const PathDisplay& shown);

// The findings as the document's "skipped" list: folder, code and message of each.
core::JsonValue skipped_listing(const std::vector<ScanFinding>& findings, const std::filesystem::path& base);

// The zu-run-list-v1 document of the entries `kept` lets through and of every finding, as pretty_json
// writes it, without a final line feed.
std::string run_listing_document(const RunScan& scan, const std::filesystem::path& base,
                                 const std::function<bool(const ScannedRun&)>& kept);

VerbResult runs_list_verb(const RunsListArgs& args, const RunCatalog& catalog);

}  // namespace zu::cli
