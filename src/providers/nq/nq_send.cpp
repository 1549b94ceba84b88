/*
 * Sends a request and turns what comes back into a response or a ProviderError, with a cost read
 * from billing where the error can hold one. nq_send classifies the outcome and passes failures
 * that have a response through nq_settle_failure; the last two functions do the billing step for
 * callers already holding a response.
 */
#include "providers/nq/nq_send.hpp"

#include "providers/nq/nq_billing.hpp"
#include "providers/nq/nq_errors.hpp"
#include "providers/transport/transport.hpp"

namespace zu::providers {

boost::asio::awaitable<NqSendResult> nq_send(const NqClient& client, const runtime::CallInput& call,
                                             std::string_view label, HttpRequest request) {
  SendOutcome outcome = co_await send_awaitable(*client.provider.transport, std::move(request));
  const bool answered = outcome.has_value();
  if (answered && (outcome->status < 200 || outcome->status > 299)) nq_note_not_admitted(client, call, *outcome);
  std::optional<runtime::ProviderError> error = nq_classify_failure(client, label, outcome);
  if (!error) co_return std::move(*outcome);
  // Billing is looked up from a response, so a request that got none keeps its error as
  // classified.
  if (!answered) co_return std::unexpected(std::move(*error));
  runtime::ProviderError settled = co_await nq_settle_failure(client, std::move(*error), *outcome);
  co_return std::unexpected(std::move(settled));
}

boost::asio::awaitable<runtime::ProviderError> nq_settle_failure(const NqClient& client, runtime::ProviderError error,
                                                                 const HttpResponse& response) {
  auto* failed = std::get_if<runtime::ProviderError::Failed>(&error.value);
  // Only a Failed error is given a cost, and one already set is kept without a billing read.
  if (failed != nullptr && !failed->cost) failed->cost = co_await nq_read_billing(client, response);
  co_return error;
}

boost::asio::awaitable<runtime::ProviderError> nq_unreadable_answer(const NqClient& client, const HttpResponse& response,
                                                                    std::string message) {
  // The request id is added before redaction, so the finished message is redacted as a whole. The
  // cost starts empty, which makes nq_settle_failure read it.
  runtime::ProviderError failed{runtime::ProviderError::Failed{
      nq_redacted_detail(client, nq_with_request_id(std::move(message), response)), true, false, std::nullopt}};
  co_return co_await nq_settle_failure(client, std::move(failed), response);
}

boost::asio::awaitable<runtime::ProviderAnswer> nq_settle_answer(const NqClient& client, runtime::ProviderAnswer answer,
                                                                 const HttpResponse& response) {
  answer.cost = co_await nq_read_billing(client, response);
  co_return answer;
}

}  // namespace zu::providers
