#pragma once
// What both Tripo job adapters share: the client (its row's key and base URL, the provider clock, Tripo's own hosts,
// the spool folder), the answer envelope of Tripo's API, the four exchanges (file upload, task
// creation, task polling, model download), the search of a finished task's output for model
// addresses and their check, the credits a task consumed, and the wording of every failure.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/json/json.hpp"
#include "core/money/money.hpp"
#include "providers/keys/provider_client.hpp"
#include "providers/registry/provider_setup.hpp"
#include "providers/transport/http_request.hpp"
#include "providers/wire/text_filters.hpp"
#include "runtime/calls/call_clock.hpp"
#include "runtime/calls/call_input.hpp"
#include "runtime/calls/provider_error.hpp"
#include "runtime/calls/spooled_file.hpp"

namespace zu::providers {

// The hosts a model may be downloaded from: the API's domain and its subdomains, and one data host.
struct TripoHosts {
  std::string api_domain;
  std::string data_host;
};
inline constexpr std::string_view kTripoApiDomain = "tripo3d.ai";
inline constexpr std::string_view kTripoDataHost = "tripo-data.rg1.data.tripo3d.com";
TripoHosts tripo_hosts();

struct TripoClient {
  ProviderClient client;
  std::shared_ptr<const runtime::CallClock> clock;
  TripoHosts hosts;
  std::filesystem::path spool_folder;
};

TripoClient tripo_client(const ProviderSetup& setup, TripoHosts hosts);

// The whole-text patterns of Tripo's values: task ids (1 to 128 of [A-Za-z0-9_-]), file tokens (1 to
// 256 of the same), output member names ([A-Za-z0-9_]+) and values that may be shown
// ([A-Za-z0-9_.:-], 1 to 96).
bool tripo_task_id_text(std::string_view text);
bool tripo_shown_value_text_ok(std::string_view text);

// "<model>@<provider> is not a <capability> route this adapter serves" unless the capability is the
// one given and the contract's "adapter" is absent, null or the adapter's name.
std::expected<void, std::string> check_tripo_route(const runtime::CallInput& call,
                                                   std::string_view capability, std::string_view adapter);

// A request to the API path with the credential, time limit and the answer cap every Tripo call shares.
HttpRequest tripo_api_request(const TripoClient& tripo, std::string_view path, RequestCredential credential,
                              std::chrono::seconds timeout);

// The statuses that refuse what was posted (an upload or a riggability check) rather than fail it.
bool tripo_refuses_posted_input(int status);

// `authorization` with "Bearer " and the key as stored; "TRIPO_API_KEY is not set" otherwise.
std::expected<RequestCredential, std::string> tripo_credential(const TripoClient& tripo);

// The "data" object of an answer: "Tripo HTTP <status>; body withheld" for any status but 200, "Tripo
// answered with something other than JSON", "Tripo answered with an unsuccessful envelope" (no
// numeric "code" equal to 0), "Tripo answered without data".
std::expected<core::JsonValue, std::string> read_tripo_envelope(const HttpResponse& response);

// " (code <n>)" when a refusal's body is an object whose "code" is an integer; "" otherwise.
std::string tripo_error_code(std::string_view body);

// A not-sent error: the message, with "; retry-after <n> s" for a 429 whose Retry-After is 1 to 6
// digits, and the delay the headers name whatever the status.
runtime::ProviderError tripo_http_error(const TextFilters& filters, std::string_view message,
                                        const HttpResponse& response);

// One file part named "file"; the file token of the answer.
boost::asio::awaitable<std::expected<std::string, runtime::ProviderError>> tripo_upload_file(
    const TripoClient& tripo, std::string file_name, std::string media_type, std::string bytes);

// A task created by a POST of the body to the path; its id. A creation that may have reached Tripo
// without a usable answer is uncertain and is never posted again.
boost::asio::awaitable<std::expected<std::string, runtime::ProviderError>> tripo_create_task(
    const TripoClient& tripo, std::string_view path, core::JsonValue body);

struct PollSucceeded {
  core::JsonValue output;                  // an object, empty when the task gave none
  std::optional<core::JsonValue> credits;  // "credits_consumed" when present
};
struct PollEnded {
  std::string status;  // "expired", "cancelled", "failed" or "banned"
  std::optional<core::JsonValue> credits;
};
struct PollError {
  std::string message;
};
struct PollDropped {};
using PollResult = std::variant<PollSucceeded, PollEnded, PollError, PollDropped>;

// Polls every 5 seconds while less than `deadline` has passed since the first poll.
boost::asio::awaitable<PollResult> tripo_poll_task(const TripoClient& tripo, std::string task_id,
                                                   std::chrono::nanoseconds deadline);

struct TripoModel {
  std::string media_type;  // "model/gltf-binary" or "model/fbx", from the bytes
  std::shared_ptr<const runtime::SpooledFile> file;
};
struct TaskModels {
  std::vector<TripoModel> models;  // in the order their addresses were found
  std::optional<core::Usd> cost;
};

// The task's models downloaded to spooled files, or what collect answers: Failed and not retryable
// (the task ended, its output names no acceptable model, or the model is too large or of neither
// kind) with the task's cost, or NotSent (not finished, unreadable, or a download that did not
// succeed), collected again later.
boost::asio::awaitable<std::expected<TaskModels, runtime::ProviderError>> tripo_collect_models(
    const TripoClient& tripo, std::string task_id, std::chrono::nanoseconds deadline);

// The handle's "task_id" when it is a task id.
std::optional<std::string> tripo_handle_task_id(const core::JsonValue& handle);

// The model addresses of a finished task's output, found depth first (see the implementation), 1 to
// 8 of them; "a Tripo model address is malformed; details withheld" or "a finished Tripo task has no
// model to download".
std::expected<std::vector<std::string>, std::string> tripo_task_model(const core::JsonValue& output);

// "a Tripo model address is malformed; details withheld" for no absolute URL, "a Tripo model address
// is outside Tripo's own hosts" for anything but HTTPS on Tripo's hosts without user information and
// on port 443.
std::expected<void, std::string> check_tripo_model_url(std::string_view address, const TripoHosts& hosts);

// The cost of "credits_consumed" (a decimal text or a number) at US$0.01 a credit.
std::optional<core::Usd> json_amount_text(const core::JsonValue* credits);

// The value when it is a text that may be shown, else null.
core::JsonValue tripo_shown_value(const core::JsonValue* value);
// "null", "true", "false", a showable string in JSON form (with its quotes), or "(withheld)".
std::string tripo_shown_value_text(const core::JsonValue* value);

}  // namespace zu::providers
