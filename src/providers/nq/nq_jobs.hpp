#pragma once
// The gateway's long-job protocol: a prepared submission sent once and read into a job handle or an
// error; and a collect that polls the job every 5 seconds on the provider clock for at most 1800
// seconds, downloads the result from its https address (no credential, under the kind's cap), reads
// it with the kind's output reader, and waits up to 60 seconds more for a charge not yet settled.
//
// A collect ends ready (the answer, with the charge when known), failed (the job is over: a
// ProviderError::Failed that is not retryable, with the charge when known) or unfinished (the job
// stays open for a later run: a ProviderError::NotSent, nothing having been charged by the collect).

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/json/json.hpp"
#include "core/redact/redactor.hpp"
#include "providers/nq/nq_client.hpp"
#include "providers/nq/nq_job_states.hpp"
#include "runtime/calls/provider_adapter.hpp"

namespace zu::providers {

inline constexpr auto kNqCollectDeadline = std::chrono::seconds(1800);
inline constexpr auto kNqPollInterval = std::chrono::seconds(5);
inline constexpr auto kNqSubmissionTimeout = std::chrono::seconds(120);
inline constexpr std::uint64_t kNqSubmissionAnswerCap = 4ULL * 1024 * 1024;

struct NqReady {
  runtime::ProviderAnswer answer;
};
struct NqFailed {
  std::string message;
  std::optional<core::Usd> cost;
};
struct NqUnfinished {
  std::string message;
};
using NqCollectOutcome = std::variant<NqReady, NqFailed, NqUnfinished>;
runtime::CollectResult to_collect_result(NqCollectOutcome outcome);

// A poll loop's end: the ready poll answer, failed, or unfinished.
struct NqPolledReady {
  core::JsonObject answer;
};
using NqPollOutcome = std::variant<NqPolledReady, NqFailed, NqUnfinished>;

// The prepared submission, or its preparation text (a refusal, nothing sent).
using NqPreparedJob = std::expected<HttpRequest, std::string>;

boost::asio::awaitable<runtime::SubmitResult> nq_submit_job(NqPreparedJob prepared, const NqClient& client,
                                                            const runtime::CallInput& call, const NqJobKind& kind);

// Polls jobs/<id> until the job is ready, failed or unfinished, or the deadline (an instant of the
// client's clock) is too near for another poll.
boost::asio::awaitable<NqPollOutcome> nq_poll_job(const NqClient& client, const RequestCredential& credential,
                                                  const std::string& job_id, const NqJobKind& kind,
                                                  std::chrono::nanoseconds deadline);

// `route_check` is the adapter's own route and contract check; `job_id` none for a handle that is not
// this adapter's. Both are reported before anything is sent.
boost::asio::awaitable<NqCollectOutcome> nq_collect_job(std::expected<void, std::string> route_check,
                                                        const NqClient& client, const NqJobKind& kind,
                                                        std::optional<std::string> job_id);

}  // namespace zu::providers
