/*
 * Turns a video call into a gateway job and turns the finished job back into a checked clip.
 * Submission checks the contract, builds the input object, wraps it as JSON or as a form with a
 * first frame, and hands the authorized request to the shared job code. Collection uses that same
 * job code, which reaches this file's result locator and MP4 reader through the function pointers
 * in the job kind. The clip is later measured against the call's own request, not against the
 * input that was sent. The adapter keeps no state between calls beyond its client.
 */
#include "providers/nq/nq_video.hpp"

#include <re2/re2.h>

#include <cmath>
#include <cstdio>

#include "core/text/unicode_space.hpp"
#include "providers/nq/nq_contract.hpp"
#include "providers/wire/call_prologue.hpp"
#include "providers/wire/media_type.hpp"
#include "providers/wire/request_files.hpp"
#include "providers/wire/route_contract.hpp"

namespace zu::providers {

namespace {
// Declared ahead because the job kind below takes the addresses of both functions, while their
// bodies stand in a later unnamed namespace block. Within one source file all such blocks are the
// same namespace, so the declarations and the definitions match.
std::expected<runtime::ProviderAnswer, std::string> read_nq_video_output(std::string bytes);

const core::JsonValue* locate_nq_video_file(const core::JsonValue& result);


using core::JsonObject;
using core::JsonValue;

// Each side is 1 to 99999 with no leading zero, and the "x" is lower case: 1280x720 matches,
// 1280X720 does not. The static is compiled on first use and then shared.
const RE2& size_pattern() {
  static const RE2 pattern("([1-9][0-9]{0,4})x([1-9][0-9]{0,4})");
  return pattern;
}
// Letters and digits alone, so 1280x720 fits this pattern as well; a caller must try the size
// pattern first.
const RE2& tier_pattern() {
  static const RE2 pattern("[A-Za-z0-9]{1,16}");
  return pattern;
}
// Each side may carry a fraction of up to four digits, so both 16:9 and 2.39:1 match.
const RE2& ratio_pattern() {
  static const RE2 pattern(R"([0-9]{1,4}(?:\.[0-9]{1,4})?:[0-9]{1,4}(?:\.[0-9]{1,4})?)");
  return pattern;
}

struct Size {
  unsigned width = 0;
  unsigned height = 0;
};
// The match covers the whole text, and five digits fit an unsigned, so a text that fits the
// pattern also converts. A tier such as 720p gives nothing.
std::optional<Size> size_of(std::string_view text) {
  Size size;
  if (!RE2::FullMatch(text, size_pattern(), &size.width, &size.height)) return std::nullopt;
  return size;
}

std::optional<std::string_view> frame_extension(std::string_view media_type) {
  if (media_type == "image/png") return "png";
  if (media_type == "image/jpeg") return "jpg";
  if (media_type == "image/webp") return "webp";
  return std::nullopt;
}

// A whole number below 2^53 in magnitude as an integer; any other as a float.
JsonValue duration_value(double d) {
  // The magnitude is tested before the cast because converting a double outside the integer's
  // range is undefined. 8.0 becomes the integer 8, while 7.5 stays a float.
  if (std::trunc(d) == d && std::fabs(d) < 9007199254740992.0) return JsonValue(static_cast<std::int64_t>(d));
  return JsonValue::float_unchecked(d);
}

}  // namespace

// What the shared job code needs to know about video: its wording, how to find the file in a
// result, how to read the bytes, and a download limit of 512 MiB (536870912 bytes).
const NqJobKind kNqVideoKind{
    .noun = "video",
    .submission_label = "NQ video submission",
    .job_label = "NQ video job",
    .download_label = "NQ output video download",
    .unfinished_message = "NQ has not finished the video job yet; it is collected on the next run",
    .locate = &locate_nq_video_file,
    .read_output = &read_nq_video_output,
    .download_cap = 536870912,
};

// Keeps just success or the refusal text. Submission, collection and the route query share this
// check, so a change here moves all three together.
std::expected<void, std::string> check_nq_video_contract(const runtime::CallInput& call) {
  auto contract = nq_contract_check(call, {"video.generate"}, "nq-video", JsonValue(1), {});
  if (!contract) return std::unexpected(std::move(contract).error());
  return {};
}

// Refusals come first and the object is built only after them. A duration that is not a number, or
// a resolution or ratio that is not text, is left out of the input.
std::expected<JsonValue, std::string> build_nq_video_input(const runtime::CallInput& call) {
  const JsonValue* prompt = call.member("prompt");
  // Trimming serves the emptiness test alone: a prompt of spaces is refused, but an accepted
  // prompt is sent with its own spacing.
  if (prompt == nullptr || !prompt->is_text() || core::trim_unicode_space(prompt->as_text()).empty())
    return std::unexpected(std::string("a clip needs its prompt as text"));
  if (const JsonValue* last = call.member("last_frame"); last != nullptr && !last->is_null())
    return std::unexpected(std::string("NQ video takes no last frame"));
  std::optional<double> duration;
  if (const JsonValue* d = call.member("duration"); d != nullptr && d->is_number()) duration = d->number_as_double();
  const JsonValue* resolution = call.member("resolution");
  std::optional<std::string> exact, tier;
  if (resolution != nullptr && resolution->is_text()) {
    const std::string& text = resolution->as_text();
    // Size before tier, since a size would also pass as a tier name and then lose its exact
    // meaning.
    if (size_of(text))
      exact = text;
    else if (RE2::FullMatch(text, tier_pattern()))
      tier = text;
    else
      return std::unexpected(std::string("resolution is a tier name, such as 720p, or WIDTHxHEIGHT"));
  }
  const JsonValue* ratio = call.member("aspect_ratio");
  if (ratio != nullptr && ratio->is_text() && !RE2::FullMatch(ratio->as_text(), ratio_pattern()))
    return std::unexpected(std::string("aspect_ratio is W:H, such as 16:9"));

  JsonObject input;
  input.insert({"model", std::string(core::trim_unicode_space(call.route.model))});
  input.insert({"prompt", prompt->as_text()});
  if (duration) input.insert({"duration", duration_value(*duration)});
  if (ratio != nullptr && ratio->is_text()) input.insert({"aspectRatio", ratio->as_text()});
  if (exact) input.insert({"resolution", *exact});
  // An exact size travels as the top-level resolution, a tier as
  // providerOptions.nq.resolutionTier. So 1280x720 takes the first way and 720p the second, never
  // both.
  if (tier) {
    JsonObject nq;
    nq.insert({"resolutionTier", *tier});
    JsonObject options;
    options.insert({"nq", std::move(nq)});
    input.insert({"providerOptions", std::move(options)});
  }
  return JsonValue(std::move(input));
}

namespace {
// The whole submission: contract, request, key, input, first frame; POST <base>/videos, authorized.
NqPreparedJob prepare_nq_video(const NqClient& client, const runtime::CallInput& call) {
  // The contract's verdict goes into the common call check, so an unfit call ends before any input
  // is built or file is looked up.
  if (auto checked = check_call(call, refusal_of(check_nq_video_contract(call)), client.provider); !checked)
    return std::unexpected(std::move(checked).error());
  auto input = build_nq_video_input(call);
  if (!input) return std::unexpected(std::move(input).error());

  HttpRequest request;
  request.method = HttpMethod::Post;
  request.url = join_endpoint(client.provider, "videos");
  request.timeout = kNqSubmissionTimeout;
  request.max_response_bytes = kNqSubmissionAnswerCap;
  const JsonValue* frame = call.member("first_frame");
  // An absent or null first frame means a plain JSON body; otherwise the same input becomes one
  // part of a form.
  if (frame == nullptr || frame->is_null()) {
    request = request_with_json_body(std::move(request), std::move(*input));
    return nq_authorize(client, std::move(request), call);
  }
  auto file = request_file_bytes(call, frame, "first_frame");
  if (!file) return std::unexpected(std::move(file).error());
  // A reference into the file entry, so `file` has to stay alive and unmoved until the form parts
  // are built. The type is checked before the bytes are read, which spares the read for an
  // unsupported picture.
  const std::string& type = (*file)->kind;
  auto extension = frame_extension(type);
  if (!extension) return std::unexpected("first_frame is " + type + "; NQ takes PNG, JPEG or WebP");
  auto bytes = read_request_file(**file, "first_frame");
  if (!bytes) return std::unexpected(std::move(bytes).error());
  std::vector<FormPart> parts;
  // The input travels as compact JSON text without a file name or type; the picture carries both,
  // for example first-frame.jpg with image/jpeg.
  parts.push_back(FormPart{"input", core::compact_json(*input), std::nullopt, std::nullopt});
  parts.push_back(FormPart{"image", std::move(*bytes), "first-frame." + std::string(*extension), type});
  request = request_with_body(std::move(request), std::move(parts));
  return nq_authorize(client, std::move(request), call);
}

// The first element of a non-empty `videos` list of the job's result.
const JsonValue* locate_nq_video_file(const JsonValue& result) {
  // The pointer returned points into `result` and is valid only as long as that value lives. A
  // missing, non-list or empty `videos` gives null.
  const JsonValue* videos = result.find("videos");
  if (videos == nullptr || !videos->is_list() || videos->as_list().empty()) return nullptr;
  return &videos->as_list().front();
}

// MP4 bytes to the answer: the file "video" and its facts under data.facts.
std::expected<runtime::ProviderAnswer, std::string> read_nq_video_output(std::string bytes) {
  // The container is checked before the facts are read, and the facts are taken before the bytes
  // move into the answer. The answer starts with no cost.
  if (!media_type_matches_bytes("video/mp4", bytes)) return std::unexpected(std::string("NQ output video is not an MP4 file"));
  auto facts = check_video_output(bytes);
  if (!facts) return std::unexpected(std::move(facts).error());
  JsonObject data;
  data.insert({"facts", video_facts_object(*facts)});
  runtime::ProviderAnswer answer = runtime::new_provider_answer(JsonValue(std::move(data)), std::nullopt);
  runtime::answer_add_file(answer, "video", "video/mp4", std::move(bytes));
  return answer;
}
}  // namespace

std::expected<void, std::string> check_nq_clip(const VideoFacts& clip, const JsonValue& request) {
  if (const JsonValue* d = request.find("duration"); d != nullptr && d->is_number()) {
    const double asked = d->number_as_double();
    // Exactly half a second off still passes: for 8 s asked, 8.5 is accepted and 8.6 refused.
    // Three decimals in the message keep a near miss such as 8.501 visible.
    if (std::fabs(clip.duration_seconds - asked) > 0.5) {
      char runs[64];
      std::snprintf(runs, sizeof runs, "%.3f", clip.duration_seconds);
      return std::unexpected("the clip runs " + std::string(runs) + " s, not " + core::format_number(asked) + " s");
    }
  }
  // A tier yields no size here, so the clip's dimensions are compared only for a WIDTHxHEIGHT
  // request.
  if (const JsonValue* r = request.find("resolution"); r != nullptr && r->is_text())
    if (auto size = size_of(r->as_text()); size && (size->width != clip.width || size->height != clip.height))
      return std::unexpected("the clip is " + std::to_string(clip.width) + "x" + std::to_string(clip.height) + ", not " +
                             std::to_string(size->width) + "x" + std::to_string(size->height));
  return {};
}

boost::asio::awaitable<runtime::SubmitResult> NqVideoAdapter::submit(const runtime::CallInput& call) {
  // The prepared value holds either the request or a refusal, and both go through the shared
  // submit code, which forms the result.
  NqPreparedJob prepared = prepare_nq_video(client_, call);
  runtime::SubmitResult result = co_await nq_submit_job(std::move(prepared), client_, call, kNqVideoKind);
  co_return result;
}

boost::asio::awaitable<runtime::CollectResult> NqVideoAdapter::collect(const runtime::CallInput& call,
                                                                       const JsonValue& handle) {
  // The contract is checked again for the call being collected. Its verdict and the optional job
  // id are passed on as they are, leaving the shared code to decide on a refusal or a missing id.
  std::expected<void, std::string> route = check_nq_video_contract(call);
  std::optional<std::string> job_id = nq_job_id_of_handle(handle);
  NqCollectOutcome outcome = co_await nq_collect_job(std::move(route), client_, kNqVideoKind, std::move(job_id));
  co_return to_collect_result(std::move(outcome));
}

runtime::AnswerCheck NqVideoAdapter::check_answer(const runtime::CallInput& call, const runtime::ProviderAnswer& answer) const {
  const runtime::ProviderOutput* video = answer.output("video");
  if (video == nullptr) return std::unexpected(std::string("the answer carries no video"));
  auto bytes = video->view();
  if (!bytes) return std::unexpected(std::move(bytes).error());
  // The facts are measured afresh from the file's bytes rather than taken from data.facts, so the
  // check rests on the clip itself.
  auto facts = check_video_output(bytes->bytes());
  if (!facts) return std::unexpected(std::move(facts).error());
  return check_nq_clip(*facts, call.request);
}

std::optional<std::string> NqVideoAdapter::route_refusal(const runtime::CallInput& call) const {
  return refusal_of(check_nq_video_contract(call));
}

}  // namespace zu::providers
