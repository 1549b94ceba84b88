/*
 * Turns one scan of the project's runs into a listing, as text rows or as a JSON document.
 * runs_list_verb scans, then passes each entry the workflow filter keeps to run_listing_line or
 * run_listing_object, which take the state word from the same lookup so both outputs agree. What
 * the scan could not use goes to the document's skipped list or, in text mode, to standard error.
 * Details of a run come from its summary, which is read only for entries of kind run, so every
 * formatter has to cope without one.
 */
#include "cli/verbs/runs/runs_list.hpp"

#include <time.h>


#include "cli/print/print.hpp"
#include "cli/verbs/verb_support.hpp"
#include "core/money/money.hpp"
#include "core/project/project_file.hpp"
#include "runtime/events/time_text.hpp"

namespace zu::cli {

namespace fs = std::filesystem;

namespace {

core::JsonValue text_or_null(const std::optional<std::string>& text) {
  return text ? core::JsonValue(*text) : core::JsonValue(nullptr);
}

}  // namespace

std::string listing_local_minute(std::string_view created_at) {
  const auto instant = runtime::parse_rfc3339(created_at);
  if (!instant) return std::string(16, '-');
  // Floored rather than truncated, so a fractional instant before 1970 lands in the second that
  // contains it: -0.5 s becomes -1, not 0.
  const time_t seconds = std::chrono::floor<std::chrono::seconds>(*instant).time_since_epoch().count();
  struct tm local{};
  if (::localtime_r(&seconds, &local) == nullptr) return std::string(16, '-');
  const long year = 1900L + local.tm_year;
  // Only a four-digit year fits the fixed layout: put would write 12345 as 2345, so other years go
  // through strftime below.
  if (year >= 1000 && year <= 9999) {
    // The four-digit years strftime writes as they are, written without it: one per listed run.
    char text[16];
    // Fills the field from its right end, padding with zeros: put(5, 7, 2) writes '7' at index 6,
    // then '0' at index 5.
    auto put = [&](std::size_t at, long value, std::size_t width) {
      for (std::size_t i = width; i > 0; --i, value /= 10) text[at + i - 1] = static_cast<char>('0' + value % 10);
    };
    put(0, year, 4);
    text[4] = '-';
    put(5, local.tm_mon + 1, 2);
    text[7] = '-';
    put(8, local.tm_mday, 2);
    text[10] = ' ';
    put(11, local.tm_hour, 2);
    text[13] = ':';
    put(14, local.tm_min, 2);
    // All sixteen positions are filled and there is no closing zero, so the length has to be
    // passed.
    return std::string(text, sizeof text);
  }
  char buffer[32];
  if (std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M", &local) == 0) return std::string(16, '-');
  return buffer;
}

// A run with a summary gives the state recorded there, so the set of words is open; without one it
// is just "run". The --state filter of `runs remove` compares against this same word. The view may
// point into the entry, which must outlive it.
std::string_view listing_state_word(const ScannedRun& entry) {
  switch (entry.kind) {
    case ScanKind::run: return entry.summary ? std::string_view(entry.summary->state) : std::string_view("run");
    case ScanKind::claimed: return "empty";
    case ScanKind::removing: return "removing";
    case ScanKind::missing: return "missing";
  }
  return "run";
}

std::string_view placement_word(RunPlaceKind place) {
  switch (place) {
    case RunPlaceKind::dated: return "allocated";
    case RunPlaceKind::named: return "named";
    case RunPlaceKind::other: return "explicit";
    case RunPlaceKind::outside: return "external";
  }
  return "explicit";
}

// Two kinds of finding are told apart only by their message, so these comparisons depend on the
// scan's exact wording: a reworded message would silently change the code reported.
std::string_view skip_code(const ScanFinding& finding) {
  switch (finding.kind) {
    case FindingKind::walk_error: return finding.message == "not a folder" ? "not_a_folder" : "unreadable";
    case FindingKind::skipped_entry: return finding.message == "not a UTF-8 name" ? "unreadable" : "not_a_folder";
    default: return finding_kind_name(finding.kind);
  }
}

// Builds a PathDisplay for a single call; a loop builds one itself and uses the overload below, as
// run_listing_document does.
core::JsonValue run_listing_object(const ScannedRun& entry, const fs::path& base) {
  return run_listing_object(entry, PathDisplay(base));
}

core::JsonValue run_listing_object(const ScannedRun& entry, const PathDisplay& shown) {
  // Null for every entry that is not a run with a summary; the members taken from it then become
  // null, or false for stand_in.
  const RunSummary* summary = entry.kind == ScanKind::run && entry.summary ? &*entry.summary : nullptr;
  core::JsonObject o;
  o.emplace("folder", shown(entry.path));
  o.emplace("workflow", text_or_null(entry_workflow(entry)));
  o.emplace("source", summary ? core::JsonValue(summary->workflow_file) : core::JsonValue(nullptr));
  o.emplace("name", text_or_null(entry_name(entry)));
  o.emplace("placement", std::string(placement_word(entry.place)));
  o.emplace("state", std::string(listing_state_word(entry)));
  o.emplace("created_at", summary ? core::JsonValue(summary->created_at) : core::JsonValue(nullptr));
  o.emplace("charged_usd", summary && summary->charged_usd ? *summary->charged_usd : core::JsonValue(nullptr));
  o.emplace("stand_in", summary ? summary->stand_in : false);
  // The one optional member: it is left out when the run did not stop, while the others are
  // present in every object.
  if (summary && summary->stopped) o.emplace("stopped", *summary->stopped);
  return core::JsonValue(std::move(o));
}

std::string run_listing_line(const ScannedRun& entry, const fs::path& base) {
  return run_listing_line(entry, PathDisplay(base));
}

std::string run_listing_line(const ScannedRun& entry, const PathDisplay& shown) {
  const RunSummary* summary = entry.kind == ScanKind::run && entry.summary ? &*entry.summary : nullptr;
  // Sixteen hyphens are as wide as a date and minute, so the columns after it stay aligned.
  std::string line = summary ? listing_local_minute(summary->created_at) : std::string(16, '-');
  const std::string_view state = listing_state_word(entry);
  line += "  ";
  line += state;
  // Pads the state to ten columns: "empty" gets five spaces. A longer word is kept whole and
  // pushes the rest of its row to the right.
  if (state.size() < 10) line.append(10 - state.size(), ' ');
  line += "  ";
  const auto workflow = entry_workflow(entry);
  const auto name = entry_name(entry);
  // A named run is shown as WORKFLOW/NAME, a form `runs remove` accepts as an argument; the rest
  // are shown by their folder.
  if (entry.place == RunPlaceKind::named && workflow && name) {
    line += terminal_text(*workflow + "/" + *name);
  } else {
    line += terminal_text(shown(entry.path));
  }
  if (summary && summary->charged_usd) {
    // An amount that cannot be read as dollars is left out of the row rather than failing the
    // listing.
    if (auto amount = core::usd_from_json(*summary->charged_usd)) line += "  " + core::format_micros(*amount);
  }
  if (summary && summary->stand_in) line += "  stand-in";
  return line;
}

namespace {

// The pretty text of a value written `depth` levels down: every line after its first indented as far.
void append_nested_pretty(std::string& out, const core::JsonValue& value, std::size_t depth) {
  // A JSON string writes a line feed as an escape, so each one found here is layout and can be
  // followed by spaces. At depth 2, a member that pretty_json indents by one space ends up
  // indented by three.
  const std::string text = core::pretty_json(value);
  std::size_t at = 0;
  for (;;) {
    const std::size_t line_feed = text.find('\n', at);
    if (line_feed == std::string::npos) break;
    out.append(text, at, line_feed + 1 - at);
    out.append(depth, ' ');
    at = line_feed + 1;
  }
  // The last line has no line feed after it; a one-line value is copied whole here.
  out.append(text, at, std::string::npos);
}

}  // namespace

core::JsonValue skipped_listing(const std::vector<ScanFinding>& findings, const fs::path& base) {
  const PathDisplay shown(base);
  core::JsonList skipped;
  for (const auto& finding : findings) {
    core::JsonObject o;
    o.emplace("folder", shown(finding.path));
    o.emplace("code", std::string(skip_code(finding)));
    o.emplace("message", finding.message);
    skipped.emplace_back(std::move(o));
  }
  return core::JsonValue(std::move(skipped));
}

// The layout is written by hand and must stay equal to what pretty_json would give for the whole
// document, with one space of indent per level.
std::string run_listing_document(const RunScan& scan, const fs::path& base,
                                 const std::function<bool(const ScannedRun&)>& kept) {
  // pretty_json of {"kind", "runs", "skipped"}, written one run at a time rather than held whole.
  std::string out = "{\n \"kind\": \"zu-run-list-v1\",\n \"runs\": [";
  const PathDisplay shown(base);
  bool any = false;
  for (const auto& entry : scan.entries) {
    if (!kept(entry)) continue;
    // The comma goes before each run but the first, since whether another kept entry follows is
    // not known yet.
    out += any ? ",\n  " : "\n  ";
    any = true;
    append_nested_pretty(out, run_listing_object(entry, shown), 2);
  }
  // With no run written the bracket closes at once as []; otherwise it closes on a line of its
  // own.
  out += any ? "\n ],\n \"skipped\": " : "],\n \"skipped\": ";
  append_nested_pretty(out, skipped_listing(scan.findings, base), 1);
  out += "\n}";
  return out;
}

VerbResult runs_list_verb(const RunsListArgs& args, const RunCatalog& catalog) {
  ZU_TRY(here, working_directory());
  ZU_TRY(project, core::read_project_file(here));
  const RunScan scan = scan_runs(project, catalog, RunEvents::summary_only);
  // An entry without a workflow never equals the one asked for, so the filter drops it. Findings
  // are not filtered.
  const auto kept = [&](const ScannedRun& entry) { return !args.workflow || entry_workflow(entry) == *args.workflow; };
  if (args.json) {
    print_line(run_listing_document(scan, here, kept));
    return 0;
  }
  const PathDisplay shown(here);
  std::string out;
  for (const auto& entry : scan.entries) {
    if (!kept(entry)) continue;
    out += run_listing_line(entry, shown);
    out.push_back('\n');
  }
  write_stdout(out);
  // Findings go to standard error, apart from the rows, so piped output holds runs only. They do
  // not change the exit code.
  std::string errors;
  for (const auto& finding : scan.findings) {
    errors += format_label_row("skipped", terminal_text(shown(finding.path)) + ": " + terminal_text(finding.message));
    errors.push_back('\n');
  }
  if (!errors.empty()) write_stderr(errors);
  return 0;
}

}  // namespace zu::cli
