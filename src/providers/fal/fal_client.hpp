#pragma once
// What every fal adapter shares: the run and queue clients over the one FAL_KEY, the media host its
// pictures are fetched from, the provider clock and the spool folder; the credential; the mapping of
// an answer's status; the route's contract check; input pictures as data URLs; model paths trimmed.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/json/json.hpp"
#include "core/money/money.hpp"
#include "providers/keys/provider_client.hpp"
#include "providers/registry/provider_setup.hpp"
#include "providers/transport/http_request.hpp"
#include "providers/wire/status_policy.hpp"
#include "providers/wire/text_filters.hpp"
#include "runtime/calls/call_clock.hpp"
#include "runtime/calls/call_input.hpp"
#include "runtime/calls/provider_error.hpp"

namespace zu::providers {

// fal's media host: hosted pictures are fetched only from it or its subdomains.
inline constexpr std::string_view kFalMediaHost = "fal.media";

struct FalClients {
  ProviderClient run;    // the synchronous-run endpoint (FAL_BASE_URL)
  ProviderClient queue;  // the queue endpoint, for video jobs
  std::string media_host;
  std::shared_ptr<const runtime::CallClock> clock;
  std::filesystem::path spool_folder;
};

// Both clients of fal's row over its base URL and queue host, its clock and spool folder.
FalClients fal_clients(const ProviderSetup& setup, std::string_view media_host = kFalMediaHost);

// `authorization` with "Key " and the key as stored; "FAL_KEY is not set" when absent or blank.
std::expected<RequestCredential, std::string> fal_credential(const ProviderClient& client);

// "<what> returned HTTP <status>", with " (request <id>)" when the answer names one.
std::string fal_status_text(std::string_view what, const HttpResponse& response);

// How fal's answers are read: those of the run endpoint, and those of a queue submission, which fal
// may hold once it has gone out. A quoted Retry-After is the delay read, in seconds ("30", "2.5").
extern const StatusPolicy kFalRunStatus;
extern const StatusPolicy kFalSubmissionStatus;

// The answer when its status is 2xx; otherwise the ProviderError of its status or of the transport's
// failure, its message redacted and cut to 500 characters.
std::expected<HttpResponse, runtime::ProviderError> check_fal_response(const TextFilters& filters,
                                                                       std::string_view what,
                                                                       SendOutcome outcome);

// A synchronous run: the body posted as JSON to `path` on the run endpoint with the key, its answer
// checked as check_fal_response does and read as one JSON object ("<what> returned invalid JSON" and
// the like are retryable failures with no cost). The caller has checked the credential.
boost::asio::awaitable<std::expected<core::JsonValue, runtime::ProviderError>> post_fal_run(
    const FalClients& clients, const TextFilters& filters, std::string_view what, std::string_view path,
    core::JsonValue body, std::chrono::nanoseconds timeout, std::uint64_t answer_cap);

// "usage"."cost" of an answer when it is a JSON number, as an exact amount; none otherwise.
std::optional<core::Usd> fal_reported_cost(const core::JsonValue& answer);

// "<model>@<provider> is not a <capability> route this adapter serves" unless the call's capability is
// one of the adapter's and the contract's "adapter" is absent, null or exactly the adapter's name.
std::expected<void, std::string> check_contract_adapter(const runtime::CallInput& call,
                                                        std::string_view adapter,
                                                        std::initializer_list<std::string_view> capabilities);

// A picture member of the request as "data:<media type>;base64,<bytes>"; the request file texts, or
// "<what> is <media type>, not a picture" for a file recorded with another type.
std::expected<std::string, std::string> read_picture_input(const runtime::CallInput& call,
                                                           const core::JsonValue* member,
                                                           std::string_view what);

// The text without its leading and trailing "/" characters.
std::string_view trim_slashes(std::string_view text);

// What remains of a budget that started at `start` on the clock; zero once it has passed.
std::chrono::nanoseconds time_left(const runtime::CallClock& clock, std::chrono::nanoseconds start,
                                   std::chrono::nanoseconds budget);

}  // namespace zu::providers
