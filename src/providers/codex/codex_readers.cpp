/*
 * Reduces the JSON that Codex sends to small typed values or to texts fit for the user.
 * classify_codex_message sorts a whole message, and the other readers pick what they need from its
 * parameters, results or items. They keep no state between calls, and mostly treat a member of the
 * wrong type like a missing one. Codex's own words enter an error text only through
 * is_short_identifier. codex_interrupt_turn goes the other way and builds a request.
 */
#include "providers/codex/codex_readers.hpp"

#include <cmath>

#include "core/text/unicode_space.hpp"
#include "providers/wire/data_url.hpp"

namespace zu::providers {

namespace {

using core::JsonObject;
using core::JsonValue;

const std::string kSignIn = ": run codex login and sign in with ChatGPT";

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Negative numbers, fractions and text give nothing instead of zero, so an unreadable count is not
// mistaken for a real one.
std::optional<std::uint64_t> unsigned_whole(const JsonValue* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_u64()) return value->as_u64();
  return std::nullopt;
}

// An unsigned value above INT64_MAX gives nothing; a plain cast would make 2^63 negative.
std::optional<std::int64_t> signed_whole(const JsonValue* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_i64()) return value->as_i64();
  if (value->is_u64() && value->as_u64() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(value->as_u64());
  return std::nullopt;
}

// Takes null and gives null, so lookups can be nested without a check at each level: if
// "tokenUsage" is missing, asking it for "total" is still null.
const JsonValue* member(const JsonValue* object, std::string_view name) {
  return object != nullptr && object->is_object() ? object->find(name) : nullptr;
}

}  // namespace

// The pair of "method" and "id" decides the kind: both make a request from Codex, a method alone a
// notification, an id alone an answer to us. So {"id":7,"result":{}} becomes a CodexResponse for
// 7.
CodexMessage classify_codex_message(const JsonObject& message) {
  auto find = [&](std::string_view name) -> const JsonValue* {
    auto it = message.find(name);
    return it == message.end() ? nullptr : &it->second;
  };
  const JsonValue* method = find("method");
  const JsonValue* id = find("id");
  // A null id counts as no id. JSON-RPC answers a request it could not read that way, so
  // {"id":null,"error":{}} reaches the CodexFault at the end.
  if (id != nullptr && id->is_null()) id = nullptr;
  const bool has_method = method != nullptr && method->is_text();
  if (has_method && id != nullptr) return CodexRequest{*id};
  if (has_method) {
    const JsonValue* params = find("params");
    return CodexNotification{method->as_text(), params ? *params : JsonValue()};
  }
  if (id != nullptr) {
    // Our requests carry non-negative integer ids; any other id answers nothing we sent.
    if (!id->is_u64()) return CodexIgnored{};
    CodexResponse response{id->as_u64(), JsonValue()};
    // An error wins over a result when both are present. Its outcome is the integer code, or 0
    // when the code is missing or not whole, which tells it apart from the JSON value of a
    // success. With neither member the outcome stays a null JSON value.
    if (const JsonValue* error = find("error")) {
      response.outcome = signed_whole(member(error, "code")).value_or(0);
    } else if (const JsonValue* result = find("result")) {
      response.outcome = *result;
    }
    return response;
  }
  if (find("error") != nullptr) return CodexFault{"Codex could not read a request"};
  return CodexIgnored{};
}

// Takes what follows the first slash in the first word: "codex/1.2.3 (linux)" gives "1.2.3". A
// second slash, any other character outside the accepted set, or more than 40 bytes gives nothing,
// not a shortened version.
std::optional<std::string> codex_version(const JsonValue& initialize) {
  const JsonValue* agent = member(&initialize, "userAgent");
  if (agent == nullptr || !agent->is_text()) return std::nullopt;
  std::string_view text = agent->as_text();
  std::size_t i = 0;
  while (i < text.size() && core::unicode_space_at(text, i) != 0) i += core::unicode_space_at(text, i);
  std::size_t end = i;
  while (end < text.size() && core::unicode_space_at(text, end) == 0) ++end;
  std::string_view word = text.substr(i, end - i);
  std::size_t slash = word.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view version = word.substr(slash + 1);
  if (version.empty() || version.size() > 40) return std::nullopt;
  for (char c : version)
    if (!ascii_alnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  return std::string(version);
}

// Only the type "chatgpt" passes, so a type not known here is refused, not let through. The API
// key has its own text because its calls would be billed to a different account.
std::expected<void, std::string> check_codex_account(const JsonValue& account_read) {
  const JsonValue* account = member(&account_read, "account");
  const JsonValue* type = member(account, "type");
  if (account == nullptr || !account->is_object() || type == nullptr || !type->is_text())
    return std::unexpected("Codex is not signed in" + kSignIn);
  if (type->as_text() == "chatgpt") return {};
  if (type->as_text() == "apiKey") return std::unexpected("Codex is signed in with an API key, which bills an API account" + kSignIn);
  return std::unexpected("Codex is signed in with " + is_short_identifier(type->as_text()) + ", not ChatGPT" + kSignIn);
}

// Without an input count there is no usage at all, while missing cached or output counts just stay
// unset. An "inputTokens" of 0 is a valid count.
std::optional<runtime::TokenUsage> codex_token_usage(const JsonValue& params) {
  const JsonValue* total = member(member(&params, "tokenUsage"), "total");
  auto input = unsigned_whole(member(total, "inputTokens"));
  if (!input) return std::nullopt;
  runtime::TokenUsage usage;
  usage.input_tokens = input;
  usage.cached_input_tokens = unsigned_whole(member(total, "cachedInputTokens"));
  usage.output_tokens = unsigned_whole(member(total, "outputTokens"));
  return usage;
}

// Gives the decoded picture bytes. The checks run in order of how much they explain: a non-null
// "failure" first, even beside a "completed" status, then the status, then the data. A missing
// status reads as "ended unknown".
std::expected<std::string, std::string> codex_turn_image(const JsonValue& item) {
  if (const JsonValue* failure = member(&item, "failure"); failure != nullptr && !failure->is_null()) {
    const JsonValue* type = member(failure, "type");
    const std::string type_text = type != nullptr && type->is_text() ? type->as_text() : std::string();
    if (type_text == "usageLimitExceeded") {
      if (auto resets = signed_whole(member(failure, "resetsAt")))
        return std::unexpected("the Codex usage limit is reached; it resets at unix time " + std::to_string(*resets));
      return std::unexpected(std::string("the Codex usage limit is reached"));
    }
    return std::unexpected("Codex's image generation failed (" + is_short_identifier(type_text) + ")");
  }
  const JsonValue* status = member(&item, "status");
  const std::string status_text = status != nullptr && status->is_text() ? status->as_text() : std::string();
  if (status_text != "completed") return std::unexpected("Codex's image generation ended " + is_short_identifier(status_text));
  const JsonValue* result = member(&item, "result");
  std::optional<std::string> bytes;
  // Strict decoding, with empty output refused as well, keeps a damaged or blank result from
  // passing as a picture.
  if (result != nullptr && result->is_text()) bytes = decode_base64_strict(result->as_text());
  if (!bytes || bytes->empty()) return std::unexpected(std::string("Codex's image is not valid base64"));
  return std::move(*bytes);
}

// Either pointer may be null. The failure is read first because it alone can bring a reset time; a
// limit found in the error comes back without one.
std::optional<CodexUsageLimit> codex_usage_limit_error(const JsonValue* failure, const JsonValue* error) {
  if (const JsonValue* type = member(failure, "type"); type != nullptr && type->is_text() && type->as_text() == "usageLimitExceeded")
    return CodexUsageLimit{signed_whole(member(failure, "resetsAt"))};
  const JsonValue* info = member(error, "codexErrorInfo");
  if (info != nullptr && info->is_text() && info->as_text() == "usageLimitExceeded") return CodexUsageLimit{};
  // Here the limit is the name of a member, and its value is not read, so even
  // {"usageLimitExceeded":null} counts.
  if (info != nullptr && info->is_object() && info->find("usageLimitExceeded") != nullptr) return CodexUsageLimit{};
  return std::nullopt;
}

// A name that breaks the rule is refused whole, not trimmed: 60 bytes pass, 61 do not.
std::optional<std::string> codex_model_name(std::string_view text) {
  if (text.empty() || text.size() > 60) return std::nullopt;
  for (char c : text)
    if (!ascii_alnum(c) && c != '.' && c != '_' && c != '-') return std::nullopt;
  return std::string(text);
}

// Gives back text, not a yes or no: the input if it fits, else "unknown". "rate_limited" stays as
// it is, while "bad-type" becomes "unknown" because a hyphen is not accepted. This bounds what
// Codex can put into our messages.
std::string is_short_identifier(std::string_view text) {
  bool ok = !text.empty() && text.size() <= 40;
  for (char c : text) ok = ok && (ascii_alnum(c) || c == '_');
  return ok ? std::string(text) : std::string("unknown");
}

JsonValue codex_interrupt_turn(std::string_view thread_id, std::string_view turn_id) {
  JsonObject params;
  params.insert({"threadId", thread_id});
  params.insert({"turnId", turn_id});
  JsonObject request;
  request.insert({"jsonrpc", "2.0"});
  // A text id, such as "interrupt-t1" for turn "t1", cannot collide with the integer ids of our
  // other requests. classify_codex_message turns a reply to it into CodexIgnored, so nothing waits
  // for that reply.
  request.insert({"id", "interrupt-" + std::string(turn_id)});
  request.insert({"method", "turn/interrupt"});
  request.insert({"params", std::move(params)});
  return request;
}

}  // namespace zu::providers
