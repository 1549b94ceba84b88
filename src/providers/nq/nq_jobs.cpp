/*
 * Carries a long NQ job from a single submission to a finished answer. nq_submit_job sends once
 * and sorts the outcome by whether NQ may have taken the job, since one that may exist must not be
 * submitted again. nq_collect_job polls through nq_poll_job, downloads the result and, if needed,
 * waits for the charge, all against one deadline on the client's clock. Outcomes that end the job
 * become NqFailed and those that leave it open become NqUnfinished, which to_collect_result turns
 * into provider errors.
 */
#include "providers/nq/nq_jobs.hpp"

#include <algorithm>

#include "providers/nq/nq_errors.hpp"
#include "providers/transport/parsed_url.hpp"
#include "providers/transport/transport.hpp"
#include "providers/wire/error_body.hpp"
#include "providers/wire/json_response.hpp"

namespace zu::providers {

namespace {

using core::JsonObject;
using runtime::ProviderError;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr auto kPollTimeout = seconds(60);
constexpr std::uint64_t kPollAnswerCap = 4ULL * 1024 * 1024;
constexpr auto kChargeWait = seconds(60);

std::string header_value(const HttpHeaders& headers, std::string_view name) {
  auto value = response_header(headers, name);
  return value ? std::string(*value) : std::string();
}

// The request id and the key are added before redaction, so the whole text passes through it. The
// key identifies the submission, as no job id is known at this point.
ProviderError uncertain(const NqClient& client, std::string message, const HttpResponse* response,
                        std::string_view key) {
  if (response != nullptr) message = nq_with_request_id(std::move(message), *response);
  message += " (Idempotency-Key " + std::string(key) + ")";
  return ProviderError{ProviderError::Uncertain{nq_redacted_detail(client, message)}};
}

struct PollAnswer {
  JsonObject answer;
};
struct PollRetry {};
using PollOnce = std::variant<PollAnswer, PollRetry, NqFailed, NqUnfinished>;

boost::asio::awaitable<PollOnce> poll_once(const NqClient& client, const RequestCredential& credential,
                                           const std::string& job_id, const NqJobKind& kind, nanoseconds deadline) {
  const nanoseconds left = deadline - client.clock->now();
  if (left <= nanoseconds::zero()) co_return NqUnfinished{std::string(kind.unfinished_message)};
  HttpRequest request;
  request.method = HttpMethod::Get;
  request.url = join_endpoint(client.provider, "jobs/" + job_id);
  // A single poll gets 60 seconds or what is left, whichever is less: with 20 seconds to the
  // deadline the timeout is 20.
  request.timeout = std::min<nanoseconds>(left, kPollTimeout);
  request.max_response_bytes = kPollAnswerCap;
  request = request_with_credential(std::move(request), credential);
  SendOutcome outcome = co_await send_awaitable(*client.provider.transport, std::move(request));
  const std::string label(kind.job_label);
  if (!outcome) {
    const TransportError& e = outcome.error();
    // A request the transport rejects as invalid without sending it would be rejected again on the
    // next poll, so polling stops. Other transport errors are retried, as repeating this GET
    // submits nothing.
    if (e.kind == TransportErrorKind::Invalid && !e.sent)
      co_return NqUnfinished{nq_redacted_detail(client, label + " was not read: " + e.message)};
    co_return PollRetry{};
  }
  const std::uint16_t status = outcome->status;
  if (status >= 200 && status <= 299) {
    auto answer = parse_json_object_response(outcome->body, kind.job_label);
    if (!answer) co_return PollRetry{};
    auto id = answer->find("id");
    // Without this match another job's state or result address could be taken for this one's; a
    // missing id counts as a mismatch.
    if (id == answer->end() || !id->second.is_text() || id->second.as_text() != job_id)
      co_return NqUnfinished{nq_redacted_detail(client, label + " answered about another job")};
    co_return PollAnswer{std::move(*answer)};
  }
  // Timeouts, rate limits and server errors can pass, so the job is polled again. Of the rest, 410
  // ends the job with no charge reported, and others such as 401, 404 or a redirect leave it open
  // for a later collect.
  if (status == 408 || status == 429 || (status >= 500 && status <= 599)) co_return PollRetry{};
  if (status == 410) co_return NqFailed{nq_failure_message(kind.job_label, *outcome, client), std::nullopt};
  co_return NqUnfinished{nq_failure_message(kind.job_label, *outcome, client)};
}

// The result's bytes, downloaded within the time left and the kind's cap, or the failed or unfinished
// outcome (worded with `redactor`; a failed one carries `charge`).
boost::asio::awaitable<std::variant<std::string, NqFailed, NqUnfinished>> nq_download_result(
    const NqClient& client, const core::Redactor& redactor, const NqJobKind& kind, const std::string& url,
    nanoseconds time_left, std::optional<core::Usd> charge) {
  const std::string label(kind.download_label);
  auto word = [&](const std::string& text) { return core::redacted_detail(redactor, text); };
  // No credential is attached, since the address comes from the poll answer and may lie on another
  // host. The download may use all the time left.
  HttpRequest request;
  request.method = HttpMethod::Get;
  request.url = url;
  request.purpose = RequestPurpose::Download;
  request.timeout = time_left;
  request.max_response_bytes = kind.download_cap;
  SendOutcome outcome = co_await send_awaitable(*client.provider.transport, std::move(request));
  if (!outcome) {
    const TransportError& e = outcome.error();
    // A result over the cap would be too large the next time as well, so the job fails; the other
    // transport errors leave it open and a later collect can download again.
    if (e.kind == TransportErrorKind::TooLarge) co_return NqFailed{word(label + " failed: " + e.message), charge};
    if (e.kind == TransportErrorKind::Invalid && !e.sent) co_return NqUnfinished{word(label + " was not sent: " + e.message)};
    co_return NqUnfinished{word(label + " failed: " + e.message)};
  }
  const std::uint16_t status = outcome->status;
  if (status >= 200 && status <= 299) {
    if (outcome->body.empty()) co_return NqFailed{word(label + " was empty"), charge};
    if (outcome->body.size() > kind.download_cap)
      co_return NqFailed{word(label + " failed: the response is larger than " + std::to_string(kind.download_cap) + " bytes"),
                         charge};
    co_return std::move(outcome->body);
  }
  const std::string text = label + " returned HTTP " + std::to_string(status);
  // A client error such as 404 is taken as final. 401, 403, 408 and 429 are excepted because they
  // may clear up; like 5xx and redirects, they keep the job open.
  if (status >= 400 && status <= 499 && status != 401 && status != 403 && status != 408 && status != 429)
    co_return NqFailed{word(text), charge};
  co_return NqUnfinished{word(text)};
}

}  // namespace

runtime::CollectResult to_collect_result(NqCollectOutcome outcome) {
  if (auto* ready = std::get_if<NqReady>(&outcome)) return std::move(ready->answer);
  if (auto* failed = std::get_if<NqFailed>(&outcome))
    return std::unexpected(ProviderError{ProviderError::Failed{std::move(failed->message), false, false, failed->cost}});
  // Only NqUnfinished can be left here; a new alternative in NqCollectOutcome needs its own branch
  // above, or std::get throws.
  return std::unexpected(ProviderError{ProviderError::NotSent{std::move(std::get<NqUnfinished>(outcome).message), std::nullopt}});
}

boost::asio::awaitable<runtime::SubmitResult> nq_submit_job(NqPreparedJob prepared, const NqClient& client,
                                                            const runtime::CallInput& call, const NqJobKind& kind) {
  if (!prepared)
    co_return std::unexpected(ProviderError{ProviderError::InvalidRequest{nq_redacted_detail(client, prepared.error())}});
  // Taken out now because the request is moved into the send below, and the uncertain messages
  // need the key afterwards.
  const std::string key = header_value(prepared->headers, "idempotency-key");
  const std::string label(kind.submission_label);
  SendOutcome outcome = co_await send_awaitable(*client.provider.transport, std::move(*prepared));
  if (!outcome) {
    const TransportError& e = outcome.error();
    // e.sent separates the cases: when nothing went out no job can exist, and the error is
    // InvalidRequest or NotSent; a request that went out without an answer may have started one
    // and is uncertain.
    if (e.kind == TransportErrorKind::Invalid && !e.sent)
      co_return std::unexpected(ProviderError{ProviderError::InvalidRequest{nq_redacted_detail(client, label + " was not sent: " + e.message)}});
    if (e.sent)
      co_return std::unexpected(
          uncertain(client, label + " ended without an answer; it may have been taken: " + e.message, nullptr, key));
    co_return std::unexpected(ProviderError{ProviderError::NotSent{nq_redacted_detail(client, label + " was not sent: " + e.message), std::nullopt}});
  }
  const HttpResponse& response = *outcome;
  nq_note_not_admitted(client, call, response);
  const std::uint16_t status = response.status;
  if (status >= 200 && status <= 299) {
    auto id = nq_submission_job_id(response.body, kind);
    if (!id) co_return std::unexpected(uncertain(client, std::move(id).error(), &response, key));
    co_return nq_job_handle(*id);
  }
  if (status >= 300 && status <= 399)
    co_return std::unexpected(uncertain(
        client, label + " was redirected (HTTP " + std::to_string(status) + "); check NQ_BASE_URL", &response, key));
  if (status >= 400 && status <= 499) co_return std::unexpected(nq_submission_refusal(client, kind.submission_label, response));
  // Reached by 5xx and any other status outside 200 to 499. Unlike a 4xx, which counts as a
  // refusal, a server error may come after the job was taken.
  co_return std::unexpected(uncertain(client,
                                      "NQ may have taken the " + std::string(kind.noun) + " job; it is not submitted again (" +
                                          nq_failure_message(kind.submission_label, response, client) + ")",
                                      &response, key));
}

// A waiting job and a PollRetry both fall through to the sleep, so a passing fault delays the
// collect but does not end it.
boost::asio::awaitable<NqPollOutcome> nq_poll_job(const NqClient& client, const RequestCredential& credential,
                                                  const std::string& job_id, const NqJobKind& kind, nanoseconds deadline) {
  for (;;) {
    PollOnce polled = co_await poll_once(client, credential, job_id, kind, deadline);
    if (auto* answer = std::get_if<PollAnswer>(&polled)) {
      NqJobState state = nq_job_status(answer->answer, kind.job_label);
      if (std::holds_alternative<NqJobReady>(state)) co_return NqPolledReady{std::move(answer->answer)};
      if (auto* failed = std::get_if<NqJobFailed>(&state))
        co_return NqFailed{nq_redacted_detail(client, failed->message), nq_job_charge(answer->answer)};
      if (auto* unfinished = std::get_if<NqJobUnfinished>(&state))
        co_return NqUnfinished{nq_redacted_detail(client, unfinished->message)};
    } else if (auto* failed = std::get_if<NqFailed>(&polled)) {
      co_return std::move(*failed);
    } else if (auto* unfinished = std::get_if<NqUnfinished>(&polled)) {
      co_return std::move(*unfinished);
    }
    // Gives up at once when the next poll would start after the deadline. With 3 seconds left it
    // ends here; with exactly 5 it sleeps, and poll_once then finds no time left and ends the same
    // way.
    if (client.clock->now() + kNqPollInterval > deadline) co_return NqUnfinished{std::string(kind.unfinished_message)};
    co_await runtime::sleep_on(*client.clock, kNqPollInterval);
  }
}

boost::asio::awaitable<NqCollectOutcome> nq_collect_job(std::expected<void, std::string> route_check,
                                                        const NqClient& client, const NqJobKind& kind,
                                                        std::optional<std::string> job_id) {
  if (!route_check) co_return NqUnfinished{nq_redacted_detail(client, route_check.error())};
  if (!job_id)
    co_return NqUnfinished{"a NQ " + std::string(kind.noun) + " job handle is not one this adapter wrote"};
  if (auto key = require_key(client.provider); !key) co_return NqUnfinished{std::move(key).error()};
  const RequestCredential credential = nq_credential(client);
  const runtime::CallClock& clock = *client.clock;
  // Polling, download and charge wait share this one instant: a job that is ready after 1700
  // seconds leaves 100 for the rest.
  const nanoseconds deadline = clock.now() + kNqCollectDeadline;

  NqPollOutcome polled = co_await nq_poll_job(client, credential, *job_id, kind, deadline);
  if (auto* failed = std::get_if<NqFailed>(&polled)) co_return std::move(*failed);
  if (auto* unfinished = std::get_if<NqUnfinished>(&polled)) co_return std::move(*unfinished);
  const JsonObject& ready = std::get<NqPolledReady>(polled).answer;

  // Read before the download so that a failure from here on still reports what the job cost, if
  // that is known.
  std::optional<core::Usd> charge = nq_job_charge(ready);
  auto url = nq_job_result_url(ready, kind);
  if (!url) co_return NqFailed{nq_redacted_detail(client, url.error()), charge};

  // The address (and the form the URL parser writes) never reaches a message from here on.
  core::Redactor redactor = client.provider.redactor.with_extra_secret(core::share_text(*url));
  if (auto parsed = ParsedUrl::parse(*url))
    if (auto written = parsed->text(); written && *written != *url) redactor = redactor.with_extra_secret(core::share_text(*written));

  const nanoseconds left = deadline - clock.now();
  if (left <= nanoseconds::zero()) co_return NqUnfinished{std::string(kind.unfinished_message)};
  auto downloaded = co_await nq_download_result(client, redactor, kind, *url, left, charge);
  if (auto* failed = std::get_if<NqFailed>(&downloaded)) co_return std::move(*failed);
  if (auto* unfinished = std::get_if<NqUnfinished>(&downloaded)) co_return std::move(*unfinished);
  auto answer = kind.read_output(std::move(std::get<std::string>(downloaded)));
  if (!answer) co_return NqFailed{core::redacted_detail(redactor, answer.error()), charge};

  if (!charge) {
    // The wait ends after 60 seconds or at the deadline, whichever comes first. If the polls
    // themselves took no time, 60 seconds would allow 12 of them, at 5, 10 and so on up to 60;
    // with 8 seconds left there is one.
    const nanoseconds end = std::min<nanoseconds>(deadline, clock.now() + kChargeWait);
    while (!charge && clock.now() + kNqPollInterval <= end) {
      co_await runtime::sleep_on(clock, kNqPollInterval);
      PollOnce again = co_await poll_once(client, credential, *job_id, kind, deadline);
      // Any other outcome, even failed or unfinished, is ignored: the result is already in hand
      // and must not be lost over a missing charge. After the wait the answer goes out with no
      // cost if none was settled.
      if (auto* polled_again = std::get_if<PollAnswer>(&again)) charge = nq_job_charge(polled_again->answer);
    }
  }
  answer->cost = charge;
  co_return NqReady{std::move(*answer)};
}

}  // namespace zu::providers
