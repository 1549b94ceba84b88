/*
 * Turns a plan or a run folder into a table of handlers, and checks a plan before it can become a
 * target. The handlers that read share one const state by pointer, which keeps the state alive but
 * not the pool it points to. An observation request passes the loopback guard, then the owner gate
 * if there is a secret, then its read; the page activity hears of the answer just before it is
 * returned.
 */
#include "viewer/lib/viewer_router.hpp"

#include <memory>

#include "core/documents/document_validation.hpp"
#include "viewer/http/guard.hpp"
#include "viewer/http/owner_gate.hpp"
#include "viewer/lib/api_routes.hpp"
#include "viewer/lib/artifact_route.hpp"
#include "viewer/scopes/scope_checks.hpp"
#include "viewer/web/asset_table.hpp"

namespace zu::viewer {

namespace asio = boost::asio;

core::Result<void> check_plan_graph(const core::JsonValue& document) {
  // The schema check runs first, so the binding check meets only documents that passed it.
  if (auto checked = core::validate_document(core::DocumentKind::Graph, document, "plan"); !checked)
    return core::fail(core::ErrorClass::Document, std::move(checked).error().message);
  if (auto problem = validate_interface_bindings(document))
    return core::fail(core::ErrorClass::Document, std::string(*problem));
  return {};
}

core::Result<ViewerTarget> validate_plan_graph(core::JsonValue document) {
  // Must come before the move below, which empties `document`.
  ZU_TRY_VOID(check_plan_graph(document));
  return PlanTarget{std::make_shared<const core::JsonValue>(std::move(document))};
}

namespace {

struct Shared {
  ViewerState state;
  ViewerServices services;
};

using Read = asio::awaitable<Answer> (*)(const ViewerState&, const ViewerServices&);

// Every path but the API's is the page or one of its files.
std::optional<Answer> viewer_page(const Request& request) {
  std::string_view path = request.path();
  // The slash matters: `/api/run` is left to the gate, while `/apix` is looked up as an asset.
  if (path == "/api" || path.starts_with("/api/")) return std::nullopt;
  return get_asset(request);
}

Handler json_route(std::shared_ptr<const Shared> shared, Read read) {
  // The captures live in the closure, not in the coroutine's frame, so the handler must outlive
  // the awaitable it returns.
  return [shared = std::move(shared), read](Request&, const RouteParams&) -> asio::awaitable<Answer> {
    Answer answer = co_await read(shared->state, shared->services);
    // Told after the read and whatever it answered, so an error counts as a poll too.
    if (shared->services.activity) shared->services.activity->answered();
    co_return answer;
  };
}

using RequestRead = asio::awaitable<Answer> (*)(const ViewerState&, const ViewerServices&, const Request&);

Handler request_route(std::shared_ptr<const Shared> shared, RequestRead read) {
  return [shared = std::move(shared), read](Request& request, const RouteParams&) -> asio::awaitable<Answer> {
    Answer answer = co_await read(shared->state, shared->services, request);
    if (shared->services.activity) shared->services.activity->answered();
    co_return answer;
  };
}

}  // namespace

Router build_viewer_router(std::string authority, std::string route_base, ViewerTarget target,
                           ViewerServices services, std::optional<std::string> secret) {
  auto shared = std::make_shared<const Shared>(
      Shared{ViewerState{std::move(authority), std::move(route_base), std::move(target)}, std::move(services)});
  Router router;
  router.get("/api/view", request_route(shared, &get_view));
  router.get("/api/run", request_route(shared, &get_run));
  router.get("/api/snapshot", json_route(shared, &get_snapshot));
  router.get("/api/layout", json_route(shared, &get_layout));
  router.get("/api/events", [shared](Request& request, const RouteParams&) -> asio::awaitable<Answer> {
    Answer answer = co_await get_events(shared->state, shared->services, request.query());
    if (shared->services.activity) shared->services.activity->answered();
    co_return answer;
  });
  router.get("/api/changes", [shared](Request& request, const RouteParams&) -> asio::awaitable<Answer> {
    Answer answer = co_await get_changes(shared->state, shared->services, request.query());
    if (shared->services.activity) shared->services.activity->answered();
    co_return answer;
  });
  router.get("/api/artifacts/{digest}", [shared](Request& request, const RouteParams& params) -> asio::awaitable<Answer> {
    // An owned copy, which stays valid while the coroutine is suspended. The page activity is not
    // told here, so fetching an artifact does not count as polling.
    std::string digest(params.get("digest").value_or(""));
    co_return co_await get_artifact(shared->state, shared->services, digest, request);
  });
  // Without this route an unknown API path would reach the fallback and be looked up as an asset.
  router.get("/api/{*path}", [](Request&, const RouteParams&) -> asio::awaitable<Answer> { co_return unknown_api_route(); });
  router.fallback([](Request& request, const RouteParams&) -> asio::awaitable<Answer> { co_return get_asset(request); });
  // Copied before the gate takes the secret by move, because the guard needs it as well.
  std::string owner = secret.value_or("");
  if (secret) router.layer(owner_gate(OwnerGate{std::move(*secret), {}, &viewer_page, {}}));
  // Added after the gate so that it wraps it. The authority comes from the shared state because
  // the parameter was moved there.
  router.layer(loopback_guard(shared->state.authority, std::move(owner)));
  return router;
}

}  // namespace zu::viewer
