/*
 * Builds the POST that the chat adapters send and reduces the reply to the first choice's message,
 * a cost and the headers. A caller makes the request with openrouter_chat_request and hands it to
 * openrouter_chat_exchange, which tests the HTTP status, then the JSON body, then the message, and
 * stops at the first that fails. Once the body has parsed, a failure carries the cost as well.
 */
#include "providers/openrouter/chat_exchange.hpp"

#include "providers/openrouter/status_error.hpp"
#include "providers/transport/transport.hpp"
#include "providers/wire/decimal_amount.hpp"
#include "providers/wire/json_response.hpp"

namespace zu::providers {

using runtime::ProviderError;

HttpRequest openrouter_chat_request(const ProviderClient& client, RequestCredential credential, core::JsonValue body,
                                    std::chrono::seconds timeout) {
  HttpRequest request;
  request.method = HttpMethod::Post;
  request.url = join_endpoint(client, "chat/completions");
  request.timeout = timeout;
  request.max_response_bytes = kChatAnswerCap;
  request = request_with_credential(std::move(request), std::move(credential));
  return request_with_json_body(std::move(request), std::move(body));
}

std::optional<core::Usd> openrouter_cost(const core::JsonValue* usage) {
  return read_openrouter_cost(usage, [](const core::JsonValue& value) -> std::optional<core::Usd> {
    // A value that gives no amount yields no cost rather than a cost of zero.
    auto micros = json_number_amount(value);
    if (!micros) return std::nullopt;
    return core::Usd{*micros};
  });
}

boost::asio::awaitable<std::expected<ChatAnswer, ProviderError>> openrouter_chat_exchange(const ProviderClient& client,
                                                                                          std::string_view label,
                                                                                          HttpRequest request) {
  const TextFilters filters = text_filters(client.redactor);
  SendOutcome outcome = co_await send_awaitable(*client.transport, std::move(request));
  auto response = http_status_error(filters, label, std::move(outcome));
  if (!response) co_return std::unexpected(std::move(response).error());
  auto body = parse_json_object_response(response->body, label);
  // Nothing could be parsed, so there is no usage to take a cost from.
  if (!body) co_return std::unexpected(unreadable_answer(filters, response->headers, body.error(), std::nullopt));
  ChatAnswer answer;
  // The cost is read before the message is looked for, so that a reply without a message still
  // reports what it cost.
  auto usage = body->find("usage");
  answer.cost = openrouter_cost(usage == body->end() ? nullptr : &usage->second);
  // From here on the headers live in the answer, which is why the failure below reads
  // answer.headers and not response->headers.
  answer.headers = std::move(response->headers);
  auto choices = body->find("choices");
  const core::JsonValue* message = nullptr;
  if (choices != body->end() && choices->second.is_list() && !choices->second.as_list().empty())
    message = choices->second.as_list().front().find("message");
  if (message == nullptr || !message->is_object())
    co_return std::unexpected(
        unreadable_answer(filters, answer.headers, std::string(label) + " returned no message", answer.cost));
  // The lookup above only proved that the path exists. This one repeats it through value(), which
  // gives mutable access, so the message object is moved out instead of copied.
  answer.message = std::move(choices.value().as_list().front().as_object().find("message").value().as_object());
  co_return answer;
}

}  // namespace zu::providers
