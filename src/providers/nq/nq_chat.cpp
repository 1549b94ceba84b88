/*
 * Turns a call into one chat/completions exchange and its answer into a ProviderAnswer, with the
 * NqChatKind choosing the builder, the reader and the limits. A call runs in a fixed order:
 * contract terms, body, authorized request, send, parse, settle. Failures before the send become
 * InvalidRequest errors; an answer that arrives but cannot be read goes through
 * nq_unreadable_answer together with its response. Route refusal and the call itself derive their
 * terms from the same function, so they judge a contract alike.
 */
#include "providers/nq/nq_chat.hpp"

#include <array>

#include "core/text/unicode_space.hpp"
#include "providers/chat/chat_answers.hpp"
#include "providers/chat/chat_request.hpp"
#include "providers/checks/structured_output.hpp"
#include "providers/nq/nq_contract.hpp"
#include "providers/nq/nq_errors.hpp"
#include "providers/nq/nq_send.hpp"
#include "providers/wire/call_prologue.hpp"
#include "providers/wire/json_response.hpp"
#include "providers/wire/json_size.hpp"
#include "providers/wire/route_contract.hpp"

namespace zu::providers {

namespace {

using core::JsonObject;
using core::JsonValue;
using runtime::ProviderError;

constexpr std::uint64_t kChatAnswerCap = 16ULL * 1024 * 1024;

// What differs between the two kinds besides their bodies. The capability and adapter are matched
// against the route's contract, the label opens the messages about bad answers, and
// pictures_allowed decides whether the contract may have a `pictures` member at all.
struct Flavour {
  std::string_view capability;
  std::string_view adapter;
  std::string_view label;
  std::chrono::seconds timeout;
  bool pictures_allowed;
};

constexpr Flavour kAgent{"agent.turn", "nq-tool-loop", "NQ tool loop", std::chrono::seconds(600), false};
constexpr Flavour kStructured{"structured.generate", "nq-structured", "NQ structured generation", std::chrono::seconds(900),
                              true};

// The reference is to a namespace constant, so a coroutine may keep it across its waits.
const Flavour& flavour_of(NqChatKind kind) { return kind == NqChatKind::AgentTurn ? kAgent : kStructured; }

// Exact, case-sensitive match: "high" is found in the list, "High" is not. A value that is not
// text, null included, is no match.
template <std::size_t N>
bool one_of(const JsonValue& value, const std::array<std::string_view, N>& words) {
  if (!value.is_text()) return false;
  for (std::string_view w : words)
    if (value.as_text() == w) return true;
  return false;
}

// Takes the pointer a find returns, so a missing member needs no check at the call site. A
// reported 0 stays a count, distinct from none.
std::optional<std::uint64_t> unsigned_count(const JsonValue* value) {
  if (value == nullptr || !value->is_u64()) return std::nullopt;
  return value->as_u64();
}

// For problems found before anything is sent; the message is redacted because it may quote parts
// of the call or route.
ProviderError refused(const NqClient& client, std::string_view message) {
  return ProviderError{ProviderError::InvalidRequest{nq_redacted_detail(client, message)}};
}

// Builds the JSON body from the call and the terms already checked. A builder's error text is
// passed on unchanged, for the caller to redact.
std::expected<JsonValue, std::string> build_body(const runtime::CallInput& call, NqChatKind kind, const NqChatTerms& terms) {
  JsonObject body;
  body.insert({"model", std::string(core::trim_unicode_space(call.route.model))});
  if (kind == NqChatKind::AgentTurn) {
    auto built = build_agent_turn_request(call, terms.image_detail);
    if (!built) return std::unexpected(std::move(built).error());
    body.insert({"messages", std::move(built->messages)});
    body.insert({"tools", std::move(built->tools)});
    body.insert({"tool_choice", built->tool_choice});
    // An agent turn without a token limit leaves the member out; the structured branch below sends
    // one in every request.
    if (built->max_tokens) body.insert({"max_completion_tokens", *built->max_tokens});
  } else {
    auto built = build_chat_request(call, terms.pictures_unchanged, terms.image_detail);
    if (!built) return std::unexpected(std::move(built).error());
    body.insert({"messages", std::move(built->messages)});
    body.insert({"response_format", std::move(built->response_format)});
    body.insert({"max_completion_tokens", built->max_tokens});
  }
  // Without an effort in the contract the member is absent from the body, not null.
  if (terms.reasoning_effort) body.insert({"reasoning_effort", *terms.reasoning_effort});
  return JsonValue(std::move(body));
}

// prompt_tokens, prompt_tokens_details.cached_tokens and completion_tokens where they are unsigned whole
// numbers; none when none is.
std::optional<runtime::TokenUsage> nq_chat_usage(const JsonObject& answer) {
  auto usage = answer.find("usage");
  if (usage == answer.end() || !usage->second.is_object()) return std::nullopt;
  const JsonValue& u = usage->second;
  runtime::TokenUsage out;
  out.input_tokens = unsigned_count(u.find("prompt_tokens"));
  if (const JsonValue* details = u.find("prompt_tokens_details")) out.cached_input_tokens = unsigned_count(details->find("cached_tokens"));
  out.output_tokens = unsigned_count(u.find("completion_tokens"));
  // With no count at all the answer gets no usage, rather than an empty one. A lone prompt_tokens
  // of 0 still counts as usage.
  if (!out.input_tokens && !out.cached_input_tokens && !out.output_tokens) return std::nullopt;
  return out;
}

}  // namespace

// Checks the contract as a whole first, then the value of each optional member. An absent member
// keeps its default in the terms, while one present as null is refused, since null is not text.
std::expected<NqChatTerms, std::string> nq_chat_terms(const runtime::CallInput& call, std::string_view capability,
                                                      std::string_view adapter, bool pictures_allowed) {
  // `pictures` is a known member only where pictures are allowed. An agent turn's contract that
  // has it is refused here, so the pictures branch further down runs for structured output only.
  auto contract = pictures_allowed
                      ? nq_contract_check(call, {capability}, adapter, JsonValue(1), {"image_detail", "reasoning_effort", "pictures"})
                      : nq_contract_check(call, {capability}, adapter, JsonValue(1), {"image_detail", "reasoning_effort"});
  if (!contract) return std::unexpected(std::move(contract).error());
  NqChatTerms terms;
  static constexpr std::array<std::string_view, 3> kDetails = {"auto", "low", "high"};
  static constexpr std::array<std::string_view, 6> kEfforts = {"none", "minimal", "low", "medium", "high", "xhigh"};
  if (auto detail = contract->find("image_detail"); detail != contract->end()) {
    if (!one_of(detail->second, kDetails))
      return std::unexpected(nq_route_mismatch_error(call, "image_detail is one of auto, low, high"));
    terms.image_detail = detail->second.as_text();
  }
  if (auto effort = contract->find("reasoning_effort"); effort != contract->end()) {
    if (!one_of(effort->second, kEfforts))
      return std::unexpected(
          nq_route_mismatch_error(call, "reasoning_effort is one of none, minimal, low, medium, high, xhigh"));
    terms.reasoning_effort = effort->second.as_text();
  }
  if (auto pictures = contract->find("pictures"); pictures != contract->end()) {
    if (!pictures->second.is_text() || pictures->second.as_text() != "unchanged")
      return std::unexpected(nq_route_mismatch_error(call, "pictures is \"unchanged\" or absent"));
    terms.pictures_unchanged = true;
  }
  return terms;
}

// Needs a body that is already complete: nothing is added to it after the size check. Each problem
// comes back as plain text, which the caller turns into a redacted error.
std::expected<HttpRequest, std::string> nq_chat_request(const NqClient& client, const runtime::CallInput& call,
                                                        JsonValue body, std::chrono::seconds timeout,
                                                        std::uint64_t body_limit) {
  // Measured while the body is still a JSON value, before it is moved into the request; a body
  // exactly at the limit passes.
  if (json_exceeds_size(body, body_limit)) return std::unexpected(std::string("request body exceeds 20 MiB"));
  if (auto key = require_key(client.provider); !key) return std::unexpected(std::move(key).error());
  HttpRequest request;
  request.method = HttpMethod::Post;
  request.url = join_endpoint(client.provider, "chat/completions");
  request.timeout = timeout;
  request.max_response_bytes = kChatAnswerCap;
  request = request_with_json_body(std::move(request), std::move(body));
  // Authorization comes last and anew for each request, so the idempotency key carries the renewal
  // count of this moment.
  return nq_authorize(client, std::move(request), call);
}

std::optional<std::string> NqChatAdapter::route_refusal(const runtime::CallInput& call) const {
  const Flavour& f = flavour_of(kind_);
  return refusal_of(nq_chat_terms(call, f.capability, f.adapter, f.pictures_allowed));
}

// Each early return hands back a finished ProviderError. The terms are dereferenced after
// check_call, which relies on check_call failing whenever it is handed a refusal.
boost::asio::awaitable<runtime::ExchangeResult> NqChatAdapter::call(const runtime::CallInput& call) {
  const Flavour& f = flavour_of(kind_);
  auto terms = nq_chat_terms(call, f.capability, f.adapter, f.pictures_allowed);
  if (auto checked = check_call(call, refusal_of(terms), client_.provider); !checked)
    co_return std::unexpected(refused(client_, checked.error()));
  auto body = build_body(call, kind_, *terms);
  if (!body) co_return std::unexpected(refused(client_, body.error()));
  auto request = nq_chat_request(client_, call, std::move(*body), f.timeout, body_limit_);
  if (!request) co_return std::unexpected(refused(client_, request.error()));

  NqSendResult response = co_await nq_send(client_, call, f.label, std::move(*request));
  if (!response) co_return std::unexpected(std::move(response).error());

  // Collects the reason an answer cannot be used, so that the parse, message and content failures
  // leave through the single exit below, where the response is still at hand.
  std::optional<std::string> failure;
  runtime::ProviderAnswer answer;
  auto parsed = parse_json_object_response(response->body, f.label);
  if (!parsed) {
    failure = std::move(parsed).error();
  } else {
    auto choices = parsed->find("choices");
    // Points into `parsed`, which must stay alive and unchanged while it is used. Only the first
    // choice is looked at; an empty list, or a first choice without a message object, leaves it
    // null.
    JsonValue* message = nullptr;
    if (choices != parsed->end() && choices->second.is_list() && !choices->second.as_list().empty() &&
        choices->second.as_list().front().is_object())
      if (auto m = choices.value().as_list().front().as_object().find("message");
          m != choices.value().as_list().front().as_object().end() && m->second.is_object())
        message = &m.value();
    if (message == nullptr) {
      failure = std::string(f.label) + " returned no message";
    } else {
      auto read = kind_ == NqChatKind::AgentTurn ? parse_tool_calls(message->as_object())
                                                 : parse_structured_content(message->as_object());
      if (!read) {
        failure = std::string(f.label) + " " + read.error();
      } else if (kind_ == NqChatKind::AgentTurn) {
        answer = runtime::new_provider_answer(std::move(*read), std::nullopt);
      } else {
        // The structured value is wrapped as {"json": value}, whereas an agent turn's value
        // becomes the answer as it is.
        JsonObject data;
        data.insert({"json", std::move(*read)});
        answer = runtime::new_provider_answer(JsonValue(std::move(data)), std::nullopt);
      }
    }
    // Usage is set after the answer has been assigned, because that assignment replaces the whole
    // object and would drop usage set earlier. Missing usage is no failure.
    if (!failure)
      if (auto usage = nq_chat_usage(*parsed)) runtime::answer_set_usage(answer, std::move(*usage));
  }
  // Must come before the body is emptied, since the response is handed over here whole.
  if (failure) co_return std::unexpected(co_await nq_unreadable_answer(client_, *response, std::move(*failure)));
  // The text has been parsed and is no longer needed, so up to 16 MiB is not held during the wait
  // for settling. Status and headers stay in the response.
  response->body = std::string();
  runtime::ProviderAnswer settled = co_await nq_settle_answer(client_, std::move(answer), *response);
  co_return settled;
}

runtime::AnswerCheck NqChatAdapter::check_answer(const runtime::CallInput& call, const runtime::ProviderAnswer& answer) const {
  if (kind_ == NqChatKind::AgentTurn) return {};
  return read_structured_json(call, answer, client_.provider.redactor);
}

}  // namespace zu::providers
