#include "providers/fal/fal_video.hpp"

#include <algorithm>
#include <cmath>
#include <variant>

#include <fmt/format.h>

#include "core/text/text.hpp"
#include "core/text/unicode_space.hpp"
#include "providers/checks/answer_checks.hpp"
#include "providers/fal/fal_queue.hpp"
#include "providers/transport/parsed_url.hpp"
#include "providers/transport/spool_sink.hpp"
#include "providers/transport/transport.hpp"
#include "providers/wire/call_prologue.hpp"
#include "providers/wire/error_body.hpp"
#include "providers/wire/json_response.hpp"
#include "providers/wire/media_type.hpp"
#include "providers/wire/route_contract.hpp"

namespace zu::providers {

namespace {

using core::JsonValue;
using runtime::ProviderError;
using std::chrono::nanoseconds;
using Refusal = std::unexpected<std::string>;

constexpr std::string_view kSubmission = "fal video submission";
constexpr std::string_view kStatus = "fal video job status";
constexpr std::string_view kResult = "fal video job result";
constexpr std::string_view kDownload = "fal output video download";
constexpr std::string_view kNotFinished =
    "fal has not finished the video job yet; it is collected on the next run";
constexpr std::uint64_t kVideoAnswerCap = 4ULL * 1024 * 1024;
constexpr std::uint64_t kClipCap = 512ULL * 1024 * 1024;
constexpr nanoseconds kDeadline = std::chrono::seconds(1500);
constexpr nanoseconds kPollInterval = std::chrono::seconds(5);
constexpr nanoseconds kQueryLimit = std::chrono::seconds(60);

// A number as its shortest decimal text, a text as it is, anything else as compact JSON.
std::string json_value_text(const JsonValue& value) {
  if (value.is_u64()) return std::to_string(value.as_u64());
  if (value.is_i64()) return std::to_string(value.as_i64());
  if (value.is_f64()) return core::format_number(value.as_f64());
  if (value.is_text()) return value.as_text();
  return core::compact_json(value);
}

// "fal video job failed (<type>): <error>" or "fal video job failed: <error>" from a status answer.
std::string fal_video_job_error(const JsonValue& status, const TextFilters& filters) {
  std::string error;
  if (const JsonValue* e = status.find("error"))
    error = filters.finish(e->is_text() ? e->as_text() : core::compact_json(*e));
  const JsonValue* type = status.find("error_type");
  if (type != nullptr && type->is_text())
    return "fal video job failed (" + filters.finish(type->as_text(), 100) + "): " + error;
  return "fal video job failed: " + error;
}

bool blank(const JsonValue& v) { return !v.is_text() || core::trim_unicode_space(v.as_text()).empty(); }

bool is_file_member(const JsonValue* v) {
  return v != nullptr && v->is_object() && v->as_object().size() == 1 && v->find("file") != nullptr &&
         v->find("file")->is_text();
}

std::string shown_choice(const JsonValue* v, std::string_view fallback) {
  if (v == nullptr || v->is_null()) return std::string(fallback);
  return v->is_text() ? v->as_text() : json_value_text(*v);
}

// An "error" member that says the job failed: true, a number other than 0, or a non-empty text, list
// or object.
bool reports_error(const JsonValue* error) {
  if (error == nullptr) return false;
  if (error->is_bool()) return error->as_bool();
  if (error->is_number()) return error->number_as_double() != 0;
  if (error->is_text()) return !error->as_text().empty();
  if (error->is_list()) return !error->as_list().empty();
  if (error->is_object()) return !error->as_object().empty();
  return false;
}

ProviderError unfinished(const TextFilters& filters, std::string_view message) {
  return runtime::not_sent_error(filters.finish(message));
}

ProviderError ended(const TextFilters& filters, std::string_view message, std::optional<core::Usd> cost) {
  return runtime::failed_error(filters.finish(message), false, cost);
}

// One status or result query: the answer object, a retry after the wait, or the collect's outcome.
struct Retry {};
using QueryOutcome = std::variant<core::JsonObject, Retry, ProviderError>;

class Collection {
 public:
  Collection(const FalClients& clients, FalVideoHandle handle, RequestCredential credential)
      : clients_(clients),
        handle_(std::move(handle)),
        credential_(std::move(credential)),
        filters_(text_filters(clients.queue.redactor)),
        deadline_(clients.clock->now() + kDeadline) {}

  boost::asio::awaitable<runtime::CollectResult> run() {
    for (;;) {
      auto query = query_once(kStatus, handle_.status_path);
      QueryOutcome outcome = co_await std::move(query);
      if (auto* stop = std::get_if<ProviderError>(&outcome)) co_return std::unexpected(std::move(*stop));
      if (auto* answer = std::get_if<core::JsonObject>(&outcome)) {
        const JsonValue status(std::move(*answer));
        if (const JsonValue* id = status.find("request_id");
            id != nullptr && id->is_text() && id->as_text() != handle_.request_id)
          co_return std::unexpected(unfinished(filters_, "fal video job status answered about another job"));
        if (reports_error(status.find("error")))
          co_return std::unexpected(ended(filters_, fal_video_job_error(status, filters_), std::nullopt));
        const JsonValue* state = status.find("status");
        if (state != nullptr && state->is_text() && state->as_text() == "COMPLETED") break;
      }
      auto wait = wait_before_next();
      std::optional<ProviderError> stop = co_await std::move(wait);
      if (stop) co_return std::unexpected(std::move(*stop));
    }
    for (;;) {
      auto query = query_once(kResult, handle_.response_path);
      QueryOutcome outcome = co_await std::move(query);
      if (auto* stop = std::get_if<ProviderError>(&outcome)) co_return std::unexpected(std::move(*stop));
      if (auto* answer = std::get_if<core::JsonObject>(&outcome)) {
        auto done = finish(JsonValue(std::move(*answer)));
        runtime::CollectResult finished = co_await std::move(done);
        co_return finished;
      }
      auto wait = wait_before_next();
      std::optional<ProviderError> stop = co_await std::move(wait);
      if (stop) co_return std::unexpected(std::move(*stop));
    }
  }

 private:
  nanoseconds left() const {
    const nanoseconds now = clients_.clock->now();
    return now >= deadline_ ? nanoseconds::zero() : deadline_ - now;
  }

  // None to query again; the outcome when the deadline comes first or the wait was dropped.
  boost::asio::awaitable<std::optional<ProviderError>> wait_before_next() {
    if (clients_.clock->now() + kPollInterval > deadline_) co_return unfinished(filters_, kNotFinished);
    auto sleep = runtime::sleep_unless_cancelled(*clients_.clock, kPollInterval);
    const bool slept = co_await std::move(sleep);
    if (!slept) co_return runtime::dropped_error();
    co_return std::nullopt;
  }

  boost::asio::awaitable<QueryOutcome> query_once(std::string_view label, const std::string& path) {
    const nanoseconds remaining = left();
    if (remaining <= nanoseconds::zero()) co_return unfinished(filters_, kNotFinished);
    HttpRequest request;
    request.url = join_endpoint(clients_.queue, path);
    request.credential = credential_;
    request.timeout = std::min(remaining, kQueryLimit);
    request.max_response_bytes = kVideoAnswerCap;
    auto send = poll_transport_send(*clients_.queue.transport, std::move(request));
    std::optional<SendOutcome> sent = co_await std::move(send);
    if (!sent) co_return runtime::dropped_error();
    const std::string name(label);
    if (!*sent) {
      if (sent->error().kind == TransportErrorKind::Invalid)
        co_return unfinished(filters_, name + " was not sent: " + sent->error().message);
      co_return Retry{};
    }
    const HttpResponse& response = **sent;
    const std::uint16_t status = response.status;
    if (status >= 200 && status <= 299) {
      auto object = parse_json_object_response(response.body, label);
      if (!object) co_return Retry{};
      co_return std::move(*object);
    }
    if ((status >= 300 && status <= 399) || status == 401 || status == 403)
      co_return unfinished(filters_, fal_status_text(label, response));
    if (status >= 400 && status <= 499 && status != 408 && status != 429)
      co_return ended(filters_, fal_status_text(label, response), std::nullopt);
    co_return Retry{};
  }

  boost::asio::awaitable<runtime::CollectResult> finish(JsonValue result) {
    const std::optional<core::Usd> cost = fal_reported_cost(result);
    const JsonValue* data = result.find("data");
    const JsonValue* video = (data != nullptr && data->is_object() ? *data : result).find("video");
    if (video == nullptr || !video->is_object())
      co_return std::unexpected(ended(filters_, "fal video job result carries no video", cost));
    const JsonValue* url = video->find("url");
    if (url == nullptr || blank(*url))
      co_return std::unexpected(ended(filters_, "fal output video url must be non-empty", cost));
    auto parsed = ParsedUrl::parse(url->as_text());
    if (!parsed || parsed->scheme() != "https" || !parsed->host() || parsed->has_user() ||
        parsed->has_password())
      co_return std::unexpected(ended(filters_, "fal output video url must be https", cost));
    core::Redactor redactor = clients_.queue.redactor.with_extra_secret(core::share_text(url->as_text()));
    redactor = redactor.with_extra_secret(core::share_text(parsed->normalized()));
    const TextFilters filters = text_filters(std::move(redactor));
    const nanoseconds remaining = left();
    if (remaining <= nanoseconds::zero()) co_return std::unexpected(unfinished(filters, kNotFinished));

    auto sink = SpoolFileSink::create(clients_.spool_folder.string());
    if (!sink)
      co_return std::unexpected(
          unfinished(filters, std::string(kDownload) + " was not sent: " + sink.error()));
    HttpRequest request;
    request.url = url->as_text();
    request.purpose = RequestPurpose::Download;
    request.timeout = remaining;
    request.max_response_bytes = kClipCap;
    auto send = poll_transport_send(*clients_.queue.transport, std::move(request), *sink);
    std::optional<SendOutcome> sent = co_await std::move(send);
    if (!sent) co_return std::unexpected(runtime::dropped_error());
    const std::string name(kDownload);
    if (!*sent) {
      const TransportError& e = sent->error();
      if (e.kind == TransportErrorKind::TooLarge)
        co_return std::unexpected(ended(filters, name + " failed: " + e.message, cost));
      if (e.kind == TransportErrorKind::Invalid)
        co_return std::unexpected(unfinished(filters, name + " was not sent: " + e.message));
      co_return std::unexpected(unfinished(filters, name + " failed: " + e.message));
    }
    const HttpResponse& response = **sent;
    const std::uint16_t status = response.status;
    if (status < 200 || status > 299) {
      if (status >= 400 && status <= 499 && status != 401 && status != 403 && status != 408 && status != 429)
        co_return std::unexpected(ended(filters, fal_status_text(kDownload, response), cost));
      co_return std::unexpected(unfinished(filters, fal_status_text(kDownload, response)));
    }
    const std::uint64_t size = (*sink)->size();
    if (size == 0) co_return std::unexpected(ended(filters, name + " was empty", cost));
    if (size > kClipCap)
      co_return std::unexpected(
          ended(filters, name + " failed: the response is larger than 536870912 bytes", cost));
    auto clip = std::make_shared<const runtime::SpooledFile>((*sink)->release(), size);
    auto bytes = runtime::BytesView::map(*clip);
    if (!bytes) co_return std::unexpected(unfinished(filters, name + " failed: " + bytes.error()));
    if (!media_type_matches_bytes("video/mp4", bytes->bytes()))
      co_return std::unexpected(ended(filters, "fal output video is not an MP4 file", cost));
    auto facts = check_video_output(bytes->bytes());
    if (!facts) co_return std::unexpected(ended(filters, facts.error(), cost));

    core::JsonObject data_out;
    data_out.insert_or_assign("facts", video_facts_object(*facts));
    runtime::ProviderAnswer answer = runtime::new_provider_answer(JsonValue(std::move(data_out)), cost);
    runtime::answer_add_file(answer, "video", "video/mp4", std::move(clip));
    co_return answer;
  }

  const FalClients& clients_;
  FalVideoHandle handle_;
  RequestCredential credential_;
  TextFilters filters_;
  nanoseconds deadline_;
};

// The handle of a 2xx submission answer, or the text of why there is none.
std::expected<FalVideoHandle, std::string> read_submission(const HttpResponse& response,
                                                           const std::string& prefix,
                                                           std::optional<std::string>& answered_id) {
  auto object = parse_json_object_response(response.body, kSubmission);
  if (!object) return Refusal(object.error());
  const JsonValue answer(std::move(*object));
  const JsonValue* id = answer.find("request_id");
  if (id != nullptr && id->is_text() && is_identifier_text(id->as_text())) answered_id = id->as_text();
  const JsonValue* status_url = answer.find("status_url");
  const JsonValue* response_url = answer.find("response_url");
  if (id == nullptr || blank(*id) || status_url == nullptr || blank(*status_url) || response_url == nullptr ||
      blank(*response_url) || !answered_id)
    return Refusal("fal took the video job but returned no handle to collect it by");
  auto status_path = check_fal_queue_url(prefix, status_url->as_text());
  if (!status_path) return Refusal(status_path.error());
  auto response_path = check_fal_queue_url(prefix, response_url->as_text());
  if (!response_path) return Refusal(response_path.error());
  return FalVideoHandle{*answered_id, std::move(*status_path), std::move(*response_path)};
}

}  // namespace

std::expected<FalVideoInput, std::string> build_fal_video_input(const JsonValue& request) {
  FalVideoInput input;
  const JsonValue* prompt = request.find("prompt");
  if (prompt == nullptr || blank(*prompt)) return Refusal("a clip needs its prompt as text");
  if (core::character_count(prompt->as_text()) > 20000)
    return Refusal("the prompt is longer than 20000 characters");
  input.prompt = prompt->as_text();
  const JsonValue* first = request.find("first_frame");
  if (!is_file_member(first)) return Refusal("this route draws from a first frame");
  input.first_frame = *first;
  const JsonValue* duration = request.find("duration");
  const JsonValue null_value;
  const JsonValue& seconds = duration != nullptr ? *duration : null_value;
  const double x = seconds.is_number() ? seconds.number_as_double() : NAN;
  if (!(std::isfinite(x) && x >= 3 && x <= 10 && std::floor(x) == x))
    return Refusal("this route draws whole seconds from 3 to 10, not " + json_value_text(seconds));
  input.seconds = static_cast<std::uint64_t>(x);
  const JsonValue* resolution = request.find("resolution");
  const JsonValue* ratio = request.find("aspect_ratio");
  const bool resolution_text = resolution == nullptr || resolution->is_null() || resolution->is_text();
  const bool ratio_text = ratio == nullptr || ratio->is_null() || ratio->is_text();
  input.resolution = shown_choice(resolution, "720p");
  input.aspect_ratio = shown_choice(ratio, "9:16");
  if (!resolution_text || !ratio_text || !fal_video_frame_size(input.resolution, input.aspect_ratio))
    return Refusal("this route draws no " + input.resolution + " clip at " + input.aspect_ratio);
  if (const JsonValue* last = request.find("last_frame"); last != nullptr && !last->is_null())
    input.last_frame = *last;
  return input;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> fal_video_frame_size(std::string_view resolution,
                                                                            std::string_view aspect_ratio) {
  std::uint32_t short_edge = 0;
  if (resolution == "360p")
    short_edge = 360;
  else if (resolution == "720p")
    short_edge = 720;
  else if (resolution == "1080p")
    short_edge = 1080;
  else if (resolution == "4k")
    short_edge = 2160;
  else
    return std::nullopt;
  const std::uint32_t long_edge = short_edge * 16 / 9;
  if (aspect_ratio == "9:16") return std::pair(short_edge, long_edge);
  if (aspect_ratio == "16:9") return std::pair(long_edge, short_edge);
  return std::nullopt;
}

std::optional<std::string> FalVideoAdapter::route_refusal(const runtime::CallInput& call) const {
  return refusal_of(check_contract_adapter(call, "fal-queue", {"video.generate"}));
}

boost::asio::awaitable<runtime::SubmitResult> FalVideoAdapter::submit(const runtime::CallInput& call) {
  const FalClients& clients = clients_;
  const TextFilters filters = text_filters(clients.queue.redactor);
  auto refuse = [&](const std::string& text) {
    return std::unexpected(runtime::refused_error(filters.finish(text)));
  };
  if (auto ok = check_call(call, route_refusal(call), clients.queue); !ok) co_return refuse(ok.error());
  auto credential = fal_credential(clients.queue);
  if (!credential) co_return refuse(credential.error());
  auto input = build_fal_video_input(call.request);
  if (!input) co_return refuse(input.error());
  auto first = read_picture_input(call, &input->first_frame, "first_frame");
  if (!first) co_return refuse(first.error());
  std::optional<std::string> last;
  if (input->last_frame) {
    auto read = read_picture_input(call, &*input->last_frame, "last_frame");
    if (!read) co_return refuse(read.error());
    last = std::move(*read);
  }

  core::JsonObject body;
  body.insert_or_assign("prompt", input->prompt);
  body.insert_or_assign("image_url", std::move(*first));
  if (last) body.insert_or_assign("end_image_url", std::move(*last));
  body.insert_or_assign("aspect_ratio", input->aspect_ratio);
  body.insert_or_assign("resolution", input->resolution);
  body.insert_or_assign("duration", input->seconds);
  HttpRequest request;
  request.method = HttpMethod::Post;
  request.url = join_endpoint(clients.queue, trim_slashes(call.route.model));
  request = request_with_json_body(std::move(request), JsonValue(std::move(body)));
  request.credential = std::move(*credential);
  request.timeout = std::chrono::seconds(300);
  request.max_response_bytes = kVideoAnswerCap;

  auto send = poll_transport_send(*clients.queue.transport, std::move(request));
  std::optional<SendOutcome> sent = co_await std::move(send);
  if (!sent) co_return std::unexpected(runtime::dropped_error());
  const std::string name(kSubmission);
  if (!*sent) {
    const TransportError& e = sent->error();
    if (e.kind == TransportErrorKind::Invalid) co_return refuse(name + " was not sent: " + e.message);
    if (e.sent)
      co_return std::unexpected(runtime::uncertain_error(
          filters.finish(name + " ended without an answer; it may have been taken: " + e.message)));
    co_return std::unexpected(runtime::not_sent_error(filters.finish(name + " was not sent: " + e.message)));
  }
  const HttpResponse& response = **sent;
  if (response.status < 200 || response.status > 299)
    co_return std::unexpected(
        status_error(kFalSubmissionStatus, filters, kSubmission, response, std::chrono::system_clock::now()));
  std::optional<std::string> answered_id;
  auto handle = read_submission(response, clients.queue.base_url + "/", answered_id);
  if (!handle) {
    std::string message = handle.error();
    if (answered_id)
      message += " (request " + *answered_id + ")";
    else
      message = append_request_id(std::move(message), response.headers);
    co_return std::unexpected(runtime::uncertain_error(filters.finish(message)));
  }
  co_return fal_video_handle_value(*handle);
}

boost::asio::awaitable<runtime::CollectResult> FalVideoAdapter::collect(const runtime::CallInput& call,
                                                                        const JsonValue& handle) {
  const FalClients& clients = clients_;
  const TextFilters filters = text_filters(clients.queue.redactor);
  if (auto refusal = route_refusal(call)) co_return std::unexpected(unfinished(filters, *refusal));
  std::optional<FalVideoHandle> read = read_fal_video_handle(handle);
  if (!read)
    co_return std::unexpected(unfinished(filters, "a fal video job handle is not one this adapter wrote"));
  auto credential = fal_credential(clients.queue);
  if (!credential) co_return std::unexpected(unfinished(filters, credential.error()));
  Collection collection(clients, std::move(*read), std::move(*credential));
  auto collected = collection.run();
  co_return co_await std::move(collected);
}

runtime::AnswerCheck FalVideoAdapter::check_answer(const runtime::CallInput& call,
                                                   const runtime::ProviderAnswer& answer) const {
  auto input = build_fal_video_input(call.request);
  if (!input) return std::unexpected(std::move(input).error());
  const runtime::ProviderOutput* video = answer.output("video");
  if (video == nullptr) return std::unexpected("the answer carries no video");
  auto bytes = video->view();
  if (!bytes) return std::unexpected(std::move(bytes).error());
  auto facts = check_video_output(bytes->bytes());
  if (!facts) return std::unexpected(std::move(facts).error());
  auto size = fal_video_frame_size(input->resolution, input->aspect_ratio);
  if (!size)
    return std::unexpected("this route draws no " + input->resolution + " clip at " + input->aspect_ratio);
  if (facts->width != size->first || facts->height != size->second)
    return std::unexpected(
        fmt::format("the clip is {}x{}, not {}x{}", facts->width, facts->height, size->first, size->second));
  const double asked = static_cast<double>(input->seconds);
  if (std::fabs(facts->duration_seconds - asked) > 1 / facts->fps + 0.01)
    return std::unexpected(
        fmt::format("the clip runs {:.3f} s, not {} s", facts->duration_seconds, input->seconds));
  return {};
}

}  // namespace zu::providers
