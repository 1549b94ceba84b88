/*
 * Turns a mesh request into one Tripo multiview task and later into a downloaded model. Submit
 * works in stages, and a failure in one ends the call: the shared prologue, the view names and
 * options, the reading of the pictures, then an upload per picture and the task that ties the
 * upload tokens to their views. No picture is uploaded before the local checks have passed and the
 * whole set is in memory. The handle carries just the task id, from which collect picks the work
 * up again.
 */
#include "providers/tripo/tripo_mesh.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "providers/wire/call_prologue.hpp"
#include "providers/wire/request_files.hpp"
#include "providers/wire/route_contract.hpp"

namespace zu::providers {

namespace {

constexpr std::string_view kMeshCapability = "mesh.generate";
constexpr std::string_view kMeshAdapter = "tripo-multiview";

using core::JsonValue;
using Refusal = std::unexpected<std::string>;

// Serves both as the list of accepted names and as the order in which pictures are read, uploaded
// and listed in the task. The refusal texts in check_multiview_views spell the names out
// separately, so a change here has to be made there too.
constexpr std::array<std::string_view, 4> kViewOrder = {"front", "back", "left", "right"};
constexpr auto kDeadline = std::chrono::seconds(1200);

// A null member also gets the fallback: check_capability_request lets null through for an optional
// member, so a member can be present without being a bool.
bool flag(const JsonValue& request, std::string_view name, bool fallback) {
  const JsonValue* v = request.find(name);
  return v != nullptr && v->is_bool() ? v->as_bool() : fallback;
}

// The pictures in view order, each read whole.
std::expected<std::vector<MultiviewPicture>, std::string> multiview_pictures(const runtime::CallInput& call,
                                                                             const JsonValue& views) {
  // Walking kViewOrder makes the result independent of the member order in the request. The first
  // failing file ends the read, so submit gets either the full set or none.
  std::vector<MultiviewPicture> pictures;
  for (std::string_view view : kViewOrder) {
    const JsonValue* member = views.find(view);
    if (member == nullptr) continue;
    const std::string label = "the " + std::string(view) + " view";
    auto file = request_file_bytes(call, member, label);
    if (!file) return Refusal(file.error());
    const std::string& type = (*file)->kind;
    // The kind is tested before the bytes are read, so another format is refused without loading
    // it. Submit relies on there being just these two kinds when it picks the file extension.
    if (type != "image/png" && type != "image/jpeg")
      return Refusal(label + " is " + type + "; Tripo takes PNG or JPEG");
    auto bytes = read_request_file(**file, label);
    if (!bytes) return Refusal(bytes.error());
    pictures.push_back(MultiviewPicture{std::string(view), type, std::move(*bytes)});
  }
  return pictures;
}

}  // namespace

std::vector<std::string> multiview_view_name(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& name : names)
    if (std::find(kViewOrder.begin(), kViewOrder.end(), name) == kViewOrder.end()) out.push_back(name);
  return out;
}

std::expected<MultiviewRequest, std::string> check_multiview_views(const JsonValue& request) {
  const JsonValue* views = request.find("views");
  if (views == nullptr || !views->is_object() || views->as_object().empty())
    return Refusal("a mesh call needs its views, by name");
  std::vector<std::string> names;
  for (const auto& [name, _] : views->as_object()) names.push_back(name);
  std::vector<std::string> others = multiview_view_name(names);
  if (!others.empty()) {
    // Sorted so that the text doesn't depend on the request's member order: front, top and rear
    // give "not rear, top".
    std::sort(others.begin(), others.end());
    std::string joined;
    for (const std::string& other : others) joined += (joined.empty() ? "" : ", ") + other;
    return Refusal("a multiview task takes front and any of back, left, right; not " + joined);
  }
  if (views->find("front") == nullptr)
    return Refusal("a multiview task takes front and any of back, left, right");
  // Unknown names are already ruled out, so front and a size of two or more mean that back, left
  // or right is there too.
  if (views->as_object().size() < 2)
    return Refusal("a multiview task takes front and at least one of back, left, right");

  core::JsonObject options;
  options.insert_or_assign("quad", flag(request, "quad", false));
  options.insert_or_assign("texture", flag(request, "texture", true));
  options.insert_or_assign("pbr", flag(request, "pbr", false));
  if (const JsonValue* limit = request.find("face_limit"); limit != nullptr && !limit->is_null()) {
    // A limit that isn't a number becomes NAN, which fails isfinite and so shares the refusal of
    // bad numbers. 48 and 25000 pass; 47, 25001 and 1000.5 (floor gives 1000) don't. The cast
    // below is exact because the value is by then whole and in range.
    const double x = limit->is_number() ? limit->number_as_double() : NAN;
    if (!(std::isfinite(x) && std::floor(x) == x && x >= 48 && x <= 25000))
      return Refusal("face_limit is 48 to 25000");
    options.insert_or_assign("face_limit", static_cast<std::uint64_t>(x));
  }
  return MultiviewRequest{JsonValue(std::move(options)), *views};
}

std::optional<std::string> TripoMeshAdapter::route_refusal(const runtime::CallInput& call) const {
  return refusal_of(check_tripo_route(call, kMeshCapability, kMeshAdapter));
}

boost::asio::awaitable<runtime::SubmitResult> TripoMeshAdapter::submit(const runtime::CallInput& call) {
  const TripoClient& tripo = tripo_;
  const TextFilters filters = text_filters(tripo.client.redactor);
  auto refuse = [&](const std::string& text) {
    return std::unexpected(runtime::refused_error(filters.finish(text)));
  };
  if (auto ok = check_call(call, route_refusal(call), tripo.client); !ok) co_return refuse(ok.error());
  auto checked = check_multiview_views(call.request);
  if (!checked) co_return refuse(checked.error());
  auto pictures = multiview_pictures(call, checked->views);
  if (!pictures) co_return refuse(pictures.error());

  core::JsonList inputs;
  for (MultiviewPicture& picture : *pictures) {
    std::string file_name = picture.view + (picture.media_type == "image/png" ? ".png" : ".jpg");
    auto upload =
        tripo_upload_file(tripo, std::move(file_name), picture.media_type, std::move(picture.bytes));
    auto token = co_await std::move(upload);
    if (!token) co_return std::unexpected(std::move(token).error());
    // Each input is an object with a single member, the view's name mapped to its upload token, as
    // in {"front": token}.
    core::JsonObject input;
    input.insert_or_assign(picture.view, std::move(*token));
    inputs.emplace_back(std::move(input));
  }
  core::JsonObject body;
  body.insert_or_assign("model", call.route.model);
  for (auto& [name, value] : checked->options.as_object()) body.insert_or_assign(name, value);
  body.insert_or_assign("inputs", std::move(inputs));
  auto create = tripo_create_task(tripo, "/generation/multiview-to-model", JsonValue(std::move(body)));
  auto task = co_await std::move(create);
  if (!task) co_return std::unexpected(std::move(task).error());
  core::JsonObject handle;
  handle.insert_or_assign("task_id", std::move(*task));
  co_return JsonValue(std::move(handle));
}

boost::asio::awaitable<runtime::CollectResult> TripoMeshAdapter::collect(const runtime::CallInput&,
                                                                         const JsonValue& handle) {
  const TripoClient& tripo = tripo_;
  std::optional<std::string> task = tripo_handle_task_id(handle);
  if (!task) co_return std::unexpected(runtime::not_sent_error("the Tripo handle has no usable task id"));
  auto collect = tripo_collect_models(tripo, std::move(*task), kDeadline);
  auto collected = co_await std::move(collect);
  if (!collected) co_return std::unexpected(std::move(collected).error());
  // Points into collected->models, so collected has to stay alive and unmoved until the answer has
  // its file. The null test in both loops keeps the first match, and running the FBX loop first
  // makes the GLB a fallback: for a GLB followed by an FBX, the FBX is chosen.
  const TripoModel* chosen = nullptr;
  for (const TripoModel& model : collected->models)
    if (chosen == nullptr && model.media_type == "model/fbx") chosen = &model;
  for (const TripoModel& model : collected->models)
    if (chosen == nullptr && model.media_type == "model/gltf-binary") chosen = &model;
  // Every downloaded model is one of the two kinds, and there is at least one.
  core::JsonObject facts;
  facts.insert_or_assign("model_kind", chosen->media_type);
  core::JsonObject data;
  data.insert_or_assign("facts", std::move(facts));
  runtime::ProviderAnswer answer = runtime::new_provider_answer(JsonValue(std::move(data)), collected->cost);
  runtime::answer_add_file(answer, "model", chosen->media_type, chosen->file);
  co_return answer;
}

}  // namespace zu::providers
