#pragma once
// The replay of a run's events onto its plan: one pass in file order that never fails. What it cannot
// use is left out, with a warning where the reader should know.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.hpp"
#include "viewer/document/run_document.hpp"

namespace zu::viewer {

RunDocument read_run(const std::filesystem::path& folder, const core::JsonValue& plan,
                     const std::vector<core::JsonValue>& events, std::vector<std::string> warnings);

// The same over events handed one at a time, in file order, to the visitor the source is given; the
// replay keeps nothing of an event once the visitor returns, so the source may drop each one.
using EventVisitor = std::function<void(const core::JsonValue&)>;
using EventSource = std::function<void(const EventVisitor&)>;
RunDocument replay_run(const std::filesystem::path& folder, const core::JsonValue& plan, const EventSource& events,
                       std::vector<std::string> warnings);

// Whether the replay of a plan whose "plan" member is `plan_digest` (none when it has no such text)
// counts an event, or ignores it with a warning.
enum class ReplayedEvent { Counted, UnsupportedKind, OtherPlan };
ReplayedEvent replayed_event(const core::JsonValue& event, const std::string* plan_digest);
// The run's state once a counted event named `name` is replayed, when that event sets one.
std::optional<std::string_view> run_state_after(std::string_view name, const core::JsonValue& event);

inline constexpr std::string_view kUnsupportedKindWarning = "An unsupported event kind was ignored.";
inline constexpr std::string_view kOtherPlanWarning = "An event for another plan was ignored.";

}  // namespace zu::viewer
