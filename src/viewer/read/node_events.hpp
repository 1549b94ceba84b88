#pragma once
// The replay's working state and the rules that make and change one node: projection from a plan
// instance or an event, node events, retries, call waits, and the end of a run.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json/json.hpp"
#include "runtime/events/time_text.hpp"
#include "runtime/folder/run_files.hpp"
#include "viewer/document/run_document.hpp"

namespace zu::viewer {

struct Dating {
  std::string invocation;
  std::uint64_t offset = 0;
};

using InvocationStarts = std::map<std::string, runtime::WallTime, std::less<>>;

// RFC 3339 in UTC with milliseconds of an invocation's start plus an offset; none outside the years
// 0000 to 9999.
std::optional<std::string> time_text(runtime::WallTime start, std::uint64_t offset_ms);

// A non-empty array of integers of at least 1.
std::optional<std::vector<std::uint64_t>> take_list(const core::JsonValue* value);

std::optional<ViewNode> project_node(const core::JsonValue& object, const core::JsonObject& steps,
                                     const core::JsonObject& types);

// What the node rules read and change besides the node list.
struct ReplayNodes {
  const core::JsonObject& steps;
  const core::JsonObject& types;
  std::vector<ViewNode>& nodes;
  std::unordered_map<std::string, std::size_t> by_id;  // the first node of each id
  std::set<std::string, std::less<>>& event_node_ids;
  std::map<std::string, ArtifactEntry, std::less<>>& artifact_index;
  const InvocationStarts& starts;
  runtime::StepFolders folders;  // as the run named them, by its `node_finished` events so far

  ViewNode* find(std::string_view id);
  void append(ViewNode node);
  // `name` is one of the four node event names.
  void node_event(std::string_view name, const core::JsonValue& event);
  void retry(const core::JsonValue& event);
  void call_wait(bool admitted, const core::JsonValue& event, const std::optional<Dating>& dating);
  void run_started();
  void terminal_pass();
};

inline constexpr std::string_view kInterruptedError = "The run ended before this step finished.";

}  // namespace zu::viewer
