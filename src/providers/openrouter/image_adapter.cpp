/*
 * Serves picture generation and editing with one request and one reply on top of HttpCallAdapter.
 * The request side checks the call, refuses combinations it does not serve, and builds the JSON
 * body with any input pictures inline. The answer side reads the cost first, then takes exactly
 * one picture and settles its media type, and check_answer leaves the final judgement to the
 * shared picture check. Refusals of a call are plain text, while failures in the answer become
 * provider errors that carry the cost once it is known.
 */
#include "providers/openrouter/image_adapter.hpp"

#include <array>

#include "core/text/ascii.hpp"
#include "core/text/unicode_space.hpp"
#include "providers/checks/picture_checks.hpp"
#include "providers/openrouter/chat_exchange.hpp"
#include "providers/openrouter/contract.hpp"
#include "providers/openrouter/status_error.hpp"
#include "providers/wire/call_prologue.hpp"
#include "providers/wire/data_url.hpp"
#include "providers/wire/image_size.hpp"
#include "providers/wire/json_response.hpp"
#include "providers/wire/json_size.hpp"
#include "providers/wire/media_type.hpp"
#include "providers/wire/request_files.hpp"

namespace zu::providers {

namespace {

using core::JsonList;
using core::JsonObject;
using core::JsonValue;
using runtime::ProviderError;

constexpr std::string_view kLabel = "OpenRouter image generation";
// Compared as whole text, so "1024x1024" is served while "1024X1024" or "1024 x 1024" is not.
constexpr std::array<std::string_view, 7> kSizes = {"1024x1024", "1152x2496", "1712x2560", "2064x1008",
                                                    "2496x1152", "2560x1440", "2560x1712"};

// The first check that fails decides the refusal. Prompt, mask, background, size and number of
// pictures are settled before a file is read, so a call refused on those grounds costs no file
// access.
std::expected<HttpRequest, std::string> openrouter_image_request(const runtime::CallInput& call,
                                                                 const ProviderClient& client,
                                                                 std::uint64_t body_limit) {
  const bool edit = call.capability == "image.edit";
  auto prompt = image_prompt(call);
  if (!prompt) return std::unexpected(std::move(prompt).error());
  // A null mask counts as absent. Any other value is refused, for generation as well as for edits.
  if (const JsonValue* mask = call.member("mask"); mask != nullptr && !mask->is_null())
    return std::unexpected(std::string("OpenRouter image generation has no masked-edit route"));
  auto background = image_background(call);
  if (!background) return std::unexpected(std::move(background).error());
  if (*background == "transparent")
    return std::unexpected(std::string("OpenRouter image generation does not support transparent backgrounds"));

  std::optional<std::string> size;
  if (const JsonValue* s = call.member("size"); s != nullptr && !s->is_null()) {
    // A size that is not text becomes the empty string, which matches nothing below and so is
    // refused. "auto" is accepted beside the listed sizes and sent on as given, whereas an absent
    // or null size leaves the member out of the body.
    const std::string text = s->is_text() ? s->as_text() : std::string();
    bool served = text == "auto";
    for (std::string_view known : kSizes) served = served || text == known;
    if (!served) return std::unexpected("OpenRouter serves no exact size " + text);
    size = text;
  }

  const JsonValue* references = call.member("references");
  // Anything other than a list counts as no references.
  const std::size_t count = references != nullptr && references->is_list() ? references->as_list().size() : 0;
  if (!edit && count > 0) return std::unexpected(std::string("OpenRouter image generation takes no references"));
  // The edited image counts toward the limit too: 15 references make 15 + 1 = 16 and pass, 16 make
  // 17 and are refused.
  if (edit && count + 1 > 16) return std::unexpected(std::string("OpenRouter image edits support at most 16 input images"));

  JsonList inputs;
  if (edit) {
    // Stands in for an absent `image`, so that the loop below has a valid pointer for each entry
    // and the missing picture is handled by the same call as the others.
    static const JsonValue kNull;
    const JsonValue* image = call.member("image");
    // The edited image comes first and the references follow in the call's order, which is also
    // their order in the request. The names, such as "references[0]", tell the caller which
    // picture an error is about.
    std::vector<std::pair<std::string, const JsonValue*>> pictures = {{"image", image ? image : &kNull}};
    for (std::size_t i = 0; i < count; ++i)
      pictures.emplace_back("references[" + std::to_string(i) + "]", &references->as_list()[i]);
    for (const auto& [name, member] : pictures) {
      auto file = request_file_bytes(call, member, name);
      if (!file) return std::unexpected(std::move(file).error());
      // The kind is tested before the bytes are read, so a file that is no picture is refused
      // without loading it.
      if (!(*file)->kind.starts_with("image/")) return std::unexpected(name + " is " + (*file)->kind + ", not a picture");
      auto bytes = read_request_file(**file, name);
      if (!bytes) return std::unexpected(std::move(bytes).error());
      JsonObject url;
      url.insert({"url", data_url((*file)->kind, *bytes)});
      JsonObject part;
      part.insert({"type", "image_url"});
      part.insert({"image_url", std::move(url)});
      inputs.push_back(std::move(part));
    }
  }

  // The nested objects are built from the inside out because each is moved into its parent. The
  // result is {"allow_fallbacks": false, "options": {"openai": {"moderation": "low"}}}.
  JsonObject openai;
  openai.insert({"moderation", "low"});
  JsonObject options;
  options.insert({"openai", std::move(openai)});
  JsonObject provider;
  provider.insert({"allow_fallbacks", false});
  provider.insert({"options", std::move(options)});
  JsonObject body;
  body.insert({"model", std::string(core::trim_unicode_space(call.route.model))});
  body.insert({"prompt", std::string(*prompt)});
  body.insert({"n", 1});
  body.insert({"provider", std::move(provider)});
  if (size) body.insert({"size", *size});
  body.insert({"quality", "max"});
  body.insert({"background", std::string(*background)});
  if (edit) body.insert({"input_references", std::move(inputs)});
  JsonValue value(std::move(body));
  // Measured on the finished body, so inline pictures count with the length of their data URL
  // text, not with their raw byte size.
  if (json_exceeds_size(value, body_limit)) return std::unexpected(std::string("request body exceeds 200 MiB"));

  HttpRequest request;
  request.method = HttpMethod::Post;
  request.url = join_endpoint(client, "images");
  request.timeout = std::chrono::seconds(600);
  request.max_response_bytes = kImageAnswerCap;
  request = request_with_credential(std::move(request), bearer_credential(client));
  return request_with_json_body(std::move(request), std::move(value));
}

// A declared picture type: trimmed, without parameters, lower-cased, and PNG, JPEG or WebP.
std::optional<std::string> read_picture_media_type(const JsonValue& value) {
  // A parameter makes the type invalid; it is not cut off. " image/PNG " gives "image/png", while
  // "image/png; q=1" and "image/jpg" give nothing.
  if (!value.is_text()) return std::nullopt;
  std::string_view trimmed = core::trim_unicode_space(value.as_text());
  if (trimmed.empty() || trimmed.find(';') != std::string_view::npos) return std::nullopt;
  std::string lowered = core::ascii_lower(trimmed);
  if (lowered == "image/png" || lowered == "image/jpeg" || lowered == "image/webp") return lowered;
  return std::nullopt;
}

}  // namespace

// The client is moved into the base class, so build_request gets at it through client(). The body
// limit stays here because it is applied while the request is being built.
OpenRouterImageAdapter::OpenRouterImageAdapter(ProviderClient client, std::uint64_t body_limit)
    : HttpCallAdapter(std::move(client), {.label = kLabel,
                                          .route = {.capabilities = {"image.generate", "image.edit"},
                                                    .adapter = "zu-openrouter-image-v1",
                                                    .behavior_match = BehaviorMatch::SameValue,
                                                    .behavior = JsonValue("3")},
                                          .status = openrouter_status()}),
      body_limit_(body_limit) {}

std::expected<HttpRequest, std::string> OpenRouterImageAdapter::build_request(const runtime::CallInput& call) const {
  return openrouter_image_request(call, client(), body_limit_);
}

runtime::ExchangeResult OpenRouterImageAdapter::read_answer(const runtime::CallInput&, HttpResponse response,
                                                            const TextFilters& filters) const {
  // Holds response.headers by reference, so the headers must stay in the response for as long as a
  // failure can still be reported.
  auto fail = [&](std::string_view message, std::optional<core::Usd> cost) {
    return std::unexpected(unreadable_answer(filters, response.headers, message, cost));
  };
  auto body = parse_json_object_response(response.body, kLabel);
  if (!body) return fail(body.error(), std::nullopt);
  auto usage = body->find("usage");
  // Read before the picture is examined so that each later failure can carry it. Only a body that
  // does not parse is reported without a cost.
  const std::optional<core::Usd> cost = openrouter_cost(usage == body->end() ? nullptr : &usage->second);

  auto data = body->find("data");
  // The size test has to come before the element access. An empty list, two pictures and a single
  // element that is no object all fail alike.
  if (data == body->end() || !data->second.is_list() || data->second.as_list().size() != 1 ||
      !data->second.as_list()[0].is_object())
    return fail("OpenRouter image generation returned no single image", cost);
  const JsonValue& element = data->second.as_list()[0];
  const JsonValue* b64 = element.find("b64_json");
  // Stays empty when b64_json is absent, is not text or does not decode, so one message covers the
  // three cases.
  std::optional<std::string> bytes;
  if (b64 != nullptr && b64->is_text()) bytes = decode_base64_strict(b64->as_text());
  if (!bytes) return fail("OpenRouter image b64_json is not valid base64", cost);

  std::string media_type;
  // A declared type must be usable once the member is there: a null or an unsupported one fails
  // and does not fall back to the bytes. The bytes are examined only when the member is absent.
  if (const JsonValue* declared = element.find("media_type")) {
    auto read = read_picture_media_type(*declared);
    if (!read) return fail("OpenRouter image media type must be parameter-free PNG, JPEG, or WebP", cost);
    media_type = std::move(*read);
  } else {
    auto sniffed = sniff_picture_type(*bytes);
    // GIF is ruled out by name because the declared types accepted above do not include it either.
    if (!sniffed || *sniffed == "image/gif")
      return fail("OpenRouter image response omitted media_type and bytes are not PNG, JPEG, or WebP", cost);
    media_type = std::string(*sniffed);
  }
  // The answer's JSON value stays empty, and the picture travels as the file named "image".
  runtime::ProviderAnswer answer = runtime::new_provider_answer(JsonValue(), cost);
  runtime::answer_add_file(answer, "image", media_type, std::move(*bytes));
  return answer;
}

runtime::AnswerCheck OpenRouterImageAdapter::check_answer(const runtime::CallInput& call,
                                                          const runtime::ProviderAnswer& answer) const {
  return check_image_answer(call, answer);
}

}  // namespace zu::providers
