/*
 * Rigs a GLB through one gateway job, optionally after a second job that judges the model. submit
 * builds a RigPlan; if that names a check endpoint, run_check posts the same model, polls for a
 * verdict and can end the submission there, so the rig job is posted last. The adapter keeps no
 * verdict between calls: rig_handle packs it beside the rig job id, and collect later takes the id
 * through read_nq_rig_handle and the verdict through rig_facts.
 */
#include "providers/nq/nq_rig.hpp"

#include "providers/nq/nq_contract.hpp"
#include "providers/nq/nq_errors.hpp"
#include "providers/nq/nq_jobs.hpp"
#include "providers/nq/nq_mesh.hpp"
#include "providers/nq/nq_patterns.hpp"
#include "providers/transport/transport.hpp"
#include "providers/wire/call_prologue.hpp"
#include "providers/wire/request_files.hpp"
#include "providers/wire/retry_after.hpp"
#include "providers/wire/route_contract.hpp"
#include "providers/wire/transport_failure.hpp"

namespace zu::providers {

namespace {

using core::JsonObject;
using core::JsonValue;
using runtime::ProviderError;

std::expected<runtime::ProviderAnswer, std::string> no_file(std::string) {
  return std::unexpected(std::string("a rig check has no file"));
}
const JsonValue* nothing(const JsonValue&) { return nullptr; }

// A null pointer, a value that is not text and an empty text all give the fallback, so a rig_type
// of 7 is planned as "biped" and not refused.
std::string text_or(const JsonValue* value, std::string_view fallback) {
  if (value != nullptr && value->is_text() && !value->as_text().empty()) return value->as_text();
  return std::string(fallback);
}

// The check and the rig job both send the model in this form. The bytes are taken by value, so a
// caller can copy them, as run_check does, or move them, as submit does.
FormPart mesh_part(std::string bytes) {
  return FormPart{"mesh", std::move(bytes), std::string("unrigged.glb"), std::string("model/gltf-binary")};
}

std::expected<NqEndpoints, std::string> rig_contract(const runtime::CallInput& call) {
  return check_nq_job_contract(call, "mesh.rig", "nq-rig", {"endpoint", "check_endpoint"});
}

// Ends the submission as an invalid request, for causes that lie in the call, its route or the
// model; the message is redacted first.
ProviderError rig_refused(const NqClient& client, std::string_view message) {
  return ProviderError{ProviderError::InvalidRequest{nq_redacted_detail(client, message)}};
}
// Ends the submission as not sent. That holds for the rig job even when the check was posted,
// because the rig job is posted only after run_check succeeds.
ProviderError not_sent(const NqClient& client, std::string_view message,
                       std::optional<std::chrono::nanoseconds> delay = std::nullopt) {
  return ProviderError{ProviderError::NotSent{nq_redacted_detail(client, message), delay}};
}

// What run_check learned. rig_type is filled only with text that passes nq_rig_type_text, and
// advisory_override is true only when a doubted model goes ahead because the request allowed it.
struct Verdict {
  std::string check_job_id;
  bool riggable = false;
  std::optional<std::string> rig_type;  // as checked
  bool advisory_override = false;
};

// The check's submission: its job id, or the error that ends the rig submission.
boost::asio::awaitable<std::expected<std::string, ProviderError>> submit_check(const NqClient& client,
                                                                              const runtime::CallInput& call,
                                                                              HttpRequest request) {
  constexpr std::string_view kLabel = "NQ rig check submission";
  SendOutcome outcome = co_await send_awaitable(*client.provider.transport, std::move(request));
  // No response arrived at all; the transport error is worded under the check's label, with its
  // text redacted through the callback.
  if (!outcome)
    co_return std::unexpected(provider_error_from_transport(
        outcome.error(), kLabel, [&client](std::string_view text) { return nq_redacted_detail(client, text); },
        kFreeRequestTerms));
  const HttpResponse& response = *outcome;
  nq_note_not_admitted(client, call, response);
  const std::uint16_t status = response.status;
  // A 2xx answer without a usable job id leaves nothing to poll, so it counts as not sent.
  if (status >= 200 && status <= 299) {
    auto id = nq_submission_job_id(response.body, kNqRigCheckKind);
    if (!id) co_return std::unexpected(not_sent(client, id.error()));
    co_return std::move(*id);
  }
  const std::string message = nq_failure_message(kLabel, response, client);
  // These two must be tested before the general 4xx case, which would turn them into refusals.
  // They also carry the delay worked out from the response headers and the current time, if there
  // is one.
  if (status == 408 || status == 429)
    co_return std::unexpected(not_sent(client, message, parse_http_date(response.headers, std::chrono::system_clock::now())));
  // The remaining 4xx answers refuse the request, while whatever falls through is not sent: 422 is
  // a refusal, 503 is not.
  if (status >= 400 && status <= 499) co_return std::unexpected(rig_refused(client, message));
  co_return std::unexpected(not_sent(client, message));
}

// The verdict of the gateway's rig check, or the error that ends the submission.
boost::asio::awaitable<std::expected<Verdict, ProviderError>> run_check(const NqClient& client,
                                                                       const runtime::CallInput& call,
                                                                       const RigPlan& plan, const std::string& key) {
  // The suffix gives the check its own idempotency key: "k1" for the rig job becomes "k1-check"
  // here. With one shared key, the second submission could be taken for a repeat of the first. The
  // model is copied, since submit still needs it for the rig job.
  NqPreparedJob request =
      build_nq_job_request(client, *plan.check_endpoint, key + "-check", JsonValue(JsonObject{}), {mesh_part(plan.model)});
  if (!request) co_return std::unexpected(rig_refused(client, request.error()));
  auto submitted = co_await submit_check(client, call, std::move(*request));
  if (!submitted) co_return std::unexpected(std::move(submitted).error());
  // The coroutine has been suspended since build_nq_job_request looked at the key, so it is tested
  // again before nq_credential is called.
  if (auto key_set = require_key(client.provider); !key_set)
    co_return std::unexpected(rig_refused(client, key_set.error()));
  // The deadline is a point in time on the client's clock, set once the check has been accepted,
  // so the time spent submitting it does not count.
  const std::chrono::nanoseconds deadline = client.clock->now() + kNqRigCheckDeadline;
  const RequestCredential credential = nq_credential(client);
  NqPollOutcome waited = co_await nq_poll_job(client, credential, *submitted, kNqRigCheckKind, deadline);
  // A failed check refuses the rig request, while one still running at the deadline only leaves it
  // unsent.
  if (auto* failed = std::get_if<NqFailed>(&waited))
    co_return std::unexpected(rig_refused(client, failed->message));
  if (auto* unfinished = std::get_if<NqUnfinished>(&waited)) co_return std::unexpected(not_sent(client, unfinished->message));
  // The other two outcomes have returned by now. `ready` refers into `waited`, which must stay
  // alive and unmoved while the verdict is read.
  const JsonObject& ready = std::get<NqPolledReady>(waited).answer;
  auto result = ready.find("result");
  const JsonValue* riggable = result != ready.end() ? result->second.find("riggable") : nullptr;
  // A missing or non-boolean value is not read as false: no verdict is a different error from a
  // negative one, and allow_negative_check does not apply to it.
  if (riggable == nullptr || !riggable->is_bool())
    co_return std::unexpected(not_sent(client, "NQ's rig check answered without a verdict"));
  Verdict verdict{*submitted, riggable->as_bool(), std::nullopt, false};
  // A type that fails the pattern is dropped, so it reaches neither the handle nor a message; the
  // verdict then counts as having no type.
  if (const JsonValue* type = result->second.find("rig_type"); type != nullptr && type->is_text() && nq_rig_type_text(type->as_text()))
    verdict.rig_type = type->as_text();
  // Both must hold. With "biped" planned, riggable=true and "quadruped" is still a doubt, and so
  // is a missing type, because an empty optional never equals a string.
  if (verdict.riggable && verdict.rig_type == plan.rig_type) co_return verdict;
  if (plan.allow_negative_check) {
    // Recorded so that the collected answer can show that the model went ahead despite the doubt.
    verdict.advisory_override = true;
    co_return verdict;
  }
  co_return std::unexpected(
      rig_refused(client, nq_rig_doubt_message(verdict.riggable, verdict.rig_type.value_or("unknown"))));
}

// Builds the handle that collect gets back. read_nq_rig_handle accepts only these three top-level
// names, so a member added here must be added there too, or the job can no longer be collected.
JsonValue rig_handle(const JsonValue& plain, const Verdict& verdict) {
  JsonObject check;
  check.insert({"job_id", verdict.check_job_id});
  check.insert({"riggable", verdict.riggable});
  // An unknown type is written as an empty value, so the member is present in each handle with a
  // check.
  check.insert({"rig_type", verdict.rig_type ? JsonValue(*verdict.rig_type) : JsonValue()});
  JsonObject handle;
  const JsonValue* id = plain.find("job_id");
  handle.insert({"job_id", id != nullptr ? *id : JsonValue()});
  handle.insert({"check", std::move(check)});
  handle.insert({"advisory_override", verdict.advisory_override});
  return handle;
}

// Reads the verdict back defensively, testing each value's type again. A plain handle, from a
// route without a check, gives two empty values and false, the same facts read_nq_rig_output
// starts with.
JsonValue rig_facts(const JsonValue& handle) {
  const JsonValue* check = handle.find("check");
  const JsonValue* riggable = check != nullptr ? check->find("riggable") : nullptr;
  const JsonValue* type = check != nullptr ? check->find("rig_type") : nullptr;
  const JsonValue* override_flag = handle.find("advisory_override");
  JsonObject facts;
  facts.insert({"riggable", riggable != nullptr && riggable->is_bool() ? *riggable : JsonValue()});
  facts.insert({"checked_rig_type",
                type != nullptr && type->is_text() && nq_rig_type_text(type->as_text()) ? *type : JsonValue()});
  facts.insert({"advisory_override", override_flag != nullptr && override_flag->is_bool() && override_flag->as_bool()});
  return facts;
}

std::expected<RigPlan, std::string> prepare_nq_rig(const NqClient& client, const runtime::CallInput& call) {
  auto endpoints = rig_contract(call);
  if (auto checked = check_call(call, refusal_of(endpoints), client.provider); !checked)
    return std::unexpected(std::move(checked).error());
  RigPlan plan;
  // Reading endpoints is valid only after check_call has passed, because a refused route holds no
  // value.
  plan.endpoint = std::move(endpoints->endpoint);
  plan.check_endpoint = std::move(endpoints->check_endpoint);
  plan.rig_type = text_or(call.member("rig_type"), "biped");
  JsonObject input;
  // The planned type is used twice: the rig job is asked for it here, and run_check compares the
  // verdict with it.
  input.insert({"rig_type", plan.rig_type});
  // The call's "skeleton" goes out under the name "spec", with "mixamo" when it is missing, empty
  // or not text.
  input.insert({"spec", text_or(call.member("skeleton"), "mixamo")});
  plan.input = JsonValue(std::move(input));
  // Stands in for a missing model, so request_file_bytes gets a valid pointer either way; being
  // static, it outlives the call.
  static const JsonValue kAbsent;
  const JsonValue* model = call.member("model");
  auto file = request_file_bytes(call, model != nullptr ? model : &kAbsent, "model");
  if (!file) return std::unexpected(std::move(file).error());
  if ((*file)->kind != "model/gltf-binary") return std::unexpected("NQ rigs a GLB, not " + (*file)->kind);
  auto bytes = read_request_file(**file, "model");
  if (!bytes) return std::unexpected(std::move(bytes).error());
  plan.model = std::move(*bytes);
  const JsonValue* allow = call.member("allow_negative_check");
  // Only a boolean true allows a doubted model; the text "true" does not.
  plan.allow_negative_check = allow != nullptr && allow->is_bool() && allow->as_bool();
  return plan;
}

}  // namespace

const NqJobKind kNqRigKind{
    .noun = "rig",
    .submission_label = "NQ rig submission",
    .job_label = "NQ rig job",
    .download_label = "NQ output model download",
    .unfinished_message = "NQ has not finished the rig job yet; it is collected on the next run",
    .locate = &locate_nq_glb,
    .read_output = &read_nq_rig_output,
    .download_cap = 150000000,
};

// Used for the check's submission answer and its polling. The verdict sits in the polled answer
// itself and no file is fetched, so locate finds nothing, read_output always fails and the cap is
// 0.
const NqJobKind kNqRigCheckKind{
    .noun = "rig check",
    .submission_label = "NQ rig check submission",
    .job_label = "NQ rig check job",
    .download_label = "NQ rig check download",
    .unfinished_message = "NQ has not finished the rig check yet",
    .locate = &nothing,
    .read_output = &no_file,
    .download_cap = 0,
};

std::optional<std::string> read_nq_rig_handle(const JsonValue& handle) {
  if (!handle.is_object()) return std::nullopt;
  // One unknown member rejects the whole handle, since this adapter would not have written it.
  for (const auto& [name, value] : handle.as_object())
    if (name != "job_id" && name != "check" && name != "advisory_override") return std::nullopt;
  const JsonValue* id = handle.find("job_id");
  if (id == nullptr) return std::nullopt;
  // Wraps the id as a plain handle again, so that nq_job_id_of_handle judges it just as it does
  // for a mesh job.
  return nq_job_id_of_handle(nq_job_handle(id->is_text() ? id->as_text() : std::string()));
}

// Sees only the bytes, not the handle, so the facts here are placeholders that collect replaces
// with the real ones.
std::expected<runtime::ProviderAnswer, std::string> read_nq_rig_output(std::string bytes) {
  if (!is_glb(bytes)) return std::unexpected(std::string("NQ output model is not a GLB file"));
  JsonObject facts;
  facts.insert({"riggable", JsonValue()});
  facts.insert({"checked_rig_type", JsonValue()});
  facts.insert({"advisory_override", false});
  JsonObject data;
  data.insert({"facts", std::move(facts)});
  runtime::ProviderAnswer answer = runtime::new_provider_answer(JsonValue(std::move(data)), std::nullopt);
  runtime::answer_add_file(answer, "model", "model/gltf-binary", std::move(bytes));
  return answer;
}

std::string nq_rig_doubt_message(bool riggable, std::string_view rig_type) {
  return "NQ's rig check doubts this model (riggable=" + std::string(riggable ? "true" : "false") +
         ", rig_type=" + std::string(rig_type) + ")";
}

boost::asio::awaitable<runtime::SubmitResult> NqRigAdapter::submit(const runtime::CallInput& call) {
  auto plan = prepare_nq_rig(client_, call);
  if (!plan) co_return std::unexpected(rig_refused(client_, plan.error()));
  const std::string key = nq_idempotency_key(client_, call);
  // Stays empty when the route names no check endpoint, and the plain handle is then returned as
  // it is.
  std::optional<Verdict> verdict;
  if (plan->check_endpoint) {
    // run_check takes references; plan and key live in this coroutine's frame and so outlast its
    // suspensions.
    auto checked = co_await run_check(client_, call, *plan, key);
    if (!checked) co_return std::unexpected(std::move(checked).error());
    verdict = std::move(*checked);
  }
  std::vector<FormPart> files;
  // The model may be moved only now, because run_check reads plan->model.
  files.push_back(mesh_part(std::move(plan->model)));
  NqPreparedJob request = build_nq_job_request(client_, plan->endpoint, key, plan->input, std::move(files));
  runtime::SubmitResult submitted = co_await nq_submit_job(std::move(request), client_, call, kNqRigKind);
  // A failed submission is returned unchanged, without the verdict.
  if (submitted && verdict) co_return rig_handle(*submitted, *verdict);
  co_return submitted;
}

boost::asio::awaitable<runtime::CollectResult> NqRigAdapter::collect(const runtime::CallInput& call, const JsonValue& handle) {
  std::expected<void, std::string> route;
  if (auto checked = rig_contract(call); !checked) route = std::unexpected(std::move(checked).error());
  std::optional<std::string> job_id = read_nq_rig_handle(handle);
  NqCollectOutcome outcome = co_await nq_collect_job(std::move(route), client_, kNqRigKind, std::move(job_id));
  // `ready` points into outcome, so the new data is what to_collect_result sees. The whole data
  // object is replaced, while the model file stays in the answer.
  if (auto* ready = std::get_if<NqReady>(&outcome)) {
    JsonObject data;
    data.insert({"facts", rig_facts(handle)});
    ready->answer.data = JsonValue(std::move(data));
  }
  co_return to_collect_result(std::move(outcome));
}

std::optional<std::string> NqRigAdapter::route_refusal(const runtime::CallInput& call) const {
  return refusal_of(rig_contract(call));
}

}  // namespace zu::providers
