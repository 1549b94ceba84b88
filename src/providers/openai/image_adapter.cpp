/*
 * Makes one OpenAI picture per call, either from a prompt or by editing input pictures. The shared
 * HTTP adapter is given the route, the label and the status policy, and this class supplies the
 * two ends: building the request and reading the reply. Both capabilities use the same checks and
 * the same field set, and part ways only at the endpoint and the body's encoding. The reply's
 * base64 becomes a file whose type is found from its bytes, and the finished answer is then
 * checked against the call.
 */
#include "providers/openai/image_adapter.hpp"

#include <memory>

#include "core/text/ascii.hpp"
#include "providers/checks/picture_checks.hpp"
#include "providers/keys/provider_table.hpp"
#include "providers/wire/call_prologue.hpp"
#include "providers/wire/data_url.hpp"
#include "providers/wire/error_body.hpp"
#include "providers/wire/image_size.hpp"
#include "providers/wire/json_response.hpp"
#include "providers/wire/media_type.hpp"
#include "providers/wire/request_files.hpp"
#include "providers/wire/route_contract.hpp"
#include "providers/wire/status_policy.hpp"

namespace zu::providers {

namespace {

using core::JsonObject;
using core::JsonValue;
using runtime::ProviderError;

constexpr std::string_view kLabel = "OpenAI image generation";

constexpr PicturePartTerms kOpenAiPictures{.provider = "OpenAI", .needs_dimensions = true};

// Statuses as OpenAI's images API answers them; the error's type and code are read lower-cased.
std::optional<std::string> lowered_text(const StatusAnswer& answer, std::string_view member) {
  auto text = answer.error_text(member);
  if (!text) return std::nullopt;
  return core::ascii_lower(*text);
}

// Either the type or the code is enough. Beyond the exact name, a part of the text counts, so
// content_policy_violation is caught through content_policy. A missing member counts as no match.
bool moderation_blocked(const StatusAnswer& answer) {
  auto blocked = [](const std::optional<std::string>& t) {
    return t && (*t == "moderation_blocked" || t->find("safety") != std::string::npos ||
                 t->find("content_policy") != std::string::npos);
  };
  return blocked(lowered_text(answer, "type")) || blocked(lowered_text(answer, "code"));
}

// An absent member is an empty optional, which never equals the text, so an error without type and
// code is not taken for a quota failure.
bool insufficient_quota(const StatusAnswer& answer) {
  return lowered_text(answer, "type") == "insufficient_quota" || lowered_text(answer, "code") == "insufficient_quota";
}

// The ranges overlap and run from narrow to wide, so their order matters. Read from the top, a 429
// for exhausted quota fails without charge, any other 429 counts as not sent, and the remaining
// 4xx answers fail without charge. A 400 blocked by moderation has its own row ahead of those
// because it does not claim that nothing was charged. The last row takes what is left, such as
// 5xx, as retryable.
constexpr StatusRule kOpenAiRules[] = {
    {.low = 300, .high = 399, .outcome = StatusOutcome::Failed, .wording = Wording::Redirected},
    {.low = 400, .high = 400, .outcome = StatusOutcome::Failed, .error_object = true, .when = moderation_blocked},
    {.low = 408, .high = 408, .outcome = StatusOutcome::Failed, .retryable = true},
    {.low = 429, .high = 429, .outcome = StatusOutcome::Failed, .charge = Charge::Nothing, .error_object = true,
     .when = insufficient_quota},
    {.low = 429, .high = 429, .outcome = StatusOutcome::NotSent, .quote_retry_after = true},
    {.low = 400, .high = 499, .outcome = StatusOutcome::Failed, .charge = Charge::Nothing, .error_object = true},
    {.low = 0, .high = 999, .outcome = StatusOutcome::Failed, .retryable = true},
};

// Built at compile time, so the provider name has to resolve to its slot there. The rule table it
// refers to has static storage and outlives every adapter.
constexpr StatusPolicy kOpenAiStatus{
    .rules = kOpenAiRules,
    .transport = {.after_sending = "failed after sending"},
    .detail = describe_error_body,
    .request_id = true,
    .request_id_after_redirect = true,
    .redirect_variable = base_url_variable(provider_slot("openai")),
    .retry_after = {.source = QuoteSource::TrimmedHeader, .quotable = quotable_number<9, 9>, .before_request_id = true},
};

// Checks the plain fields first and reads pictures last, so a bad prompt or size is refused before
// any picture is handled.
std::expected<HttpRequest, std::string> openai_request(const runtime::CallInput& call, const ProviderClient& client) {
  const bool edit = call.capability == "image.edit";
  auto prompt = image_prompt(call);
  if (!prompt) return std::unexpected(std::move(prompt).error());
  auto background = image_background(call);
  if (!background) return std::unexpected(std::move(background).error());

  const JsonValue* size = call.member("size");
  // Null counts as absent and leaves the size out of the request. The limits apply only to an
  // exact size; auto has no numbers to check.
  if (size != nullptr && !size->is_null()) {
    auto parsed = parse_image_size(size);
    if (!parsed) return std::unexpected(std::string("OpenAI image size must be auto or WIDTHxHEIGHT"));
    if (parsed->exact)
      if (auto limits = image_size_limits(parsed->width, parsed->height, "OpenAI"); !limits)
        return std::unexpected(std::move(limits).error());
  }

  const JsonValue* references = call.member("references");
  const std::size_t count = references != nullptr && references->is_list() ? references->as_list().size() : 0;
  // The edited image counts as one input beside its references: 15 references make 16 and pass, 16
  // make 17 and are refused.
  if (edit && count + 1 > 16) return std::unexpected(std::string("OpenAI image edits support at most 16 input images"));
  if (!edit && count > 0) return std::unexpected(std::string("OpenAI image generation takes no references"));

  // One field set for both bodies, so a setting changed here reaches generation and edits alike.
  // The size is sent as the caller wrote it, not in its parsed form.
  JsonObject fields;
  fields.insert({"model", call.route.model});
  fields.insert({"prompt", std::string(*prompt)});
  fields.insert({"n", 1});
  fields.insert({"output_format", "png"});
  if (size != nullptr && !size->is_null()) fields.insert({"size", *size});
  fields.insert({"quality", "max"});
  fields.insert({"background", std::string(*background)});
  fields.insert({"moderation", "low"});

  HttpRequest request;
  request.method = HttpMethod::Post;
  request.timeout = std::chrono::seconds(600);
  // The picture arrives as base64, four characters for three bytes, so 64 MiB of answer holds a
  // picture of somewhat under 48 MiB.
  request.max_response_bytes = 64ULL * 1024 * 1024;
  request = request_with_credential(std::move(request), bearer_credential(client));
  if (!edit) {
    request.url = join_endpoint(client, "images/generations");
    return request_with_json_body(std::move(request), JsonValue(std::move(fields)));
  }

  request.url = join_endpoint(client, "images/edits");
  std::vector<FormPart> parts;
  // Form values are plain text: a text field goes without JSON quotes, and the number 1 of `n`
  // becomes the text 1.
  for (auto& [name, value] : fields)
    parts.push_back(FormPart{name, value.is_text() ? value.as_text() : core::compact_json(value), std::nullopt, std::nullopt});
  // Stands in for a missing image, so the helper is handed a JSON null instead of a null pointer.
  // Being static, it keeps its address valid.
  static const JsonValue kNull;
  const JsonValue* image = call.member("image");
  auto first = picture_form_part(call, image ? image : &kNull, "image", "image[]", 1, kOpenAiPictures);
  if (!first) return std::unexpected(std::move(first).error());
  parts.push_back(std::move(*first));
  // Pictures share the field image[], with the edited image first and the references after it in
  // their order. Numbering continues from the image's 1, so references[0] is picture 2.
  for (std::size_t i = 0; i < count; ++i) {
    auto part = picture_form_part(call, &references->as_list()[i], "references[" + std::to_string(i) + "]", "image[]",
                                  static_cast<unsigned>(i + 2), kOpenAiPictures);
    if (!part) return std::unexpected(std::move(part).error());
    parts.push_back(std::move(*part));
  }
  // The mask has a field of its own and the number 0, which keeps it out of the input pictures'
  // numbering. It is read only for edits, since generation has returned above.
  if (const JsonValue* mask = call.member("mask"); mask != nullptr && !mask->is_null()) {
    auto part = picture_form_part(call, mask, "mask", "mask", 0, kOpenAiPictures);
    if (!part) return std::unexpected(std::move(part).error());
    parts.push_back(std::move(*part));
  }
  return request_with_body(std::move(request), std::move(parts));
}

}  // namespace

OpenAiImageAdapter::OpenAiImageAdapter(ProviderClient client)
    : HttpCallAdapter(std::move(client), {.label = kLabel,
                                          .route = {.capabilities = {"image.generate", "image.edit"},
                                                    .provider = "openai",
                                                    .adapter = "zu-openai-image-v1",
                                                    .behavior_match = BehaviorMatch::SameValue,
                                                    .behavior = JsonValue("1")},
                                          .status = kOpenAiStatus}) {}

std::expected<HttpRequest, std::string> OpenAiImageAdapter::build_request(const runtime::CallInput& call) const {
  return openai_request(call, client());
}

runtime::ExchangeResult OpenAiImageAdapter::read_answer(const runtime::CallInput&, HttpResponse response,
                                                        const TextFilters& filters) const {
  // One way out for an unusable body: the response headers go along with the message, and the text
  // passes through the filters.
  auto failed = [&](std::string_view message) {
    return std::unexpected(unreadable_answer(filters, response.headers, message));
  };
  auto body = parse_json_object_response(response.body, kLabel);
  if (!body) return failed(body.error());
  auto data = body->find("data");
  // The request asked for n = 1, so any other count is refused. The size test stands before the
  // element access, which keeps an empty list from being indexed.
  if (data == body->end() || !data->second.is_list() || data->second.as_list().size() != 1 ||
      !data->second.as_list()[0].is_object())
    return failed(std::string(kLabel) + " returned no single image");
  const JsonValue* b64 = data->second.as_list()[0].find("b64_json");
  // Stays empty when the member is missing, is not text or does not decode, so one message covers
  // all three cases.
  std::optional<std::string> bytes;
  if (b64 != nullptr && b64->is_text()) bytes = decode_base64_strict(b64->as_text());
  if (!bytes) return failed("OpenAI image b64_json is not valid base64");
  // Taken from the bytes, not from the png asked for, and before the bytes are moved away. An
  // unknown signature still yields an answer, marked as application/octet-stream.
  const std::string media_type(sniff_picture_type(*bytes).value_or("application/octet-stream"));
  runtime::ProviderAnswer answer = runtime::new_provider_answer(JsonValue(), std::nullopt);
  runtime::answer_add_file(answer, "image", media_type, std::move(*bytes));
  return answer;
}

runtime::AnswerCheck OpenAiImageAdapter::check_answer(const runtime::CallInput& call,
                                                      const runtime::ProviderAnswer& answer) const {
  // Uses the same size wording as the request builder, so a caller sees one message for a bad size
  // wherever it is found.
  return check_image_answer(call, answer, {.size_refusal = "OpenAI image size must be auto or WIDTHxHEIGHT"});
}

void register_openai(ProviderRegistry& registry, const ProviderSetup& setup) {
  // Both entries hold the same shared adapter, which tells generation from editing by each call's
  // capability.
  std::shared_ptr<runtime::CallAdapter> adapter =
      std::make_shared<OpenAiImageAdapter>(provider_client(setup, provider_slot("openai")));
  register_adapter(registry, "image.generate", "openai", {adapter});
  register_adapter(registry, "image.edit", "openai", {adapter});
}

}  // namespace zu::providers
