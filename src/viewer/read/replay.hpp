#pragma once
// The replay of a run's events onto its plan: one pass in file order that never fails. What it cannot
// use is left out, with a warning where the reader should know.

#include <filesystem>
#include <functional>
#include <string>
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

inline constexpr std::string_view kUnsupportedKindWarning = "An unsupported event kind was ignored.";
inline constexpr std::string_view kOtherPlanWarning = "An event for another plan was ignored.";

}  // namespace zu::viewer
