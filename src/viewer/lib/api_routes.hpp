#pragma once
// The JSON routes of the viewer API over one viewer state. Every handler answers (none fails); every
// read of a run folder and its serialising run on the blocking pool, never on a serving thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "viewer/http/answer.hpp"
#include "viewer/http/request.hpp"
#include "viewer/lib/viewer_state.hpp"

namespace zu::viewer {

inline constexpr std::string_view kStaticPlanNoRun = "A static plan has no recorded run.";
inline constexpr std::string_view kRunUnreadable = "The selected run cannot be read. Check its plan and record files.";
inline constexpr std::string_view kRunNotProjected = "The selected run cannot be projected.";
inline constexpr std::string_view kRunNotRead = "The selected run cannot be read.";
inline constexpr std::string_view kQueryMalformed = "Observation query parameters are malformed.";
inline constexpr std::string_view kLimitNotInteger = "Limit must be an integer from 1 to 1024.";
inline constexpr std::string_view kUnknownApiRoute = "Unknown viewer API route.";
inline constexpr std::uint64_t kDefaultEventLimit = 256;

// The blocking reads behind the run routes, each a whole answer: the run document, the snapshot with
// its view and layout, and a batch of events. They run on the pool; benchmarks call them directly.
Answer read_run_document_answer(const std::filesystem::path& folder, std::string_view base, runtime::PlanMemo* plans);
Answer read_snapshot_answer(const std::filesystem::path& folder, std::string_view base, const TakeRunSnapshot& take);
Answer read_events_answer(const std::filesystem::path& folder, const std::optional<std::string>& after,
                          std::uint64_t limit, const ObserveRun& observe);

// A run's document carries the entity tag of its records; an ask with that tag while they are as they
// were is answered 304 without a read.
boost::asio::awaitable<Answer> get_view(const ViewerState& state, const ViewerServices& services,
                                        const Request& request);
boost::asio::awaitable<Answer> get_run(const ViewerState& state, const ViewerServices& services,
                                       const Request& request);
boost::asio::awaitable<Answer> get_snapshot(const ViewerState& state, const ViewerServices& services);
boost::asio::awaitable<Answer> get_layout(const ViewerState& state, const ViewerServices& services);
boost::asio::awaitable<Answer> get_events(const ViewerState& state, const ViewerServices& services,
                                          std::optional<std::string_view> query);
// What changed in a run after the cursor `after`: the poll of a page that shows the run going on.
boost::asio::awaitable<Answer> get_changes(const ViewerState& state, const ViewerServices& services,
                                           std::optional<std::string_view> query);
Answer unknown_api_route();

// At least one decimal digit after an optional "+", nothing else, within 64 bits.
std::optional<std::uint64_t> parse_unsigned_text(std::string_view text);

}  // namespace zu::viewer
