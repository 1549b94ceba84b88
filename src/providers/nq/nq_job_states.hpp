#pragma once
// What the gateway's job exchanges are read into, without I/O: the kind record that labels one kind
// of job, the job handle, the submission answer, the states of a poll answer, the result address and
// the charge a poll answer reports.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/json/json.hpp"
#include "core/money/money.hpp"
#include "runtime/calls/call_input.hpp"
#include "runtime/calls/provider_adapter.hpp"

namespace zu::providers {

// One kind of gateway job: its words in messages, where its result's address stands, how the
// downloaded bytes become the answer, and the largest download accepted.
struct NqJobKind {
  std::string_view noun;
  std::string_view submission_label;
  std::string_view job_label;
  std::string_view download_label;
  std::string_view unfinished_message;
  // The member of the poll answer's `result` that carries the address, or null.
  const core::JsonValue* (*locate)(const core::JsonValue& result);
  // The bytes are moved in, so a large download is held once.
  std::expected<runtime::ProviderAnswer, std::string> (*read_output)(std::string bytes);
  std::uint64_t download_cap;
};

// {"job_id": <id>}.
core::JsonValue nq_job_handle(std::string_view job_id);
// The id of a handle of exactly that form with an id on the job id pattern; none otherwise.
std::optional<std::string> nq_job_id_of_handle(const core::JsonValue& handle);

// The job id of a 2xx submission answer, or the text that makes the submission uncertain: the JSON
// reader's, or "NQ took the <noun> job but returned no job to collect it by".
std::expected<std::string, std::string> nq_submission_job_id(std::string_view body, const NqJobKind& kind);

// An optional endpoint id of a contract member: absent gives none; a text on the job id pattern gives
// it; anything else "... route this adapter serves: <member> is one of NQ's endpoint ids".
std::expected<std::optional<std::string>, std::string> nq_endpoint_override(const runtime::CallInput& call,
                                                                           const core::JsonObject& contract,
                                                                           std::string_view member);

struct NqJobWaiting {};
struct NqJobReady {};
struct NqJobFailed {
  std::string message;
};
struct NqJobUnfinished {
  std::string message;
};
using NqJobState = std::variant<NqJobWaiting, NqJobReady, NqJobFailed, NqJobUnfinished>;

// The states of a poll answer, by its status and result_status.
NqJobState nq_job_status(const core::JsonObject& answer, std::string_view job_label);

// The result's address as given, once it is an https URL with a host, no user name, no password and
// no fragment; else "<job label> result carries no <noun>" or "NQ output <noun> url must be https".
std::expected<std::string, std::string> nq_job_result_url(const core::JsonObject& answer, const NqJobKind& kind);

// billing.charged_mills of a poll answer whose billing.status is "settled"; none otherwise.
std::optional<core::Usd> nq_job_charge(const core::JsonObject& answer);

}  // namespace zu::providers
