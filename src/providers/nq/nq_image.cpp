/*
 * Turns one image call into one HTTP request to NQ and the reply into one picture. The adapter's
 * call runs prepare, which checks the route contract and the caller's inputs before anything is
 * sent, then builds a JSON body for a generation or a multipart form for an edit from the same set
 * of fields. After the send, nq_image_answer reads the body and nq_settle_answer completes the
 * answer. A refusal from prepare ends as InvalidRequest, while a reply that cannot be read goes
 * through nq_unreadable_answer.
 */
#include "providers/nq/nq_image.hpp"

#include <chrono>

#include "core/text/unicode_space.hpp"
#include "providers/checks/picture_checks.hpp"
#include "providers/nq/nq_contract.hpp"
#include "providers/nq/nq_errors.hpp"
#include "providers/nq/nq_send.hpp"
#include "providers/wire/call_prologue.hpp"
#include "providers/wire/data_url.hpp"
#include "providers/wire/image_size.hpp"
#include "providers/wire/json_response.hpp"
#include "providers/wire/media_type.hpp"
#include "providers/wire/request_files.hpp"
#include "providers/wire/route_contract.hpp"

namespace zu::providers {

namespace {

using core::JsonObject;
using core::JsonValue;
using runtime::ProviderError;

constexpr std::string_view kLabel = "NQ image generation";
constexpr auto kTimeout = std::chrono::seconds(630);
// The picture arrives as base64 inside JSON, four characters for three bytes, so 64 MiB of answer
// leaves room for a little under 48 MiB of picture.
constexpr std::uint64_t kAnswerCap = 64ULL * 1024 * 1024;
// Counts the references alone; with the picture to edit they make the 16 input images named in the
// refusal below.
constexpr std::size_t kMaxReferences = 15;

constexpr PicturePartTerms kNqPictures{.provider = "NQ"};

// The contract's `quality`, or none; or the route's refusal.
std::expected<const JsonValue*, std::string> nq_image_quality(const runtime::CallInput& call) {
  auto contract = nq_contract_check(call, {"image.generate", "image.edit"}, "nq-image", JsonValue("1"), {"quality"});
  if (!contract) return std::unexpected(std::move(contract).error());
  const JsonValue* quality = call.route.contract.find("quality");
  // A quality of nothing but whitespace is refused like one that is not text, while an absent one
  // is fine and comes back as a null pointer. The pointer returned leads into call.route.contract,
  // so it must not outlive the call input.
  if (quality != nullptr && (!quality->is_text() || core::trim_unicode_space(quality->as_text()).empty()))
    return std::unexpected(nq_route_mismatch_error(call, "quality is text"));
  return quality;
}

std::expected<HttpRequest, std::string> prepare(const NqClient& client, const runtime::CallInput& call) {
  auto terms = nq_image_quality(call);
  if (auto checked = check_call(call, refusal_of(terms), client.provider); !checked)
    return std::unexpected(std::move(checked).error());
  // Reading *terms relies on check_call having been handed the refusal in terms and having passed,
  // so this line has to stay below that check.
  const JsonValue* quality = *terms;
  auto prompt = image_prompt(call);
  if (!prompt) return std::unexpected(std::move(prompt).error());
  auto background = image_background(call);
  if (!background) return std::unexpected(std::move(background).error());
  const JsonValue* size = call.member("size");
  auto parsed_size = parse_image_size(size);
  if (!parsed_size) return std::unexpected(std::string("NQ image size must be auto or WIDTHxHEIGHT"));
  const JsonValue* references = call.member("references");
  // Absent references and a value that is not a list both count as zero, so the list is read
  // further down only when there is one.
  const std::size_t count = references != nullptr && references->is_list() ? references->as_list().size() : 0;
  const JsonValue* mask = call.member("mask");
  const bool has_mask = mask != nullptr && !mask->is_null();
  const bool edit = call.capability == "image.edit";
  if (edit) {
    if (has_mask) return std::unexpected(std::string("NQ image edits take no mask"));
    if (count > kMaxReferences) return std::unexpected(std::string("NQ image edits support at most 16 input images"));
  } else {
    if (count > 0) return std::unexpected(std::string("NQ image generation takes no references"));
    if (has_mask) return std::unexpected(std::string("NQ image edits take no mask"));
  }

  JsonObject fields;
  fields.insert({"model", std::string(core::trim_unicode_space(call.route.model))});
  fields.insert({"prompt", std::string(*prompt)});
  // nq_image_answer accepts a list of exactly one picture, so this count and that check have to
  // change together.
  fields.insert({"n", 1});
  // An exact size goes out in the caller's own text; otherwise the member is left out, as it is
  // for the background "auto".
  if (parsed_size->exact) fields.insert({"size", size->as_text()});
  if (quality != nullptr) fields.insert({"quality", *quality});
  if (*background != "auto") fields.insert({"background", std::string(*background)});

  if (!edit) {
    HttpRequest request;
    request.method = HttpMethod::Post;
    request.url = join_endpoint(client.provider, "images/generations");
    request.timeout = kTimeout;
    request.max_response_bytes = kAnswerCap;
    request = request_with_json_body(std::move(request), JsonValue(std::move(fields)));
    return nq_authorize(client, std::move(request), call);
  }

  std::vector<FormPart> parts;
  parts.reserve(fields.size() + 1 + count);
  // Form parts are text: a text field goes in raw, without JSON quotes, and other values as
  // compact JSON, so n becomes "1".
  for (auto& [name, value] : fields)
    parts.push_back(FormPart{name, value.is_text() ? value.as_text() : core::compact_json(value), std::nullopt, std::nullopt});
  // Gives picture_form_part a valid pointer when the image is missing, so that case goes through
  // the same call as a present one.
  static const JsonValue kAbsent;
  const JsonValue* image = call.member("image");
  auto first = picture_form_part(call, image != nullptr ? image : &kAbsent, "image", "image[]", 1, kNqPictures);
  if (!first) return std::unexpected(std::move(first).error());
  parts.push_back(std::move(*first));
  // Pictures are numbered from 1 with the one to edit first, so references[0] is number 2 and
  // references[14] is number 16. The parts keep the order of the caller's list.
  for (std::size_t i = 0; i < count; ++i) {
    auto part = picture_form_part(call, &references->as_list()[i], "references[" + std::to_string(i) + "]", "image[]",
                                  static_cast<unsigned>(i + 2), kNqPictures);
    if (!part) return std::unexpected(std::move(part).error());
    parts.push_back(std::move(*part));
  }
  return nq_edit_request(client, call, std::move(parts));
}

}  // namespace

std::expected<runtime::ProviderAnswer, std::string> nq_image_answer(std::string_view body) {
  auto parsed = parse_json_object_response(body, kLabel);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  auto data = parsed->find("data");
  if (data == parsed->end() || !data->second.is_list() || data->second.as_list().size() != 1 ||
      !data->second.as_list()[0].is_object())
    return std::unexpected(std::string(kLabel) + " returned no single image");
  const JsonValue* b64 = data->second.as_list()[0].find("b64_json");
  std::optional<std::string> bytes;
  // A missing or non-text b64_json leaves bytes unset and is refused in the same words as a failed
  // decode.
  if (b64 != nullptr && b64->is_text()) bytes = decode_base64_strict(b64->as_text());
  if (!bytes) return std::unexpected(std::string("NQ image b64_json is not valid base64"));
  // The type is read from the bytes, so this has to happen before they are moved into the answer.
  const std::string media_type(sniff_picture_type(*bytes).value_or("application/octet-stream"));
  runtime::ProviderAnswer answer = runtime::new_provider_answer(JsonValue(), std::nullopt);
  runtime::answer_add_file(answer, "image", media_type, std::move(*bytes));
  return answer;
}

runtime::AnswerCheck nq_image_output_check(const runtime::CallInput& call, const runtime::ProviderAnswer& answer) {
  return check_image_answer(call, answer,
                            {.missing = "the answer holds no image", .size_refusal = "NQ image size must be auto or WIDTHxHEIGHT"});
}

HttpRequest nq_edit_request(const NqClient& client, const runtime::CallInput& call, std::vector<FormPart> parts) {
  HttpRequest request;
  request.method = HttpMethod::Post;
  request.url = join_endpoint(client.provider, "images/edits");
  request.timeout = kTimeout;
  request.max_response_bytes = kAnswerCap;
  request = request_with_body(std::move(request), std::move(parts));
  return nq_authorize(client, std::move(request), call);
}

std::optional<std::string> NqImageAdapter::route_refusal(const runtime::CallInput& call) const {
  return refusal_of(nq_image_quality(call));
}

boost::asio::awaitable<runtime::ExchangeResult> NqImageAdapter::call(const runtime::CallInput& call) {
  auto request = prepare(client_, call);
  if (!request) co_return std::unexpected(ProviderError{ProviderError::InvalidRequest{nq_redacted_detail(client_, request.error())}});
  NqSendResult response = co_await nq_send(client_, call, kLabel, std::move(*request));
  if (!response) co_return std::unexpected(std::move(response).error());
  auto answer = nq_image_answer(response->body);
  if (!answer) co_return std::unexpected(co_await nq_unreadable_answer(client_, *response, std::move(answer).error()));
  // The body is no longer needed; the billing read looks at the headers only.
  response->body = std::string();
  runtime::ProviderAnswer settled = co_await nq_settle_answer(client_, std::move(*answer), *response);
  co_return settled;
}

}  // namespace zu::providers
