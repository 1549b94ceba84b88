/*
 * Supplies the steps fal adapters share: building clients and credentials, turning an input
 * picture into a data URL, posting a body, and reading status, cost and remaining time.
 * `post_fal_run` joins several of them, from the endpoint and credential through the status policy
 * to a parsed JSON object. Two status policies treat failures differently, one for run calls and
 * one for queue submissions. Callers own the clients, filters and clock, and must have checked the
 * key before posting.
 */
#include "providers/fal/fal_client.hpp"

#include <algorithm>

#include "providers/transport/transport.hpp"
#include "providers/wire/data_url.hpp"
#include "providers/wire/decimal_amount.hpp"
#include "providers/wire/error_body.hpp"
#include "providers/wire/json_response.hpp"
#include "providers/wire/request_files.hpp"
#include "providers/wire/route_contract.hpp"

namespace zu::providers {

namespace {

using runtime::ProviderError;

// The rows overlap, with narrow ones ahead of wide ones: 422 belongs to the 400 to 499 row, which
// charges nothing, and 503 fits only the last, which is retryable.
constexpr StatusRule kFalRunRules[] = {
    {.low = 408, .high = 408, .outcome = StatusOutcome::NotSent, .quote_retry_after = true},
    {.low = 429, .high = 429, .outcome = StatusOutcome::NotSent, .wording = Wording::RateLimited, .quote_retry_after = true},
    {.low = 300, .high = 399, .outcome = StatusOutcome::Failed, .wording = Wording::Redirected},
    {.low = 400, .high = 499, .outcome = StatusOutcome::Failed, .charge = Charge::Nothing},
    {.low = 0, .high = 999, .outcome = StatusOutcome::Failed, .retryable = true},
};

// fal's queue keeps no idempotency key, so only an answer saying the job was not taken (408, 429) may
// be posted again: a server error came after the request had gone out, and fal may hold the job.
constexpr StatusRule kFalSubmissionRules[] = {
    {.low = 408, .high = 408, .outcome = StatusOutcome::NotSent, .quote_retry_after = true},
    {.low = 429, .high = 429, .outcome = StatusOutcome::NotSent, .wording = Wording::RateLimited, .quote_retry_after = true},
    {.low = 300, .high = 399, .outcome = StatusOutcome::Uncertain, .wording = Wording::Redirected},
    {.low = 400, .high = 499, .outcome = StatusOutcome::Failed, .charge = Charge::Nothing},
    {.low = 0, .high = 999, .outcome = StatusOutcome::Uncertain},
};

}  // namespace

// fal quotes the delay it read, in seconds, after the request id.
constexpr StatusPolicy kFalRunStatus{
    .rules = kFalRunRules,
    .transport = {.invalid_before_sent = true},
    .request_id = true,
    .redirect_variable = base_url_variable(provider_slot("fal")),
    .retry_after = {.source = QuoteSource::Delay, .unit = " s"},
};

// Worded as the run endpoint's answers, a redirect without the hint: the queue host takes no override.
constexpr StatusPolicy kFalSubmissionStatus = [] {
  // Starting from a copy means a change to the run policy's transport, request id or delay wording
  // reaches this policy too.
  StatusPolicy policy = kFalRunStatus;
  // A 500 is failed and retryable under the run rows but uncertain under these, and a redirect is
  // uncertain as well.
  policy.rules = kFalSubmissionRules;
  policy.redirect_variable = {};
  return policy;
}();

// Run and queue clients come from the same "fal" slot but stay separate. The media host is copied
// into a string, so the caller's view need not outlive the result.
FalClients fal_clients(const ProviderSetup& setup, std::string_view media_host) {
  return FalClients{
      .run = provider_client(setup, provider_slot("fal")),
      .queue = provider_queue_client(setup, provider_slot("fal")),
      .media_host = std::string(media_host),
      .clock = setup.clock,
      .spool_folder = setup.spool_folder,
  };
}

// `require_key` serves only as the test, its error passed on as the refusal; the credential takes
// the client's own key. The space in "Key " parts the scheme from the key.
std::expected<RequestCredential, std::string> fal_credential(const ProviderClient& client) {
  auto key = require_key(client);
  if (!key) return std::unexpected(std::move(key).error());
  return RequestCredential{"authorization", "Key ", client.key};
}

// For "fal background removal" and status 502 the text starts "fal background removal returned
// HTTP 502", and the headers are passed along for the request id.
std::string fal_status_text(std::string_view what, const HttpResponse& response) {
  return append_request_id(std::string(what) + " returned HTTP " + std::to_string(response.status),
                           response.headers);
}

std::optional<core::Usd> fal_reported_cost(const core::JsonValue& answer) {
  const core::JsonValue* usage = answer.find("usage");
  const core::JsonValue* cost = usage != nullptr ? usage->find("cost") : nullptr;
  // A missing or non-numeric cost comes back empty and not as zero, so callers can tell an unknown
  // cost from none.
  if (cost == nullptr || !cost->is_number()) return std::nullopt;
  if (auto micros = json_number_amount(*cost)) return core::Usd{*micros};
  return std::nullopt;
}

std::expected<HttpResponse, ProviderError> check_fal_response(const TextFilters& filters,
                                                              std::string_view what, SendOutcome outcome) {
  return read_outcome(kFalRunStatus, filters, what, std::move(outcome));
}

std::expected<void, std::string> check_contract_adapter(
    const runtime::CallInput& call, std::string_view adapter,
    std::initializer_list<std::string_view> capabilities) {
  // fal's adapters have one behaviour each and read no other member of the contract.
  auto checked = check_route_contract(call, capabilities, call.capability, {.adapter = adapter});
  if (!checked) return std::unexpected(std::move(checked).error());
  return {};
}

std::expected<std::string, std::string> read_picture_input(const runtime::CallInput& call,
                                                           const core::JsonValue* member,
                                                           std::string_view what) {
  auto file = request_file_bytes(call, member, what);
  if (!file) return std::unexpected(std::move(file).error());
  const std::string& type = (*file)->kind;
  // The kind is tested before `read_request_file` is called, so an "application/pdf" file is
  // refused as "image is application/pdf, not a picture" without that read.
  if (!type.starts_with("image/"))
    return std::unexpected(std::string(what) + " is " + type + ", not a picture");
  auto bytes = read_request_file(**file, what);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  return data_url(type, *bytes);
}

// The result is a view into the caller's text and must not outlive it. "//a/b/" becomes "a/b",
// inner slashes stay, and text of slashes alone becomes empty.
std::string_view trim_slashes(std::string_view text) {
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

std::chrono::nanoseconds time_left(const runtime::CallClock& clock, std::chrono::nanoseconds start,
                                   std::chrono::nanoseconds budget) {
  const std::chrono::nanoseconds spent = clock.now() - start;
  // Clamped so that an overrun gives zero and not a negative limit: 310 seconds spent of 300
  // leaves nothing.
  return spent >= budget ? std::chrono::nanoseconds::zero() : budget - spent;
}

// The clients, filters and both views are not copied into the coroutine, so the caller must keep
// them alive until the await ends; the body is taken over by value.
boost::asio::awaitable<std::expected<core::JsonValue, ProviderError>> post_fal_run(
    const FalClients& clients, const TextFilters& filters, std::string_view what, std::string_view path,
    core::JsonValue body, std::chrono::nanoseconds timeout, std::uint64_t answer_cap) {
  HttpRequest request;
  request.method = HttpMethod::Post;
  request.url = join_endpoint(clients.run, path);
  request = request_with_json_body(std::move(request), std::move(body));
  // Dereferenced without a test, so the caller must already have made sure there is a key, as
  // `fal_background_body` does through `check_call`.
  request.credential = *fal_credential(clients.run);
  request.timeout = timeout;
  request.max_response_bytes = answer_cap;

  auto send = poll_transport_send(*clients.run.transport, std::move(request));
  std::optional<SendOutcome> sent = co_await std::move(send);
  if (!sent) co_return std::unexpected(runtime::dropped_error());
  // The status is judged before the body is parsed, so an error page that is not JSON is reported
  // by its status and not as a parse failure.
  auto response = check_fal_response(filters, what, std::move(*sent));
  if (!response) co_return std::unexpected(std::move(response).error());
  auto answer = parse_json_object_response(response->body, what);
  // A body that cannot be parsed has no cost to read, so the failure carries none.
  if (!answer) co_return std::unexpected(runtime::failed_error(filters.finish(answer.error()), true, std::nullopt));
  co_return core::JsonValue(std::move(*answer));
}

}  // namespace zu::providers
