/*
 * Turns a mesh call into one multipart POST, and a finished job's bytes into an answer with a
 * model file. On submission, prepare_nq_mesh checks route, call, view names and pictures in that
 * order and passes the parts to build_nq_job_request; the first refusal ends the work and travels
 * as the error of the prepared job. On collection the route is checked again and the job id is
 * read from the handle, since the adapter itself remembers nothing about a job.
 */
#include "providers/nq/nq_mesh.hpp"

#include <algorithm>

#include "providers/nq/nq_contract.hpp"
#include "providers/wire/call_prologue.hpp"
#include "providers/wire/request_files.hpp"
#include "providers/wire/route_contract.hpp"

namespace zu::providers {

namespace {

using core::JsonObject;
using core::JsonValue;

// Serves as both the file name lookup and the format check: a media type without an entry, such as
// "image/webp", yields no extension, and prepare_nq_mesh refuses the view.
std::optional<std::string_view> view_extension(std::string_view media_type) {
  if (media_type == "image/png") return "png";
  if (media_type == "image/jpeg") return "jpg";
  return std::nullopt;
}

bool is_view_name(std::string_view name) {
  return std::find(kNqViewNames.begin(), kNqViewNames.end(), name) != kNqViewNames.end();
}

NqPreparedJob prepare_nq_mesh(const NqClient& client, const runtime::CallInput& call) {
  auto endpoints = nq_mesh_contract(call);
  // A route refusal is handed to check_call instead of being returned here. The use of
  // endpoints->endpoint at the end relies on check_call failing whenever it is given one.
  if (auto checked = check_call(call, refusal_of(endpoints), client.provider); !checked)
    return std::unexpected(std::move(checked).error());
  const JsonValue* views = call.member("views");
  if (views == nullptr || !views->is_object() || views->as_object().empty())
    return std::unexpected(std::string("a mesh call needs its views, by name"));
  const JsonObject& named = views->as_object();
  // Gathers every unknown name before refusing, so that one message lists them all.
  std::vector<std::string> stray;
  for (const auto& [name, value] : named)
    if (!is_view_name(name)) stray.push_back(name);
  if (!stray.empty()) {
    // Sorting keeps the message independent of the order of the object's members: "top" and
    // "bottom" end it with "not bottom, top".
    if (stray.size() > 1) std::sort(stray.begin(), stray.end());
    std::string list;
    for (const std::string& name : stray) list += (list.empty() ? "" : ", ") + name;
    return std::unexpected("a multiview job takes front and any of left, back, right; not " + list);
  }
  if (named.find("front") == named.end()) return std::unexpected(std::string("a multiview job takes front and any of left, back, right"));
  // Unknown names are gone and front is present by now, so a size of 1 means front alone, while
  // front with left passes.
  if (named.size() < 2)
    return std::unexpected(std::string("a multiview job takes front and at least one of left, back, right"));

  JsonObject input;
  // A boolean is forwarded whether true or false; a missing value or one of another type is left
  // out of the input.
  if (const JsonValue* t = call.member("texture"); t != nullptr && t->is_bool()) input.insert({"texture", *t});
  if (const JsonValue* p = call.member("pbr"); p != nullptr && p->is_bool()) input.insert({"pbr", *p});
  // Any value but null is passed on unchanged, with no check of type or range here.
  if (const JsonValue* f = call.member("face_limit"); f != nullptr && !f->is_null()) input.insert({"face_limit", *f});
  // Only true is sent, so an explicit false gives the same input as leaving the member out.
  if (const JsonValue* q = call.member("quad"); q != nullptr && q->is_bool() && q->as_bool()) input.insert({"quad", true});

  std::vector<FormPart> parts;
  // Walks the fixed name list, not the caller's object, so the order of parts does not depend on
  // the call: views given as right, front are sent as front, right.
  for (std::string_view view : kNqViewNames) {
    auto value = named.find(view);
    if (value == named.end()) continue;
    const std::string label = "the " + std::string(view) + " view";
    auto file = request_file_bytes(call, &value->second, label);
    if (!file) return std::unexpected(std::move(file).error());
    // The media type is judged before read_request_file is called, so a picture of an unsupported
    // format is refused without that read.
    const std::string& type = (*file)->kind;
    auto extension = view_extension(type);
    if (!extension) return std::unexpected(label + " is " + type + "; NQ takes PNG or JPEG");
    auto bytes = read_request_file(**file, label);
    if (!bytes) return std::unexpected(std::move(bytes).error());
    // A PNG front view becomes the part "images.front" with the file name "front.png" and the type
    // "image/png".
    parts.push_back(FormPart{"images." + std::string(view), std::move(*bytes), std::string(view) + "." + std::string(*extension),
                             type});
  }
  return build_nq_job_request(client, endpoints->endpoint, nq_idempotency_key(client, call), JsonValue(std::move(input)),
                              std::move(parts));
}

}  // namespace

// What sets this job apart in the shared submit and collect functions: the wording of its
// messages, where its output is found in a result, and how the downloaded bytes become an answer.
const NqJobKind kNqMeshKind{
    .noun = "3D model",
    .submission_label = "NQ 3D model submission",
    .job_label = "NQ 3D model job",
    .download_label = "NQ output model download",
    .unfinished_message = "NQ has not finished the 3D model job yet; it is collected on the next run",
    .locate = &locate_nq_glb,
    .read_output = &read_nq_mesh_output,
    .download_cap = 150000000,
};

std::expected<NqEndpoints, std::string> nq_mesh_contract(const runtime::CallInput& call) {
  // check_endpoint is not among the allowed members, so it stays empty in the result for a mesh
  // route.
  return check_nq_job_contract(call, "mesh.generate", "nq-mesh", {"endpoint"});
}

// The list `members` does two things: it is passed on as the names the contract may hold, and the
// presence of "check_endpoint" in it decides whether that override is read at all.
std::expected<NqEndpoints, std::string> check_nq_job_contract(const runtime::CallInput& call, std::string_view capability,
                                                              std::string_view adapter,
                                                              std::initializer_list<std::string_view> members) {
  auto contract = nq_contract_check(call, {capability}, adapter, JsonValue(1), members);
  if (!contract) return std::unexpected(std::move(contract).error());
  // The result has two levels: an error when the override is refused, and an empty optional when
  // there is none. The endpoint is required, so the empty case becomes a mismatch error below.
  auto endpoint = nq_endpoint_override(call, *contract, "endpoint");
  if (!endpoint) return std::unexpected(std::move(endpoint).error());
  if (!*endpoint) return std::unexpected(nq_route_mismatch_error(call, "the contract names no NQ endpoint"));
  NqEndpoints out{std::move(**endpoint), std::nullopt};
  if (std::find(members.begin(), members.end(), "check_endpoint") != members.end()) {
    auto check = nq_endpoint_override(call, *contract, "check_endpoint");
    if (!check) return std::unexpected(std::move(check).error());
    // An empty optional is kept here, unlike for endpoint; the rig adapter takes it to mean that
    // no check is run.
    out.check_endpoint = std::move(*check);
  }
  return out;
}

NqPreparedJob build_nq_job_request(const NqClient& client, std::string_view endpoint, std::string_view idempotency_key,
                                   const JsonValue& input, std::vector<FormPart> files) {
  // A missing key ends the build before any part is assembled or a credential is attached.
  if (auto key = require_key(client.provider); !key) return std::unexpected(std::move(key).error());
  std::vector<FormPart> parts;
  parts.reserve(files.size() + 1);
  parts.push_back(FormPart{"input", core::compact_json(input), std::nullopt, std::nullopt});
  // Files are moved because a part can hold a whole model or picture; their order is kept behind
  // "input".
  for (FormPart& file : files) parts.push_back(std::move(file));
  HttpRequest request;
  request.method = HttpMethod::Post;
  request.url = join_endpoint(client.provider, "endpoints/" + std::string(endpoint));
  request.timeout = kNqSubmissionTimeout;
  request.max_response_bytes = kNqSubmissionAnswerCap;
  request = request_with_body(std::move(request), std::move(parts));
  request = request_with_credential(std::move(request), nq_credential(client));
  request_add_header(request, "idempotency-key", idempotency_key);
  return request;
}

const JsonValue* locate_nq_glb(const JsonValue& result) { return result.find("glb"); }

bool is_glb(std::string_view bytes) { return bytes.size() >= 4 && bytes.substr(0, 4) == "glTF"; }

// The signature is tested before the bytes are moved into the answer, so a download of another
// kind ends as an error and not as a stored model.
std::expected<runtime::ProviderAnswer, std::string> read_nq_mesh_output(std::string bytes) {
  if (!is_glb(bytes)) return std::unexpected(std::string("NQ output model is not a GLB file"));
  JsonObject facts;
  facts.insert({"model_kind", "model/gltf-binary"});
  JsonObject data;
  data.insert({"facts", std::move(facts)});
  runtime::ProviderAnswer answer = runtime::new_provider_answer(JsonValue(std::move(data)), std::nullopt);
  runtime::answer_add_file(answer, "model", "model/gltf-binary", std::move(bytes));
  return answer;
}

boost::asio::awaitable<runtime::SubmitResult> NqMeshAdapter::submit(const runtime::CallInput& call) {
  // A refusal is not tested here: the prepared job goes to nq_submit_job as it is, holding either
  // a request or an error string.
  NqPreparedJob prepared = prepare_nq_mesh(client_, call);
  runtime::SubmitResult result = co_await nq_submit_job(std::move(prepared), client_, call, kNqMeshKind);
  co_return result;
}

boost::asio::awaitable<runtime::CollectResult> NqMeshAdapter::collect(const runtime::CallInput& call, const JsonValue& handle) {
  // A route refusal and an unreadable handle are both passed into nq_collect_job as values, so
  // that function decides what the caller is told.
  std::expected<void, std::string> route;
  if (auto checked = nq_mesh_contract(call); !checked)
    route = std::unexpected(std::move(checked).error());
  std::optional<std::string> job_id = nq_job_id_of_handle(handle);
  NqCollectOutcome outcome = co_await nq_collect_job(std::move(route), client_, kNqMeshKind, std::move(job_id));
  co_return to_collect_result(std::move(outcome));
}

std::optional<std::string> NqMeshAdapter::route_refusal(const runtime::CallInput& call) const {
  return refusal_of(nq_mesh_contract(call));
}

}  // namespace zu::providers
