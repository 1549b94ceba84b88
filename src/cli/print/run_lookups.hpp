#pragma once
// The lookups of a run folder that several verbs make before their own work: its events and its plan
// document with the error texts the verbs show, and single members of JSON records. A folder comes as
// a path to open files and as the text the user typed, to word errors.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/error_record.hpp"
#include "core/json/json.hpp"

namespace zu::cli {

// The records of the folder's `events.jsonl` (links followed), up to its last line feed. A missing log
// is an empty list unless `missing_is_error`; failures read "<display>/events.jsonl: <reason>" ("no
// such file", "permission denied", "not a file", "line 3 is not an event", the system's words), class Io.
core::Result<std::vector<core::JsonValue>> read_run_events(const std::filesystem::path& folder, std::string_view display,
                                                           bool missing_is_error);

// The folder's `plan.json` when it is a UTF-8 JSON plan (`kind` "zu-graph-v1" with a text
// `workflow.id`); otherwise "<display> is not a run folder", whatever the reason.
core::Result<core::JsonValue> read_plan_document(const std::filesystem::path& folder, std::string_view display);

// The text of a member of an object, or none.
std::optional<std::string> json_get_str(const core::JsonValue& value, std::string_view key);
// The record's `event` text, or none.
std::optional<std::string> json_get_event(const core::JsonValue& record);
// The plan's `workflow.id` text, or the empty text.
std::string json_get_workflow_id(const core::JsonValue& plan);

}  // namespace zu::cli
