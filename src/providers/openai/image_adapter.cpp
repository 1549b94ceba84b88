#include "providers/openai/image_adapter.hpp"

#include <cstdio>
#include <memory>

#include "core/facts/facts.hpp"
#include "core/text/ascii.hpp"
#include "core/text/unicode_space.hpp"
#include "providers/checks/picture_checks.hpp"
#include "providers/wire/capabilities.hpp"
#include "providers/transport/send_awaitable.hpp"
#include "providers/wire/adapter_request.hpp"
#include "providers/wire/base64_strict.hpp"
#include "providers/wire/error_body.hpp"
#include "providers/wire/image_size.hpp"
#include "providers/wire/json_response.hpp"
#include "providers/wire/media_sniff.hpp"
#include "providers/wire/request_files.hpp"
#include "providers/wire/retry_after.hpp"
#include "providers/wire/route_contract.hpp"
#include "providers/wire/transport_failure.hpp"

namespace zu::providers {

namespace {

using core::JsonObject;
using core::JsonValue;
using runtime::ProviderError;

constexpr std::string_view kLabel = "OpenAI image generation";

std::optional<std::string_view> picture_extension(std::string_view media_type) {
  if (media_type == "image/png") return "png";
  if (media_type == "image/jpeg") return "jpg";
  if (media_type == "image/webp") return "webp";
  return std::nullopt;
}

// One to nine digits, optionally "." and one to nine more.
bool quotable_retry_after(std::string_view v) {
  auto digits = [](std::string_view s) {
    if (s.empty() || s.size() > 9) return false;
    for (char c : s)
      if (c < '0' || c > '9') return false;
    return true;
  };
  std::size_t dot = v.find('.');
  if (dot == std::string_view::npos) return digits(v);
  return digits(v.substr(0, dot)) && digits(v.substr(dot + 1));
}

// One input picture of an edit as its form part.
std::expected<FormPart, std::string> picture_form_part(const runtime::CallInput& call, const JsonValue* member,
                                                       const std::string& name, std::string field,
                                                       unsigned number) {
  auto file = request_file_bytes(call, member, name);
  if (!file) return std::unexpected(std::move(file).error());
  const std::string& type = (*file)->kind;
  auto extension = picture_extension(type);
  if (!extension) return std::unexpected(name + " is " + type + "; OpenAI takes PNG, JPEG or WebP");
  auto bytes = read_request_file(**file, name);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  auto facts = core::image_bytes_facts(*bytes, type);
  if (!media_type_matches_bytes(type, *bytes) || !facts || !*facts || (*facts)->width == 0 || (*facts)->height == 0)
    return std::unexpected(name + " is not a decodable " + type);
  char file_name[48];
  std::snprintf(file_name, sizeof file_name, "reference-%02u.%.*s", number, static_cast<int>(extension->size()),
                extension->data());
  return FormPart{std::move(field), std::move(*bytes), std::string(file_name), type};
}

std::optional<std::string> route_check(const runtime::CallInput& call) {
  if ((call.capability != "image.edit" && call.capability != "image.generate") || call.route.provider != "openai" ||
      !contract_accepts_adapter_behavior(call.route.contract, "zu-openai-image-v1", JsonValue("1")))
    return route_mismatch_error(call, call.capability);
  return std::nullopt;
}

std::expected<HttpRequest, std::string> prepare(const runtime::CallInput& call, const ProviderClient& client) {
  const bool edit = call.capability == "image.edit";
  if (auto refused = route_check(call)) return std::unexpected(std::move(*refused));
  if (auto checked = check_capability_request(call.capability, call.request); !checked)
    return std::unexpected(std::move(checked).error());
  if (auto key = require_key(client); !key) return std::unexpected(std::move(key).error());
  const JsonValue* prompt = call.member("prompt");
  if (prompt == nullptr || !prompt->is_text() || core::trim_unicode_space(prompt->as_text()).empty())
    return std::unexpected(std::string("an image call needs its prompt as text"));

  std::string background = "auto";
  if (const JsonValue* b = call.member("background"); b != nullptr && !b->is_null()) {
    if (!b->is_text() || (b->as_text() != "auto" && b->as_text() != "opaque" && b->as_text() != "transparent"))
      return std::unexpected(std::string("background must be auto, opaque or transparent"));
    background = b->as_text();
  }

  const JsonValue* size = call.member("size");
  if (size != nullptr && !size->is_null()) {
    auto parsed = parse_image_size(size);
    if (!parsed) return std::unexpected(std::string("OpenAI image size must be auto or WIDTHxHEIGHT"));
    if (parsed->exact)
      if (auto limits = image_size_limits(parsed->width, parsed->height, "OpenAI"); !limits)
        return std::unexpected(std::move(limits).error());
  }

  const JsonValue* references = call.member("references");
  const std::size_t count = references != nullptr && references->is_list() ? references->as_list().size() : 0;
  if (edit && count + 1 > 16) return std::unexpected(std::string("OpenAI image edits support at most 16 input images"));
  if (!edit && count > 0) return std::unexpected(std::string("OpenAI image generation takes no references"));

  JsonObject fields;
  fields.insert({"model", call.route.model});
  fields.insert({"prompt", prompt->as_text()});
  fields.insert({"n", 1});
  fields.insert({"output_format", "png"});
  if (size != nullptr && !size->is_null()) fields.insert({"size", *size});
  fields.insert({"quality", "max"});
  fields.insert({"background", background});
  fields.insert({"moderation", "low"});

  HttpRequest request;
  request.method = HttpMethod::Post;
  request.timeout = std::chrono::seconds(600);
  request.max_response_bytes = 64ULL * 1024 * 1024;
  request = request_with_credential(std::move(request), bearer_credential(client));
  if (!edit) {
    request.url = join_endpoint(client, "images/generations");
    return request_with_json_body(std::move(request), JsonValue(std::move(fields)));
  }

  request.url = join_endpoint(client, "images/edits");
  std::vector<FormPart> parts;
  for (auto& [name, value] : fields)
    parts.push_back(FormPart{name, value.is_text() ? value.as_text() : core::compact_json(value), std::nullopt, std::nullopt});
  static const JsonValue kNull;
  const JsonValue* image = call.member("image");
  auto first = picture_form_part(call, image ? image : &kNull, "image", "image[]", 1);
  if (!first) return std::unexpected(std::move(first).error());
  parts.push_back(std::move(*first));
  for (std::size_t i = 0; i < count; ++i) {
    auto part = picture_form_part(call, &references->as_list()[i], "references[" + std::to_string(i) + "]", "image[]",
                                  static_cast<unsigned>(i + 2));
    if (!part) return std::unexpected(std::move(part).error());
    parts.push_back(std::move(*part));
  }
  if (const JsonValue* mask = call.member("mask"); mask != nullptr && !mask->is_null()) {
    auto part = picture_form_part(call, mask, "mask", "mask", 0);
    if (!part) return std::unexpected(std::move(part).error());
    parts.push_back(std::move(*part));
  }
  return request_with_body(std::move(request), std::move(parts));
}

std::optional<std::string> lowered_text(const JsonValue* value) {
  if (value == nullptr || !value->is_text()) return std::nullopt;
  return core::ascii_lower(value->as_text());
}

// The provider's error type and code, already lower-cased.
bool is_moderation_block(std::optional<std::string_view> type, std::optional<std::string_view> code) {
  auto blocked = [](std::optional<std::string_view> t) {
    return t && (*t == "moderation_blocked" || t->find("safety") != std::string_view::npos ||
                 t->find("content_policy") != std::string_view::npos);
  };
  return blocked(type) || blocked(code);
}

bool is_insufficient_quota(std::optional<std::string_view> type, std::optional<std::string_view> code) {
  return (type && *type == "insufficient_quota") || (code && *code == "insufficient_quota");
}

}  // namespace

boost::asio::awaitable<runtime::ExchangeResult> OpenAiImageAdapter::call(const runtime::CallInput& call) {
  const TextFilters filters = text_filters(client_.redactor);
  auto request = prepare(call, client_);
  if (!request) co_return std::unexpected(refused_error(filters, request.error()));

  SendOutcome outcome = co_await send_awaitable(*client_.transport, std::move(*request));
  const std::string label(kLabel);
  if (!outcome) {
    co_return std::unexpected(provider_error_from_transport(outcome.error(), label, filters,
                                                            {.after_sending = "failed after sending"}));
  }
  const HttpResponse& response = *outcome;
  const std::uint16_t status = response.status;
  auto finish = [&](std::string message) { return filters.finish(append_request_id(std::move(message), response.headers)); };
  auto failed = [&](std::string message, bool retryable, std::optional<core::Usd> cost, bool error_object = false) {
    return std::unexpected(ProviderError{ProviderError::Failed{finish(std::move(message)), retryable, error_object, cost}});
  };

  if (status >= 200 && status <= 299) {
    auto body = parse_json_object_response(response.body, kLabel);
    if (!body) co_return failed(body.error(), true, std::nullopt);
    auto data = body->find("data");
    if (data == body->end() || !data->second.is_list() || data->second.as_list().size() != 1 ||
        !data->second.as_list()[0].is_object())
      co_return failed(label + " returned no single image", true, std::nullopt);
    const JsonValue* b64 = data->second.as_list()[0].find("b64_json");
    std::optional<std::string> bytes;
    if (b64 != nullptr && b64->is_text()) bytes = decode_base64_strict(b64->as_text());
    if (!bytes) co_return failed("OpenAI image b64_json is not valid base64", true, std::nullopt);
    const std::string media_type(sniff_picture_type(*bytes).value_or("application/octet-stream"));
    runtime::ProviderAnswer answer = runtime::new_provider_answer(JsonValue(), std::nullopt);
    runtime::answer_add_file(answer, "image", media_type, std::move(*bytes));
    co_return answer;
  }
  if (status >= 300 && status <= 399)
    co_return failed(label + " was redirected (HTTP " + std::to_string(status) + "); check OPENAI_BASE_URL", false,
                     std::nullopt);

  std::string message = label + " returned HTTP " + std::to_string(status);
  if (auto detail = describe_error_body(response.body, filters); detail && !detail->empty()) message += ": " + *detail;
  const std::optional<JsonValue> error = read_error_field(response.body);
  const std::optional<std::string> type = error ? lowered_text(error->find("type")) : std::nullopt;
  const std::optional<std::string> code = error ? lowered_text(error->find("code")) : std::nullopt;
  const bool client_error = status >= 400 && status <= 499;
  const bool with_object = client_error && error.has_value();
  const core::Usd zero{0};
  if (status == 400) {
    if (is_moderation_block(type, code)) co_return failed(std::move(message), false, std::nullopt, with_object);
    co_return failed(std::move(message), false, zero, with_object);
  }
  if (status == 408) co_return failed(std::move(message), true, std::nullopt, false);
  if (status == 429) {
    if (is_insufficient_quota(type, code)) co_return failed(std::move(message), false, zero, with_object);
    if (auto value = response_header(response, "retry-after")) {
      std::string_view trimmed = core::trim_ascii_space(*value);
      if (quotable_retry_after(trimmed)) message.append("; retry-after ").append(trimmed);
    }
    co_return std::unexpected(ProviderError{
        ProviderError::NotSent{finish(std::move(message)), parse_http_date(response.headers, std::chrono::system_clock::now())}});
  }
  if (client_error) co_return failed(std::move(message), false, zero, with_object);
  co_return failed(std::move(message), true, std::nullopt);
}

runtime::AnswerCheck OpenAiImageAdapter::check_answer(const runtime::CallInput& call,
                                                      const runtime::ProviderAnswer& answer) const {
  const runtime::ProviderOutput* image = answer.output("image");
  if (image == nullptr) return std::unexpected(std::string("the answer has no image"));
  auto size = parse_image_size(call.member("size"));
  if (!size) return std::unexpected(std::string("OpenAI image size must be auto or WIDTHxHEIGHT"));
  const JsonValue* background = call.member("background");
  std::string_view asked = background != nullptr && background->is_text() ? std::string_view(background->as_text()) : "auto";
  auto bytes = image->view();
  if (!bytes) return std::unexpected(std::move(bytes).error());
  auto facts = check_picture_output(image->media_type, bytes->bytes(), *size, asked);
  if (!facts) return std::unexpected(std::move(facts).error());
  return {};
}

std::optional<std::string> OpenAiImageAdapter::route_refusal(const runtime::CallInput& call) const {
  return route_check(call);
}

void register_openai(ProviderRegistry& registry, const ProviderSetup& setup) {
  std::shared_ptr<runtime::CallAdapter> adapter =
      std::make_shared<OpenAiImageAdapter>(provider_client(setup, provider_slot("openai")));
  register_adapter(registry, "image.generate", "openai", {adapter});
  register_adapter(registry, "image.edit", "openai", {adapter});
}

}  // namespace zu::providers
