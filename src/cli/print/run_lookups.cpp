/*
 * Reads a run folder's event log and plan file into JSON values and picks text members out of such
 * values. Both readers find their file through the folder path and word their errors with the
 * display text. They differ in how much they tell: the event reader passes the reason on, while
 * the plan reader gives one message for every failure. The json_get helpers report an absent
 * member as no value or empty text, not as an error.
 */
#include "cli/print/run_lookups.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/json/utf8.hpp"
#include "core/util/regular_file.hpp"
#include "runtime/events/event_readers.hpp"
#include "runtime/folder/run_folder.hpp"

namespace zu::cli {

namespace {

// Trailing slashes are cut, so "runs/a/" gives "runs/a/events.jsonl"; a display that is empty or
// only slashes gives the bare file name.
std::string events_label(std::string_view display) {
  while (display.ends_with('/')) display.remove_suffix(1);
  if (display.empty()) return "events.jsonl";
  return fmt::format("{}/events.jsonl", display);
}

}  // namespace

core::Result<std::vector<core::JsonValue>> read_run_events(const std::filesystem::path& folder, std::string_view display,
                                                           bool missing_is_error) {
  const std::filesystem::path log = folder / "events.jsonl";
  const std::string label = events_label(display);
  // The log itself: a link in its place is no log of this run, as a pipe or folder is not.
  struct stat st;
  if (::lstat(log.c_str(), &st) != 0) {
    std::error_code failure(errno, std::system_category());
    // A missing folder gives the same errno as a missing log, so it reads as an empty list too.
    // Other failures, such as a denied permission, are errors whatever the flag says.
    if (!missing_is_error && failure == std::errc::no_such_file_or_directory) return std::vector<core::JsonValue>{};
    return std::unexpected(core::io_error_with_path(label, failure));
  }
  if (!S_ISREG(st.st_mode)) return core::fail(core::ErrorClass::Io, fmt::format("{}: not a file", label));
  auto records = runtime::read_events_strictly(log);
  if (!records) return core::fail(core::ErrorClass::Io, fmt::format("{}: {}", label, records.error()));
  return std::move(*records);
}

core::Result<core::JsonValue> read_plan_document(const std::filesystem::path& folder, std::string_view display) {
  auto refuse = [&] { return core::fail(core::ErrorClass::Command, fmt::format("{} is not a run folder", display)); };
  auto bytes = runtime::read_plan_file(folder);
  if (!bytes || !core::is_utf8(*bytes)) return refuse();
  auto plan = core::parse_json(*bytes);
  if (!plan) return refuse();
  const core::JsonValue* kind = plan->find("kind");
  const core::JsonValue* workflow = plan->find("workflow");
  // The id is looked up only when workflow was found; the test below then refuses a null id
  // together with a wrong kind.
  const core::JsonValue* id = workflow ? workflow->find("id") : nullptr;
  if (!kind || !kind->is_text() || kind->as_text() != "zu-graph-v1" || !id || !id->is_text()) return refuse();
  return std::move(*plan);
}

std::optional<std::string> json_get_str(const core::JsonValue& value, std::string_view key) {
  const core::JsonValue* member = value.find(key);
  if (!member || !member->is_text()) return std::nullopt;
  return member->as_text();
}

std::optional<std::string> json_get_event(const core::JsonValue& record) { return json_get_str(record, "event"); }

std::string json_get_workflow_id(const core::JsonValue& plan) {
  const core::JsonValue* workflow = plan.find("workflow");
  if (!workflow) return {};
  return json_get_str(*workflow, "id").value_or(std::string());
}

}  // namespace zu::cli
