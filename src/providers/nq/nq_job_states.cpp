/*
 * Reads the JSON of NQ's job exchanges into plain values, without I/O. nq_submission_job_id yields
 * the id that nq_job_handle wraps, and nq_job_id_of_handle takes it back out for a later collect.
 * For a poll answer, nq_job_status decides how the job stands; once it is ready, nq_job_result_url
 * and nq_job_charge read the address and the charge from that same answer.
 */
#include "providers/nq/nq_job_states.hpp"

#include "providers/nq/nq_billing.hpp"
#include "providers/nq/nq_contract.hpp"
#include "providers/nq/nq_patterns.hpp"
#include "providers/transport/parsed_url.hpp"
#include "providers/wire/json_response.hpp"

namespace zu::providers {

using core::JsonObject;
using core::JsonValue;

JsonValue nq_job_handle(std::string_view job_id) {
  JsonObject handle;
  handle.insert({"job_id", std::string(job_id)});
  return handle;
}

// A second member spoils the handle even when its job_id is good. The id is matched against the
// pattern again because the poll path is built from it.
std::optional<std::string> nq_job_id_of_handle(const JsonValue& handle) {
  if (!handle.is_object() || handle.as_object().size() != 1) return std::nullopt;
  const JsonValue* id = handle.find("job_id");
  if (id == nullptr || !id->is_text() || !nq_job_id_text(id->as_text())) return std::nullopt;
  return id->as_text();
}

std::expected<std::string, std::string> nq_submission_job_id(std::string_view body, const NqJobKind& kind) {
  auto answer = parse_json_object_response(body, kind.submission_label);
  if (!answer) return std::unexpected(std::move(answer).error());
  // The caller has already seen a 2xx here, so a missing or malformed id cannot count as a
  // refusal; nq_submit_job reports it as uncertain.
  if (auto id = answer->find("id"); id != answer->end() && id->second.is_text() && nq_job_id_text(id->second.as_text()))
    return id->second.as_text();
  return std::unexpected("NQ took the " + std::string(kind.noun) + " job but returned no job to collect it by");
}

std::expected<std::optional<std::string>, std::string> nq_endpoint_override(const runtime::CallInput& call,
                                                                           const JsonObject& contract,
                                                                           std::string_view member) {
  auto value = contract.find(member);
  if (value == contract.end()) return std::optional<std::string>();
  // A member that is present but null is not text, so it is refused rather than read as absent.
  if (!value->second.is_text() || !nq_job_id_text(value->second.as_text()))
    return std::unexpected(nq_route_mismatch_error(call, std::string(member) + " is one of NQ's endpoint ids"));
  return std::optional<std::string>(value->second.as_text());
}

NqJobState nq_job_status(const JsonObject& answer, std::string_view job_label) {
  const std::string label(job_label);
  auto status_member = answer.find("status");
  static constexpr std::string_view kStatuses[] = {"accepted", "running", "unknown", "succeeded", "failed"};
  std::string_view status;
  if (status_member != answer.end() && status_member->second.is_text())
    for (std::string_view s : kStatuses)
      if (status_member->second.as_text() == s) status = s;
  if (status.empty()) return NqJobUnfinished{label + " has a status ZU does not know"};
  auto result_member = answer.find("result_status");
  const std::string_view result_status = result_member != answer.end() && result_member->second.is_text()
                                             ? std::string_view(result_member->second.as_text())
                                             : std::string_view();
  // result_status decides before status does: a job with status failed and result_status pending
  // still waits, and one with available is ready whichever known status it has.
  if (result_status == "pending") return NqJobWaiting{};
  if (result_status == "available") return NqJobReady{};
  if (result_status == "expired" || result_status == "unavailable") {
    // An expired or unavailable result ends the job only once status is final: running with
    // unavailable waits, while failed with unavailable gives "failed without a result
    // (unavailable)" after the label.
    if (status != "failed" && status != "succeeded") return NqJobWaiting{};
    std::string message = label + " " + std::string(status) + " without a result (" + std::string(result_status) + ")";
    // The code is added only when it fits nq_error_code_text, so other text in that member stays
    // out of the message.
    if (auto error = answer.find("error"); error != answer.end())
      if (const JsonValue* code = error->second.find("code"); code != nullptr && code->is_text() && nq_error_code_text(code->as_text()))
        message += ": code=" + code->as_text();
    return NqJobFailed{std::move(message)};
  }
  return NqJobUnfinished{label + " has a result status ZU does not know"};
}

std::expected<std::string, std::string> nq_job_result_url(const JsonObject& answer, const NqJobKind& kind) {
  const std::string noun(kind.noun);
  auto no_result = [&] { return std::unexpected(std::string(kind.job_label) + " result carries no " + noun); };
  auto result = answer.find("result");
  if (result == answer.end() || !result->second.is_object()) return no_result();
  const JsonValue* located = kind.locate(result->second);
  if (located == nullptr) return no_result();
  const JsonValue* url = located->find("url");
  if (url == nullptr || !url->is_text()) return no_result();
  auto parsed = ParsedUrl::parse(url->as_text());
  if (!parsed || parsed->scheme() != "https" || !parsed->host() || parsed->has_user() || parsed->has_password() ||
      parsed->has_fragment())
    return std::unexpected("NQ output " + noun + " url must be https");
  // The text is returned as NQ gave it, not as ParsedUrl would write it; nq_collect_job keeps both
  // forms out of its messages.
  return url->as_text();
}

std::optional<core::Usd> nq_job_charge(const JsonObject& answer) {
  auto billing = answer.find("billing");
  if (billing == answer.end() || !billing->second.is_object()) return std::nullopt;
  const JsonValue* status = billing->second.find("status");
  const JsonValue* mills = billing->second.find("charged_mills");
  // A charge not yet settled, or an amount given as a number instead of text, reads as no charge,
  // and nq_collect_job then polls on for a while.
  if (status == nullptr || !status->is_text() || status->as_text() != "settled" || mills == nullptr || !mills->is_text())
    return std::nullopt;
  return nq_charged_mills(mills->as_text());
}

}  // namespace zu::providers
