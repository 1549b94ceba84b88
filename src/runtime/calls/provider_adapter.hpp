#pragma once
// The two kinds of adapter a paid call reaches its provider through. A call adapter answers in one
// exchange; a job adapter submits a long job and collects its result later, possibly in a later
// run. Each operation is an Asio awaitable: starting it sends nothing, the work happens when it is
// awaited, and destroying it unawaited abandons the exchange.
//
// How the call layer reads the results:
// - call: an answer; or NotSent (nothing reached the provider, retry), InvalidRequest (refused before
//   sending, never retried) or Failed (reached the provider; `retryable` and the reported `cost`).
//   Uncertain is a submission's alone.
// - submit: the job handle the job record keeps (any JSON value); or the errors above, and Uncertain
//   when the provider may have taken the job and nobody can say.
// - collect: the answer; or Failed with `retryable` false when the job ended without a result (its
//   `cost` what the provider reported); any other error leaves the job open, to be collected by a
//   later call.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/json/json.hpp"
#include "core/redact/redactor.hpp"
#include "runtime/calls/call_input.hpp"
#include "runtime/calls/provider_answer.hpp"
#include "runtime/calls/provider_error.hpp"

namespace zu::runtime {

using ExchangeResult = std::expected<ProviderAnswer, ProviderError>;
using SubmitResult = std::expected<core::JsonValue, ProviderError>;
using CollectResult = std::expected<ProviderAnswer, ProviderError>;

// Whether an answer meets what its call asked for; the error text is what the caller reports. The
// answer is never changed.
using AnswerCheck = std::expected<void, std::string>;

class CallAdapter {
 public:
  virtual ~CallAdapter() = default;
  // The call must outlive the awaitable.
  virtual boost::asio::awaitable<ExchangeResult> call(const CallInput& call) = 0;
  virtual AnswerCheck check_answer(const CallInput& call, const ProviderAnswer& answer) const;
  // Why every call on the call's route would be refused before it is sent, read from its capability and
  // route alone; nothing when the adapter serves the route. Asked while planning, before any call.
  virtual std::optional<std::string> route_refusal(const CallInput& call) const;
  // True when the provider's calls are covered by the user's plan rather than charged in dollars.
  virtual bool billed_by_plan() const;
  // True when the provider knows a send again of one attempt by the key it first went out under
  // (`CallInput::first_send`), so that it is charged once.
  virtual bool recognises_resends() const;
  // For such a provider: how often it said it admitted nothing under this attempt's key, which the
  // key of the next send of the attempt carries.
  virtual std::uint32_t renewals(const CallInput& call) const;
  // The secret values to scrub from texts that leave this adapter.
  virtual std::vector<core::SharedText> known_secrets() const;
};

class JobAdapter {
 public:
  virtual ~JobAdapter() = default;
  virtual boost::asio::awaitable<SubmitResult> submit(const CallInput& call) = 0;
  virtual boost::asio::awaitable<CollectResult> collect(const CallInput& call, const core::JsonValue& handle) = 0;
  virtual AnswerCheck check_answer(const CallInput& call, const ProviderAnswer& answer) const;
  virtual std::optional<std::string> route_refusal(const CallInput& call) const;
  virtual bool billed_by_plan() const;
  virtual std::vector<core::SharedText> known_secrets() const;
};

// One registered adapter; one instance may stand behind several entries.
struct RegistryEntry {
  std::variant<std::shared_ptr<CallAdapter>, std::shared_ptr<JobAdapter>> adapter;

  // Null when the entry is of the other kind.
  CallAdapter* call_adapter() const {
    auto* p = std::get_if<std::shared_ptr<CallAdapter>>(&adapter);
    return p ? p->get() : nullptr;
  }
  JobAdapter* job_adapter() const {
    auto* p = std::get_if<std::shared_ptr<JobAdapter>>(&adapter);
    return p ? p->get() : nullptr;
  }
};

// The operations both kinds share, asked of whichever the entry holds.
AnswerCheck entry_check_answer(const RegistryEntry& entry, const CallInput& call, const ProviderAnswer& answer);
std::optional<std::string> entry_route_refusal(const RegistryEntry& entry, const CallInput& call);
bool entry_billed_by_plan(const RegistryEntry& entry);
std::vector<core::SharedText> entry_known_secrets(const RegistryEntry& entry);
// The Redactor of the entry's known secrets: what its provider's texts are redacted with.
core::Redactor entry_redactor(const RegistryEntry& entry);

}  // namespace zu::runtime
