/*
 * Talks to Tripo's API for both job adapters: uploads a file, posts a task, polls it and downloads
 * the models it made. Each API exchange builds its request with the stored key, sends it through
 * the shared transport, and reads the answer through one envelope check. Collecting chains the
 * rest: poll until the task ends, search its output for addresses, check each against the allowed
 * hosts, then spool each download to disk. Failures are sorted by what the caller may do next: a
 * task that may exist is uncertain, a job that is over is failed with its cost, and an unfinished
 * one can be collected again.
 */
#include "providers/tripo/tripo_client.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "core/text/ascii.hpp"
#include "core/text/text.hpp"
#include "core/text/unicode_space.hpp"
#include "providers/transport/parsed_url.hpp"
#include "providers/transport/spool_sink.hpp"
#include "providers/transport/transport.hpp"
#include "providers/wire/decimal_amount.hpp"
#include "providers/wire/error_body.hpp"
#include "providers/wire/retry_after.hpp"
#include "providers/wire/route_contract.hpp"
#include "providers/wire/status_policy.hpp"
#include "providers/wire/transport_failure.hpp"

namespace zu::providers {

namespace {

using core::JsonValue;
using runtime::ProviderError;
using std::chrono::nanoseconds;
using Failure = std::unexpected<std::string>;

constexpr std::uint64_t kAnswerCap = 64ULL * 1024 * 1024;
constexpr std::uint64_t kModelCap = 150'000'000;
// The pause between the end of one poll and the start of the next, so a slow answer makes the real
// spacing longer.
constexpr nanoseconds kPollInterval = std::chrono::seconds(5);
constexpr std::size_t kMostModels = 8;
// Counted in characters, not bytes.
constexpr std::size_t kLongestAddress = 20'480;
// Shared by the output search and the URL check, so both report a bad address alike and neither
// repeats it.
constexpr std::string_view kMalformed = "a Tripo model address is malformed; details withheld";
// Tripo quotes a rate limit's Retry-After as whole seconds of at most six digits.
constexpr RetryAfterQuote kTripoRetryAfter{
    .source = QuoteSource::TrimmedHeader, .quotable = quotable_number<6, 0>, .unit = " s"};

bool word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Empty text fails and a text of exactly `most` bytes passes. With "-" as the extra, "a-b" passes
// and "a/b" fails, which matters because a task id becomes part of a request path.
bool run_of(std::string_view text, std::size_t most, std::string_view extra) {
  if (text.empty() || text.size() > most) return false;
  for (char c : text)
    if (!word_char(c) && extra.find(c) == std::string_view::npos) return false;
  return true;
}

TextFilters filters_of(const TripoClient& tripo) { return text_filters(tripo.client.redactor); }

// "model/gltf-binary" for a body beginning "glTF", "model/fbx" for "Kaydara FBX Binary", "" for any
// other body; none when the spool cannot be read.
std::optional<std::string_view> model_kind(int fd) {
  // 18 is the length of "Kaydara FBX Binary", the longer of the two signatures.
  char head[18];
  ssize_t n;
  do {
    // Reading at offset 0 leaves the descriptor's own position alone, and a read interrupted by a
    // signal is repeated. An empty file gives n = 0, which ends as "" and not as a read failure.
    n = ::pread(fd, head, sizeof head, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::nullopt;
  std::string_view bytes(head, static_cast<std::size_t>(n));
  if (bytes.starts_with("glTF")) return "model/gltf-binary";
  if (bytes.size() >= 18 && bytes.starts_with("Kaydara FBX Binary")) return "model/fbx";
  return "";
}

// For results that another collect would not change. The `false` marks the error as not retryable.
ProviderError ended_task(const TextFilters& filters, std::string_view message,
                         std::optional<core::Usd> cost) {
  return runtime::failed_error(filters.finish(message), false, cost);
}

// For results where the task itself may still be fine: a not-sent error leaves collecting open for
// later.
ProviderError unfinished(const TextFilters& filters, std::string_view message) {
  return runtime::not_sent_error(filters.finish(message));
}

// A request the transport refused before any byte left.
bool tripo_refused_locally(const TransportError& e) { return e.kind == TransportErrorKind::Invalid && !e.sent; }

// Used as a callback for transport failures and directly for unusable answers, so both read the
// same.
std::string tripo_uncertain_text(std::string_view detail) {
  return "Tripo may have taken the task; it is not posted again (" + std::string(detail) + ")";
}

}  // namespace

// Sets no method: posting callers set it themselves, while polling keeps the request's default.
HttpRequest tripo_api_request(const TripoClient& tripo, std::string_view path, RequestCredential credential,
                              std::chrono::seconds timeout) {
  HttpRequest request;
  request.url = join_endpoint(tripo.client, path);
  request.credential = std::move(credential);
  request.timeout = timeout;
  request.max_response_bytes = kAnswerCap;
  return request;
}

// Wider than the list in tripo_create_task, which leaves out 413 and 415. Status 429 is absent
// here, so an upload that meets it is reported as not sent instead of refused.
bool tripo_refuses_posted_input(int status) {
  switch (status) {
    case 400:
    case 401:
    case 403:
    case 404:
    case 413:
    case 415:
    case 422: return true;
    default: return false;
  }
}

TripoHosts tripo_hosts() { return TripoHosts{std::string(kTripoApiDomain), std::string(kTripoDataHost)}; }

TripoClient tripo_client(const ProviderSetup& setup, TripoHosts hosts) {
  return TripoClient{
      .client = provider_client(setup, provider_slot("tripo")),
      .clock = setup.clock,
      .hosts = std::move(hosts),
      .spool_folder = setup.spool_folder,
  };
}

bool tripo_task_id_text(std::string_view text) { return run_of(text, 128, "-"); }
namespace {
bool tripo_file_token_text(std::string_view text) { return run_of(text, 256, "-"); }

// The length is unlimited, but a hyphen is not allowed, so a member named "pbr-model" does not
// match.
bool tripo_output_key_text(std::string_view text) { return run_of(text, std::string_view::npos, ""); }
}  // namespace
bool tripo_shown_value_text_ok(std::string_view text) { return is_identifier_text(text); }

std::expected<void, std::string> check_tripo_route(const runtime::CallInput& call,
                                                   std::string_view capability, std::string_view adapter) {
  // Tripo's adapters have one behaviour each and read no other member of the contract.
  auto checked = check_route_contract(call, {capability}, capability, {.adapter = adapter});
  if (!checked) return Failure(std::move(checked).error());
  return {};
}

// Callers run this before building a request, so a missing key ends the call with nothing sent.
std::expected<RequestCredential, std::string> tripo_credential(const TripoClient& tripo) {
  auto key = require_key(tripo.client);
  if (!key) return Failure(std::move(key).error());
  return RequestCredential{"authorization", "Bearer ", tripo.client.key};
}

std::expected<JsonValue, std::string> read_tripo_envelope(const HttpResponse& response) {
  if (response.status != 200)
    return Failure("Tripo HTTP " + std::to_string(response.status) + "; body withheld");
  auto parsed = core::parse_json(response.body);
  if (!parsed) return Failure("Tripo answered with something other than JSON");
  // The number is compared as a double, so 0 and 0.0 both pass, while the text "0" does not.
  const JsonValue* code = parsed->find("code");
  if (code == nullptr || !code->is_number() || code->number_as_double() != 0)
    return Failure("Tripo answered with an unsuccessful envelope");
  // A "code" member was found above, so the parsed value is an object by now.
  auto data = parsed->as_object().find("data");
  if (data == parsed->as_object().end() || !data->second.is_object())
    return Failure("Tripo answered without data");
  return std::move(data.value());
}

// Only the number is taken from a refusal's body, never its words. A code of 2010 gives " (code
// 2010)", with a leading space so that it can follow the HTTP status directly.
std::string tripo_error_code(std::string_view body) {
  auto parsed = core::parse_json(body);
  if (!parsed) return "";
  const JsonValue* code = parsed->find("code");
  if (code == nullptr || !code->is_integer()) return "";
  return " (code " + (code->is_u64() ? std::to_string(code->as_u64()) : std::to_string(code->as_i64())) + ")";
}

ProviderError tripo_http_error(const TextFilters& filters, std::string_view message,
                               const HttpResponse& response) {
  std::string text(message);
  if (response.status == 429) text += retry_after_suffix(kTripoRetryAfter, response, std::nullopt);
  return runtime::not_sent_error(filters.finish(text),
                                 parse_http_date(response.headers, std::chrono::system_clock::now()));
}

namespace {
// "Tripo may have taken the task; it is not posted again (<detail>)".
ProviderError tripo_uncertain(const TextFilters& filters, std::string_view detail) {
  return runtime::uncertain_error(filters.finish(tripo_uncertain_text(detail)));
}
}  // namespace

// The coroutine keeps `tripo` by reference across its suspension, so the caller must keep the
// client alive until it finishes. The other arguments are owned and moved into the single form
// part.
boost::asio::awaitable<std::expected<std::string, ProviderError>> tripo_upload_file(const TripoClient& tripo,
                                                                                    std::string file_name,
                                                                                    std::string media_type,
                                                                                    std::string bytes) {
  const TextFilters filters = filters_of(tripo);
  auto credential = tripo_credential(tripo);
  if (!credential) co_return std::unexpected(runtime::refused_error(filters.finish(credential.error())));
  HttpRequest request = tripo_api_request(tripo, "files", std::move(*credential), std::chrono::seconds(300));
  request.method = HttpMethod::Post;
  request.purpose = RequestPurpose::Upload;
  std::vector<FormPart> parts;
  parts.push_back(FormPart{"file", std::move(bytes), std::move(file_name), std::move(media_type)});
  request = request_with_body(std::move(request), std::move(parts));
  auto send = poll_transport_send(*tripo.client.transport, std::move(request));
  std::optional<SendOutcome> sent = co_await std::move(send);
  // The outcome has three layers: an empty optional means the call was dropped, an error inside
  // means the transport failed, and otherwise there is a response of some status.
  if (!sent) co_return std::unexpected(runtime::dropped_error());
  if (!*sent)
    co_return std::unexpected(provider_error_from_transport(sent->error(), "the Tripo upload", filters, kFreeRequestTerms));
  const HttpResponse& response = **sent;
  if (tripo_refuses_posted_input(response.status))
    co_return std::unexpected(runtime::refused_error(filters.finish("Tripo refused the upload with HTTP " +
                                                                    std::to_string(response.status) +
                                                                    tripo_error_code(response.body))));
  // An upload creates no task, so a bad answer here is reported as not sent, where
  // tripo_create_task must call it uncertain.
  auto data = read_tripo_envelope(response);
  if (!data) co_return std::unexpected(tripo_http_error(filters, data.error(), response));
  const JsonValue* token = data->find("file_token");
  if (token == nullptr || !token->is_text() || !tripo_file_token_text(token->as_text()))
    co_return std::unexpected(
        runtime::not_sent_error(filters.finish("Tripo's upload answer has no usable file handle")));
  co_return token->as_text();
}

// Sorts answers by whether a task can exist: the listed refusals are failed, 429 is not sent, and
// anything else without a usable id is uncertain. Both `tripo` and the characters behind `path`
// must outlive the coroutine's run, since it keeps only a reference and a view.
boost::asio::awaitable<std::expected<std::string, ProviderError>> tripo_create_task(const TripoClient& tripo,
                                                                                    std::string_view path,
                                                                                    JsonValue body) {
  const TextFilters filters = filters_of(tripo);
  auto credential = tripo_credential(tripo);
  if (!credential) co_return std::unexpected(runtime::refused_error(filters.finish(credential.error())));
  HttpRequest request = tripo_api_request(tripo, path, std::move(*credential), std::chrono::seconds(180));
  request.method = HttpMethod::Post;
  request = request_with_json_body(std::move(request), std::move(body));
  auto send = poll_transport_send(*tripo.client.transport, std::move(request));
  std::optional<SendOutcome> sent = co_await std::move(send);
  if (!sent) co_return std::unexpected(runtime::dropped_error());
  // A request that may have left is treated as uncertain, because posting it again could create a
  // second task.
  if (!*sent)
    co_return std::unexpected(provider_error_from_transport(
        sent->error(), "the Tripo task", filters, {.left = LeftRequest::Uncertain, .left_text = tripo_uncertain_text}));
  const HttpResponse& response = **sent;
  switch (response.status) {
    case 400:
    case 401:
    case 403:
    case 404:
    case 422:
      co_return std::unexpected(runtime::failed_error(
          filters.finish("Tripo refused the task with HTTP " + std::to_string(response.status) +
                         tripo_error_code(response.body)),
          false, std::nullopt));
    case 429: co_return std::unexpected(tripo_http_error(filters, "Tripo took no task (HTTP 429)", response));
    default: break;
  }
  auto data = read_tripo_envelope(response);
  // A 500, for example, reads "Tripo may have taken the task; it is not posted again (Tripo HTTP
  // 500; body withheld)".
  if (!data) co_return std::unexpected(tripo_uncertain(filters, data.error()));
  const JsonValue* id = data->find("task_id");
  if (id != nullptr && id->is_text()) {
    const std::string& text = id->as_text();
    if (tripo_task_id_text(text)) co_return text;
    // An id that cannot be collected is still named when it is showable, so that the task can be
    // traced. "abc.1" is named, "abc/1" is only called malformed, and a blank text counts as no id
    // at all.
    if (tripo_shown_value_text_ok(text))
      co_return std::unexpected(tripo_uncertain(
          filters, "Tripo's answer names task " + text + ", which is not a task id ZU collects"));
    if (!core::trim_unicode_space(text).empty())
      co_return std::unexpected(tripo_uncertain(filters, "Tripo's answer has a malformed task id"));
  }
  co_return std::unexpected(tripo_uncertain(filters, "Tripo's answer has no task id"));
}

// The deadline is checked after each request, so at least one poll is made even when it is zero.
// With a deadline of 12 seconds and instant answers, polls happen at 0, 5, 10 and 15 seconds, and
// the last one gives up.
boost::asio::awaitable<PollResult> tripo_poll_task(const TripoClient& tripo, std::string task_id,
                                                   nanoseconds deadline) {
  // The id is joined into the path below, where a slash would address something else.
  if (!tripo_task_id_text(task_id)) co_return PollError{"not a Tripo task id"};
  auto credential = tripo_credential(tripo);
  if (!credential) co_return PollError{credential.error()};
  const nanoseconds start = tripo.clock->now();
  std::optional<std::string> last_status;
  for (;;) {
    HttpRequest request = tripo_api_request(tripo, "tasks/" + task_id, *credential, std::chrono::seconds(300));
    auto send = poll_transport_send(*tripo.client.transport, std::move(request));
    std::optional<SendOutcome> sent = co_await std::move(send);
    if (!sent) co_return PollDropped{};
    // Only a request refused before sending ends the polling here. Other transport errors fall
    // through to the deadline check and are tried again.
    if (!*sent) {
      if (tripo_refused_locally(sent->error()))
        co_return PollError{"Tripo task " + task_id + " could not be read: " + sent->error().message};
    } else if (const HttpResponse& response = **sent; (response.status >= 300 && response.status <= 399) ||
                                                      response.status == 401 || response.status == 403) {
      // Redirects, 401 and 403 stop at once. Other statuses, such as 404, 429 or 500, fail the
      // envelope read and are polled again until the deadline, as is a 200 with an unusable body.
      co_return PollError{"Tripo task " + task_id + " could not be read: HTTP " +
                          std::to_string(response.status)};
    } else if (auto data = read_tripo_envelope(response)) {
      const JsonValue* id = data->find("task_id");
      const JsonValue* status = data->find("status");
      // A missing or non-text status becomes "", which is not a known state and so ends in the
      // error below.
      const std::string state = status != nullptr && status->is_text() ? status->as_text() : "";
      const bool known = state == "queued" || state == "running" || state == "success" ||
                         state == "expired" || state == "cancelled" || state == "failed" || state == "banned";
      if (id == nullptr || !id->is_text() || id->as_text() != task_id || !known)
        co_return PollError{"Tripo answered for another task, or with an unknown status"};
      std::optional<JsonValue> credits;
      if (const JsonValue* c = data->find("credits_consumed")) credits = *c;
      if (state == "success") {
        const JsonValue* output = data->find("output");
        // Success without an output object still counts as success here. The empty object is
        // turned into "no model to download" later, by tripo_task_model.
        co_return PollSucceeded{
            output != nullptr && output->is_object() ? *output : JsonValue(core::JsonObject{}),
            std::move(credits)};
      }
      if (state != "queued" && state != "running") co_return PollEnded{state, std::move(credits)};
      // Kept across failed polls, so the deadline message can name the last state seen even if the
      // latest request failed.
      last_status = state;
    }
    if (tripo.clock->now() - start >= deadline) {
      if (last_status)
        co_return PollError{"Tripo task " + task_id + " is still " + *last_status + "; collect it later"};
      co_return PollError{"Tripo task " + task_id + " could not be read; collect it later"};
    }
    auto sleep = runtime::sleep_unless_cancelled(*tripo.clock, kPollInterval);
    const bool slept = co_await std::move(sleep);
    // The sleep reports false when the call was cancelled.
    if (!slept) co_return PollDropped{};
  }
}

// Models are fetched one after another, and the result is all or nothing: if the second of three
// downloads fails, the first is discarded with it.
boost::asio::awaitable<std::expected<TaskModels, ProviderError>> tripo_collect_models(
    const TripoClient& tripo, std::string task_id, nanoseconds deadline) {
  const TextFilters filters = filters_of(tripo);
  auto poll = tripo_poll_task(tripo, task_id, deadline);
  PollResult polled = co_await std::move(poll);
  if (std::holds_alternative<PollDropped>(polled)) co_return std::unexpected(runtime::dropped_error());
  if (auto* error = std::get_if<PollError>(&polled))
    co_return std::unexpected(unfinished(filters, error->message));
  if (auto* over = std::get_if<PollEnded>(&polled)) {
    std::optional<core::Usd> cost;
    // A cancelled or failed task that reports no credits costs zero, while 30 credits cost
    // US$0.30. For expired or banned tasks the cost stays unset, which is not the same as zero.
    if (over->status == "cancelled" || over->status == "failed") {
      const bool unreported = !over->credits || over->credits->is_null();
      cost = unreported ? std::optional<core::Usd>(core::Usd{0}) : json_amount_text(&*over->credits);
    }
    co_return std::unexpected(
        ended_task(filters, "Tripo ended task " + task_id + " as " + over->status, cost));
  }
  // The other three alternatives have returned above, so this access cannot throw.
  auto& done = std::get<PollSucceeded>(polled);
  TaskModels out;
  out.cost = done.credits ? json_amount_text(&*done.credits) : std::nullopt;
  auto addresses = tripo_task_model(done.output);
  if (!addresses) co_return std::unexpected(ended_task(filters, addresses.error(), out.cost));
  for (const std::string& address : *addresses) {
    // Addresses come from the answer's body, so each must pass the host check before anything is
    // requested from it.
    if (auto ok = check_tripo_model_url(address, tripo.hosts); !ok)
      co_return std::unexpected(ended_task(filters, ok.error(), out.cost));
    // From here on the address itself counts as a secret, so messages finished with these filters
    // do not show it.
    const TextFilters quiet =
        text_filters(tripo.client.redactor.with_extra_secret(core::share_text(address)));
    auto sink = SpoolFileSink::create(tripo.spool_folder.string());
    if (!sink) co_return std::unexpected(unfinished(quiet, "Tripo download failed; URL withheld"));
    // No credential is set: the API key is not sent along with a download.
    HttpRequest request;
    request.url = address;
    request.purpose = RequestPurpose::Download;
    request.timeout = std::chrono::seconds(300);
    request.max_response_bytes = kModelCap;
    auto send = poll_transport_send(*tripo.client.transport, std::move(request), *sink);
    std::optional<SendOutcome> sent = co_await std::move(send);
    if (!sent) co_return std::unexpected(runtime::dropped_error());
    // A model too large or of neither kind comes back the same on every later download: the job is
    // over, charged as Tripo charged it, rather than fetched again by every run.
    if (!*sent) {
      if (sent->error().kind == TransportErrorKind::TooLarge)
        co_return std::unexpected(ended_task(quiet, "a Tripo model is larger than 150 MB", out.cost));
      co_return std::unexpected(unfinished(quiet, "Tripo download failed; URL withheld"));
    }
    if ((*sent)->status != 200)
      co_return std::unexpected(unfinished(quiet, "Tripo download HTTP " + std::to_string((*sent)->status)));
    const std::uint64_t size = (*sink)->size();
    // A model of exactly 150,000,000 bytes is accepted, and one byte more is too large.
    if (size > kModelCap)
      co_return std::unexpected(ended_task(quiet, "a Tripo model is larger than 150 MB", out.cost));
    // Size and kind are read before release() hands the file over to the spooled file below.
    std::optional<std::string_view> kind = model_kind((*sink)->fd());
    if (!kind) co_return std::unexpected(unfinished(quiet, "Tripo download failed; URL withheld"));
    if (kind->empty())
      co_return std::unexpected(
          ended_task(quiet, "Tripo returned a model that is neither GLB nor binary FBX", out.cost));
    out.models.push_back(TripoModel{std::string(*kind),
                                    std::make_shared<const runtime::SpooledFile>((*sink)->release(), size)});
  }
  co_return out;
}

std::optional<std::string> tripo_handle_task_id(const JsonValue& handle) {
  const JsonValue* id = handle.find("task_id");
  if (id == nullptr || !id->is_text() || !tripo_task_id_text(id->as_text())) return std::nullopt;
  return id->as_text();
}

std::expected<std::vector<std::string>, std::string> tripo_task_model(const JsonValue& output) {
  std::vector<std::string> found;
  if (!output.is_object()) return Failure("a finished Tripo task has no model to download");
  // Depth first, members in their order, without recursion: each frame is an object being walked and
  // how many names on the path down to it speak of a model or a mesh.
  struct Frame {
    // Points into `output`, which must stay unchanged during the walk.
    const core::JsonObject* object;
    core::JsonObject::const_iterator next;
    std::size_t modelish;
  };
  std::vector<Frame> stack;
  stack.push_back({&output.as_object(), output.as_object().begin(), 0});
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.object->end()) {
      stack.pop_back();
      continue;
    }
    const auto& [name, value] = *top.next;
    // Advanced before any push: push_back may move the frames and leave `top` dangling, and
    // without the step the same member would be entered forever.
    ++top.next;
    // Skips the member together with everything nested below it.
    if (!tripo_output_key_text(name)) continue;
    // A name holding both words still adds one; only zero or non-zero matters later.
    const std::size_t modelish =
        top.modelish +
        (name.find("model") != std::string::npos || name.find("mesh") != std::string::npos ? 1 : 0);
    if (value.is_object()) {
      stack.push_back({&value.as_object(), value.as_object().begin(), modelish});
      continue;
    }
    // Arrays end here as well, so addresses inside them are not found.
    if (!value.is_text()) continue;
    const std::string& text = value.as_text();
    if (text.size() < 8 || !text.starts_with("https://") || modelish == 0) continue;
    // One malformed address fails the whole search instead of being skipped. The cast matters
    // where char is signed: bytes of non-ASCII text would be negative and pass for control
    // characters.
    if (core::character_count(text) > kLongestAddress ||
        std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
      return Failure(std::string(kMalformed));
    // A repeated address keeps its first position, is downloaded once and counts once towards the
    // limit.
    if (std::find(found.begin(), found.end(), text) == found.end()) found.push_back(text);
  }
  // Nine different addresses get the same answer as none.
  if (found.empty() || found.size() > kMostModels)
    return Failure("a finished Tripo task has no model to download");
  return found;
}

std::expected<void, std::string> check_tripo_model_url(std::string_view address, const TripoHosts& hosts) {
  auto parsed = ParsedUrl::parse(address);
  if (!parsed) return Failure(std::string(kMalformed));
  auto outside = [] { return Failure("a Tripo model address is outside Tripo's own hosts"); };
  // IP literals are turned away before any name is compared.
  if (!parsed->host() || is_ip_literal_host(*parsed->host())) return outside();
  // Only the address is lowered, so the names in `hosts` must already be in lower case.
  const std::string domain = core::ascii_lower(*parsed->host());
  // The added dot keeps the match on whole labels: for "tripo3d.ai", "cdn.tripo3d.ai" passes and
  // "mytripo3d.ai" does not. The data host must match exactly, without subdomains.
  const bool ours =
      domain == hosts.api_domain || domain.ends_with("." + hosts.api_domain) || domain == hosts.data_host;
  if (!ours || parsed->scheme() != "https" || parsed->has_user() || parsed->has_password()) return outside();
  // An address without a port passes, as does an explicit 443; 8443 does not.
  if (auto port = parsed->explicit_port(); port && *port != 443) return outside();
  return {};
}

// Each accepted form is first turned into decimal text, so one parser handles them all. Null,
// booleans, arrays, objects and non-finite numbers give no cost.
std::optional<core::Usd> json_amount_text(const JsonValue* credits) {
  if (credits == nullptr) return std::nullopt;
  std::string text;
  if (credits->is_text()) {
    text = std::string(core::trim_unicode_space(credits->as_text()));
  } else if (credits->is_u64()) {
    text = std::to_string(credits->as_u64());
  } else if (credits->is_i64()) {
    text = std::to_string(credits->as_i64());
  } else if (credits->is_f64() && std::isfinite(credits->as_f64())) {
    text = core::format_number(credits->as_f64());
  } else {
    return std::nullopt;
  }
  // One credit is 10,000 millionths of a dollar, so "2.5" becomes 25,000, or US$0.025.
  auto micros = parse_decimal_amount(text, 10'000);
  if (!micros) return std::nullopt;
  return core::Usd{*micros};
}

// Numbers and booleans come back as null too, unlike in tripo_shown_value_text, which spells
// booleans out.
JsonValue tripo_shown_value(const JsonValue* value) {
  if (value != nullptr && value->is_text() && tripo_shown_value_text_ok(value->as_text())) return *value;
  return nullptr;
}

// Numbers are withheld along with objects, arrays and texts outside the pattern: "v2.0" is shown
// with its quotes, while 12 and "two words" are not shown.
std::string tripo_shown_value_text(const JsonValue* value) {
  if (value == nullptr || value->is_null()) return "null";
  if (value->is_bool()) return value->as_bool() ? "true" : "false";
  if (value->is_text() && tripo_shown_value_text_ok(value->as_text())) return core::compact_json(*value);
  return "(withheld)";
}

}  // namespace zu::providers
