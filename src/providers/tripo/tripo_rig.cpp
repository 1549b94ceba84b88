/*
 * Rigs a GLB through two Tripo tasks: a riggability check, which submit waits for, and the rigging
 * itself, which collect waits for. The model is uploaded once and its token feeds both tasks. The
 * check's verdict decides whether the second task is created, though a caller can accept a
 * negative one with allow_negative_check. The verdict travels in the handle, so collect can report
 * it among the answer's facts without asking Tripo again.
 */
#include "providers/tripo/tripo_rig.hpp"

#include "providers/transport/transport.hpp"
#include "providers/wire/call_prologue.hpp"
#include "providers/wire/request_files.hpp"
#include "providers/wire/route_contract.hpp"
#include "providers/wire/transport_failure.hpp"

namespace zu::providers {

namespace {

constexpr std::string_view kRigCapability = "mesh.rig";
constexpr std::string_view kRigAdapter = "tripo-rig";

using core::JsonValue;
using runtime::ProviderError;
using Refusal = std::unexpected<std::string>;

// This wait happens inside submit, so a time limit around submit has to leave room for it as well
// as for the upload and the requests before and after.
constexpr auto kCheckDeadline = std::chrono::seconds(600);
constexpr auto kRigDeadline = std::chrono::seconds(600);

// The riggability check task's id, or the error that ends submit.
boost::asio::awaitable<std::expected<std::string, ProviderError>> post_rig_check(const TripoClient& tripo,
                                                                                 const TextFilters& filters,
                                                                                 const std::string& token) {
  auto credential = tripo_credential(tripo);
  if (!credential) co_return std::unexpected(runtime::refused_error(filters.finish(credential.error())));
  HttpRequest request =
      tripo_api_request(tripo, "animations/rig-check", std::move(*credential), std::chrono::seconds(180));
  request.method = HttpMethod::Post;
  core::JsonObject body;
  body.insert_or_assign("input", token);
  request = request_with_json_body(std::move(request), JsonValue(std::move(body)));
  auto send = poll_transport_send(*tripo.client.transport, std::move(request));
  // The result has two layers: an empty optional means the send was dropped, and a filled one
  // holds either the response or a transport error. Both are tested before the double dereference
  // below.
  std::optional<SendOutcome> sent = co_await std::move(send);
  if (!sent) co_return std::unexpected(runtime::dropped_error());
  if (!*sent)
    co_return std::unexpected(
        provider_error_from_transport(sent->error(), "the Tripo riggability check", filters, kFreeRequestTerms));
  const HttpResponse& response = **sent;
  // Tested before the envelope is read, so that these statuses come out as a refusal of the
  // request and not as the HTTP error that an unreadable envelope gives.
  if (tripo_refuses_posted_input(response.status))
    co_return std::unexpected(runtime::refused_error(
        filters.finish("Tripo refused the riggability check with HTTP " + std::to_string(response.status))));
  auto data = read_tripo_envelope(response);
  if (!data) co_return std::unexpected(tripo_http_error(filters, data.error(), response));
  const JsonValue* id = data->find("task_id");
  // Submit polls with this id and stores it in the handle, so it must pass the client's own id
  // test and not merely be a text.
  if (id == nullptr || !id->is_text() || !tripo_task_id_text(id->as_text()))
    co_return std::unexpected(
        runtime::not_sent_error(filters.finish("Tripo's answer to the riggability check has no task id")));
  co_return id->as_text();
}

// The model's bytes: "Tripo rigs a GLB, not <media type>", or "a rig call needs its model".
std::expected<std::string, std::string> rig_model_bytes(const runtime::CallInput& call) {
  auto file = request_file_bytes(call, call.member("model"), "model");
  // The file helper's reason is dropped here: a missing model and an unreadable one end in the
  // same text.
  if (!file) return Refusal("a rig call needs its model");
  if ((*file)->kind != "model/gltf-binary") return Refusal("Tripo rigs a GLB, not " + (*file)->kind);
  auto bytes = read_request_file(**file, "model");
  if (!bytes) return Refusal("a rig call needs its model");
  return std::move(*bytes);
}

// The member when it is a non-empty text, else the default.
std::string text_option(const JsonValue& request, std::string_view name, std::string_view fallback) {
  const JsonValue* v = request.find(name);
  if (v != nullptr && v->is_text() && !v->as_text().empty()) return v->as_text();
  return std::string(fallback);
}

}  // namespace

std::optional<std::string> TripoRigAdapter::route_refusal(const runtime::CallInput& call) const {
  return refusal_of(check_tripo_route(call, kRigCapability, kRigAdapter));
}

// The coroutine keeps `call` as a reference and reads the adapter's own members after it resumes,
// so both must outlive the awaited result.
boost::asio::awaitable<runtime::SubmitResult> TripoRigAdapter::submit(const runtime::CallInput& call) {
  const TripoClient& tripo = tripo_;
  const TextFilters filters = text_filters(tripo.client.redactor);
  auto refuse = [&](const std::string& text) {
    return std::unexpected(runtime::refused_error(filters.finish(text)));
  };
  if (auto ok = check_call(call, route_refusal(call), tripo.client); !ok) co_return refuse(ok.error());
  auto model = rig_model_bytes(call);
  if (!model) co_return refuse(model.error());
  // Both options go to Tripo as the caller wrote them; their values aren't compared with a list
  // here.
  const std::string rig_type = text_option(call.request, "rig_type", "biped");
  const std::string skeleton = text_option(call.request, "skeleton", "mixamo");
  // Just a literal true counts. Absent, null and false leave a negative verdict binding.
  const JsonValue* allow = call.member("allow_negative_check");
  const bool allow_doubt = allow != nullptr && allow->is_bool() && allow->as_bool();

  auto upload = tripo_upload_file(tripo, "unrigged.glb", "model/gltf-binary", std::move(*model));
  auto token = co_await std::move(upload);
  if (!token) co_return std::unexpected(std::move(token).error());
  auto post = post_rig_check(tripo, filters, *token);
  auto check_task = co_await std::move(post);
  if (!check_task) co_return std::unexpected(std::move(check_task).error());

  auto poll = tripo_poll_task(tripo, *check_task, kCheckDeadline);
  PollResult polled = co_await std::move(poll);
  // The other outcomes have to be ruled out before std::get below, which throws when the variant
  // holds anything but PollSucceeded. A new alternative would need its own branch here.
  if (std::holds_alternative<PollDropped>(polled)) co_return std::unexpected(runtime::dropped_error());
  if (auto* error = std::get_if<PollError>(&polled))
    co_return std::unexpected(runtime::not_sent_error(filters.finish(error->message)));
  if (auto* over = std::get_if<PollEnded>(&polled))
    co_return refuse("Tripo's riggability check ended as " + over->status);
  // output and riggable refer into polled, which must stay alive until the handle is built. A
  // missing verdict is an error even with allow_negative_check, which covers a negative verdict
  // but not an absent one.
  const JsonValue& output = std::get<PollSucceeded>(polled).output;
  const JsonValue* riggable = output.find("riggable");
  if (riggable == nullptr || !riggable->is_bool())
    co_return std::unexpected(
        runtime::not_sent_error(filters.finish("Tripo's riggability check answered without a verdict")));
  const JsonValue checked_type = tripo_shown_value(output.find("rig_type"));
  // Agreement needs both a riggable model and the type that was asked for. If the check says
  // riggable but names "quadruped" while the request left the default "biped", agrees is false:
  // submit refuses, or goes on when the caller allowed it.
  const bool agrees = riggable->as_bool() && checked_type.is_text() && checked_type.as_text() == rig_type;
  if (!agrees && !allow_doubt)
    co_return refuse(std::string("Tripo's check doubts this model (riggable=") +
                     (riggable->as_bool() ? "true" : "false") +
                     ", rig_type=" + tripo_shown_value_text(output.find("rig_type")) + ")");

  core::JsonObject body;
  body.insert_or_assign("input", *token);
  body.insert_or_assign("model", call.route.model);
  body.insert_or_assign("rig_type", rig_type);
  body.insert_or_assign("spec", skeleton);
  body.insert_or_assign("out_format", "glb");
  auto create = tripo_create_task(tripo, "/animations/rig", JsonValue(std::move(body)));
  auto task = co_await std::move(create);
  if (!task) co_return std::unexpected(std::move(task).error());

  core::JsonObject check;
  check.insert_or_assign("task_id", *check_task);
  check.insert_or_assign("riggable", riggable->as_bool());
  check.insert_or_assign("rig_type", checked_type);
  core::JsonObject handle;
  handle.insert_or_assign("task_id", std::move(*task));
  handle.insert_or_assign("check", std::move(check));
  // With agrees false, this line is reached just when allow_doubt is set, so true records that the
  // caller's permission was needed.
  handle.insert_or_assign("advisory_override", !agrees);
  co_return JsonValue(std::move(handle));
}

boost::asio::awaitable<runtime::CollectResult> TripoRigAdapter::collect(const runtime::CallInput&,
                                                                        const JsonValue& handle) {
  const TripoClient& tripo = tripo_;
  std::optional<std::string> task = tripo_handle_task_id(handle);
  if (!task) co_return std::unexpected(runtime::not_sent_error("the Tripo handle has no usable task id"));
  auto collect = tripo_collect_models(tripo, std::move(*task), kRigDeadline);
  auto collected = co_await std::move(collect);
  if (!collected) co_return std::unexpected(std::move(collected).error());
  // Holds the last GLB seen, but is used only once the count has shown that there is exactly one,
  // which also rules out null. Other kinds are ignored: one GLB beside an FBX passes, while two
  // GLBs or none fail.
  const TripoModel* glb = nullptr;
  std::size_t glbs = 0;
  for (const TripoModel& model : collected->models)
    if (model.media_type == "model/gltf-binary") {
      glb = &model;
      ++glbs;
    }
  if (glbs != 1)
    co_return std::unexpected(
        runtime::failed_error("the Tripo rig task made no single GLB", false, collected->cost));

  // Missing or mistyped members of the handle don't fail the call, since the GLB has already been
  // collected. riggable falls back to null, which keeps "not known" apart from a false verdict,
  // and advisory_override falls back to false.
  const JsonValue* check = handle.find("check");
  const JsonValue* riggable = check != nullptr ? check->find("riggable") : nullptr;
  const JsonValue* override_flag = handle.find("advisory_override");
  core::JsonObject facts;
  facts.insert_or_assign("riggable",
                         riggable != nullptr && riggable->is_bool() ? *riggable : JsonValue(nullptr));
  facts.insert_or_assign("checked_rig_type",
                         tripo_shown_value(check != nullptr ? check->find("rig_type") : nullptr));
  facts.insert_or_assign("advisory_override",
                         override_flag != nullptr && override_flag->is_bool() && override_flag->as_bool());
  core::JsonObject data;
  data.insert_or_assign("facts", std::move(facts));
  runtime::ProviderAnswer answer = runtime::new_provider_answer(JsonValue(std::move(data)), collected->cost);
  runtime::answer_add_file(answer, "model", "model/gltf-binary", glb->file);
  co_return answer;
}

}  // namespace zu::providers
