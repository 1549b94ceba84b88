/*
 * Serves structured output, agent turns and music through OpenRouter's chat endpoint. Each call
 * checks its route, builds a JSON body, measures it against the size limit, sends it once, and
 * turns the reply into an answer with its cost. Structured and agent calls share a preamble, the
 * policy fields and the chat exchange; music has its own route test and sends through the
 * transport directly, because its reply is a stream carrying audio. Refusals before sending and
 * unreadable replies take different error paths, and the second keeps the cost already incurred.
 */
#include "providers/openrouter/chat_adapters.hpp"

#include "core/text/unicode_space.hpp"
#include "providers/chat/chat_answers.hpp"
#include "providers/chat/chat_request.hpp"
#include "providers/checks/structured_output.hpp"
#include "providers/openrouter/chat_exchange.hpp"
#include "providers/openrouter/contract.hpp"
#include "providers/openrouter/music_reader.hpp"
#include "providers/openrouter/status_error.hpp"
#include "providers/transport/transport.hpp"
#include "providers/wire/call_prologue.hpp"
#include "providers/wire/error_body.hpp"
#include "providers/wire/json_size.hpp"
#include "providers/wire/media_type.hpp"

namespace zu::providers {

namespace {

using core::JsonList;
using core::JsonObject;
using core::JsonValue;
using runtime::ProviderError;

// What a chat adapter serves: its capability, the adapter its route's contract names, whether the
// contract may ask for pictures as they are.
struct ChatRoute {
  std::string_view capability;
  std::string_view adapter;
  bool pictures_allowed;
};
constexpr ChatRoute kStructuredRoute{"structured.generate", "openrouter-structured", true};
constexpr ChatRoute kAgentRoute{"agent.turn", "openrouter-tool-loop", false};

// Success carries the policy and picture terms that the request body needs; the route queries at
// the end use only the refusal.
std::expected<ChatRouteTerms, std::string> chat_route_terms(const runtime::CallInput& call, const ChatRoute& route) {
  return check_openrouter_contract(call, route.capability, route.adapter, route.pictures_allowed);
}


// Music needs no more than a yes or no from its contract, so its body carries no provider or
// reasoning policy.
bool music_route(const runtime::CallInput& call) {
  return call.capability == "music.generate" && contract_accepts_adapter(call.route.contract, "openrouter-music");
}

std::string trimmed_model(const runtime::CallInput& call) { return std::string(core::trim_unicode_space(call.route.model)); }

// The checks every chat adapter makes before its body: the route, the request, the key.
std::expected<ChatRouteTerms, std::string> chat_preamble(const runtime::CallInput& call, const ProviderClient& client,
                                                         const ChatRoute& route) {
  // The terms are worked out first so that their refusal can be given to the common call check.
  // Callers then get either the terms or one error text.
  auto terms = chat_route_terms(call, route);
  if (auto checked = check_call(call, refusal_of(terms), client); !checked)
    return std::unexpected(std::move(checked).error());
  return terms;
}

// The provider rules are written on every use, the reasoning object only when the contract sets an
// effort; without one the member is absent, not null.
void add_policy(JsonObject& body, const RequestPolicy& policy) {
  body.insert({"provider", policy.provider});
  if (policy.effort) {
    JsonObject reasoning;
    reasoning.insert({"effort", *policy.effort});
    body.insert({"reasoning", std::move(reasoning)});
  }
}

}  // namespace

boost::asio::awaitable<runtime::ExchangeResult> OpenRouterStructuredAdapter::call(const runtime::CallInput& call) {
  constexpr std::string_view kLabel = "OpenRouter structured generation";
  // Made before any check, because refusals too pass their text through these filters.
  const TextFilters filters = text_filters(client_.redactor);
  auto terms = chat_preamble(call, client_, kStructuredRoute);
  if (!terms) co_return std::unexpected(refused_error(filters, terms.error()));
  auto built = build_chat_request(call, terms->pictures_unchanged, terms->policy.image_detail);
  if (!built) co_return std::unexpected(refused_error(filters, built.error()));
  // Kept as a separate value because the trimmed name is needed twice, in the body and for the
  // timeout below.
  const std::string model = trimmed_model(call);
  JsonObject body;
  body.insert({"model", model});
  body.insert({"messages", std::move(built->messages)});
  body.insert({"response_format", std::move(built->response_format)});
  add_policy(body, terms->policy);
  // Still valid after the moves above: only the messages and the response format were moved out of
  // `built`.
  body.insert({"max_tokens", built->max_tokens});
  JsonValue value(std::move(body));
  // Measured on the finished body and before it moves into the request, so an oversized call ends
  // without anything being sent.
  if (json_exceeds_size(value, body_limit_)) co_return std::unexpected(refused_error(filters, "request body exceeds 200 MiB"));
  // The named model gets 15 minutes and others 30. The comparison is exact and uses the trimmed
  // name, so stray spaces in the route do not change the timeout.
  const auto timeout = std::chrono::seconds(model == "openai/gpt-6-astra" ? 900 : 1800);

  HttpRequest request = openrouter_chat_request(client_, bearer_credential(client_), std::move(value), timeout);
  auto answer = co_await openrouter_chat_exchange(client_, kLabel, std::move(request));
  // The exchange returns a complete provider error, which is passed on untouched; only errors
  // found here need wrapping.
  if (!answer) co_return std::unexpected(std::move(answer).error());
  auto content = parse_structured_content(answer->message);
  // The provider has already served this call, so the error carries the answer's headers and cost
  // along with the reason.
  if (!content)
    co_return std::unexpected(
        unreadable_answer(filters, answer->headers, std::string(kLabel) + " " + content.error(), answer->cost));
  JsonObject data;
  // The parsed value sits under "json", which leaves the answer's data an object even when the
  // content is a list or a bare value.
  data.insert({"json", std::move(*content)});
  co_return runtime::new_provider_answer(JsonValue(std::move(data)), answer->cost);
}

runtime::AnswerCheck OpenRouterStructuredAdapter::check_answer(const runtime::CallInput& call,
                                                               const runtime::ProviderAnswer& answer) const {
  // The content is judged against the call here, apart from the exchange; the call itself only
  // parses it.
  return read_structured_json(call, answer, client_.redactor);
}

// Follows the structured call's steps with other parts: tools and a tool choice in place of a
// response format, and a fixed timeout of 10 minutes.
boost::asio::awaitable<runtime::ExchangeResult> OpenRouterAgentAdapter::call(const runtime::CallInput& call) {
  constexpr std::string_view kLabel = "OpenRouter tool loop";
  const TextFilters filters = text_filters(client_.redactor);
  auto terms = chat_preamble(call, client_, kAgentRoute);
  if (!terms) co_return std::unexpected(refused_error(filters, terms.error()));
  auto built = build_agent_turn_request(call, terms->policy.image_detail);
  if (!built) co_return std::unexpected(refused_error(filters, built.error()));
  JsonObject body;
  body.insert({"model", trimmed_model(call)});
  body.insert({"messages", std::move(built->messages)});
  body.insert({"tools", std::move(built->tools)});
  body.insert({"tool_choice", built->tool_choice});
  add_policy(body, terms->policy);
  // Optional here, unlike in structured calls: when the builder gives no limit, the member is left
  // out.
  if (built->max_tokens) body.insert({"max_tokens", *built->max_tokens});
  JsonValue value(std::move(body));
  if (json_exceeds_size(value, body_limit_)) co_return std::unexpected(refused_error(filters, "request body exceeds 200 MiB"));

  HttpRequest request =
      openrouter_chat_request(client_, bearer_credential(client_), std::move(value), std::chrono::seconds(600));
  auto answer = co_await openrouter_chat_exchange(client_, kLabel, std::move(request));
  if (!answer) co_return std::unexpected(std::move(answer).error());
  auto turn = parse_tool_calls(answer->message);
  if (!turn)
    co_return std::unexpected(
        unreadable_answer(filters, answer->headers, std::string(kLabel) + " " + turn.error(), answer->cost));
  // The parsed turn is itself the answer's data, with no member wrapped around it.
  co_return runtime::new_provider_answer(std::move(*turn), answer->cost);
}

boost::asio::awaitable<runtime::ExchangeResult> OpenRouterMusicAdapter::call(const runtime::CallInput& call) {
  constexpr std::string_view kLabel = "OpenRouter music generation";
  const TextFilters filters = text_filters(client_.redactor);
  // Captures the filters by reference. They live in the coroutine's frame, so the reference holds
  // until the call ends.
  auto refuse = [&](std::string_view message) { return std::unexpected(refused_error(filters, message)); };
  // The mismatch text is made only for a route that does not fit; an empty refusal lets the common
  // check go on with the call.
  const std::optional<std::string> refusal =
      music_route(call) ? std::nullopt : std::optional<std::string>(route_mismatch_error(call, call.capability));
  if (auto checked = check_call(call, refusal, client_); !checked) co_return refuse(checked.error());
  const JsonValue* prompt = call.member("prompt");
  // A prompt of nothing but spaces is refused, yet an accepted one is sent untrimmed.
  if (prompt == nullptr || !prompt->is_text() || core::trim_unicode_space(prompt->as_text()).empty())
    co_return refuse("a music call needs its prompt as text");

  JsonObject message;
  message.insert({"role", "user"});
  message.insert({"content", prompt->as_text()});
  JsonObject audio;
  audio.insert({"format", "mp3"});
  JsonObject body;
  body.insert({"model", trimmed_model(call)});
  body.insert({"messages", JsonList{JsonValue(std::move(message))}});
  body.insert({"modalities", JsonList{"text", "audio"}});
  body.insert({"audio", std::move(audio)});
  // The audio is asked for as a stream, but the body is read only after the send has finished, so
  // the reply has to fit whole within the music answer cap.
  body.insert({"stream", true});
  JsonValue value(std::move(body));
  if (json_exceeds_size(value, body_limit_)) co_return refuse("request body exceeds 200 MiB");

  HttpRequest request;
  request.method = HttpMethod::Post;
  request.url = join_endpoint(client_, "chat/completions");
  request.timeout = std::chrono::seconds(900);
  request.max_response_bytes = kMusicAnswerCap;
  request = request_with_credential(std::move(request), bearer_credential(client_));
  request = request_with_json_body(std::move(request), std::move(value));

  SendOutcome outcome = co_await send_awaitable(*client_.transport, std::move(request));
  // Transport failures and bad statuses leave here as errors, so the music reader sees only a
  // response that passed the status check.
  auto response = http_status_error(filters, kLabel, std::move(outcome));
  if (!response) co_return std::unexpected(std::move(response).error());
  auto read = read_music_answer(response->headers, response->body, filters);
  // The reader may fail after learning the price, so its error brings a cost of its own for the
  // unreadable answer.
  if (!read)
    co_return std::unexpected(unreadable_answer(filters, response->headers, read.error().message, read.error().cost));
  // The music is the whole result: the data stays empty and the bytes go in as the file "audio",
  // the name the check below looks up.
  runtime::ProviderAnswer answer = runtime::new_provider_answer(JsonValue(), read->cost);
  runtime::answer_add_file(answer, "audio", "audio/mpeg", std::move(read->bytes));
  co_return answer;
}

runtime::AnswerCheck OpenRouterMusicAdapter::check_answer(const runtime::CallInput&, const runtime::ProviderAnswer& answer) const {
  const runtime::ProviderOutput* audio = answer.output("audio");
  if (audio == nullptr) return std::unexpected(std::string("the answer has no audio"));
  auto bytes = audio->view();
  if (!bytes) return std::unexpected(std::move(bytes).error());
  // Compares the bytes with the type the file declares, which for a fresh answer is audio/mpeg.
  // The declared type is quoted in the message, so the text goes through the redaction filters.
  if (!media_type_matches_bytes(audio->media_type, bytes->bytes()))
    return std::unexpected(text_filters(client_.redactor).finish("audio bytes do not match declared media type " +
                                                                 shown_text(audio->media_type)));
  return {};
}

std::optional<std::string> OpenRouterStructuredAdapter::route_refusal(const runtime::CallInput& call) const {
  // Asks the route question alone, without the key and request checks of the preamble, and drops
  // the terms.
  return refusal_of(chat_route_terms(call, kStructuredRoute));
}

std::optional<std::string> OpenRouterAgentAdapter::route_refusal(const runtime::CallInput& call) const {
  return refusal_of(chat_route_terms(call, kAgentRoute));
}

std::optional<std::string> OpenRouterMusicAdapter::route_refusal(const runtime::CallInput& call) const {
  // Uses the same test and the same mismatch text as the call, so a route passed here is not
  // refused there for its contract.
  if (music_route(call)) return std::nullopt;
  return route_mismatch_error(call, call.capability);
}

}  // namespace zu::providers
