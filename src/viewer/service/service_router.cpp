/*
 * Answers the HTTP requests of a project service. The handlers share one block that holds the
 * service state, the viewer services and the catalog memo. Catalog listings and entry lookups run
 * on the pool while the coroutine waits for them. A request for an entry has its prefix cut off
 * and goes to a viewer router made for that request. Two layers wrap the routes: the owner gate,
 * which can serve the bare page through service_page, and around it the loopback guard.
 */
#include "viewer/service/service_router.hpp"

#include <openssl/crypto.h>
#include <unistd.h>

#include <vector>

#include "viewer/http/guard.hpp"
#include "viewer/http/owner_gate.hpp"
#include "viewer/lib/api_routes.hpp"
#include "viewer/lib/viewer_router.hpp"
#include "viewer/service/catalog.hpp"
#include "viewer/service/service_client.hpp"
#include "viewer/web/asset_table.hpp"

namespace zu::viewer {

namespace asio = boost::asio;

bool check_bearer(const HeaderList& headers, std::string_view token) {
  auto value = first_header(headers, "authorization");
  if (!value || value->empty() || !is_visible_text(*value)) return false;
  constexpr std::string_view scheme = "Bearer ";
  // The lengths must agree before the comparison, which reads token.size() bytes from both sides.
  // A token of 64 characters needs a header value of 7 + 64 = 71.
  if (value->size() != token.size() + scheme.size() || !value->starts_with(scheme)) return false;
  return CRYPTO_memcmp(value->data() + scheme.size(), token.data(), token.size()) == 0;
}

namespace {

// The command line's probe compares the pid, the instance and the url with the descriptor file, so
// these must be the values the descriptor was written with.
core::JsonValue running_status_document(const ServiceState& state) {
  return service_status_value(ServiceStatus{.state = "running",
                                            .project_id = state.project.project_id,
                                            .instance_id = state.instance_id,
                                            .pid = static_cast<std::int64_t>(::getpid()),
                                            .url = state.url});
}

struct Shared {
  std::shared_ptr<const ServiceState> state;
  ViewerServices services;
  // The index page asks every two seconds; each answer reads again only what changed.
  std::shared_ptr<CatalogMemo> catalog = std::make_shared<CatalogMemo>();
};

Answer stop_answer() {
  core::JsonObject o;
  o.emplace("kind", "zu-service-stop-v1");
  o.emplace("state", "stopping");
  return json_no_store(core::JsonValue(std::move(o)));
}

// The path split at "/" into at most six pieces, the sixth holding the rest unsplit.
std::vector<std::string_view> split_entry_path(std::string_view path) {
  // "/p/x/runs/d/api/view" gives "", "p", "x", "runs", "d" and "api/view". Without anything after
  // "d" there are five pieces, with a final slash six, the last one empty. The pieces are views,
  // so the path's text must outlive them.
  std::vector<std::string_view> pieces;
  while (pieces.size() < 5) {
    auto slash = path.find('/');
    if (slash == std::string_view::npos) break;
    pieces.push_back(path.substr(0, slash));
    path.remove_prefix(slash + 1);
  }
  pieces.push_back(path);
  return pieces;
}

asio::awaitable<Answer> get_service_index(const Shared& shared) {
  // The task owns a copy of the project and a share of the memo, so the pool thread holds no
  // reference into the coroutine.
  auto task = [project = shared.state->project, memo = shared.catalog]() -> Answer {
    auto entries = list_service_catalog(project, *memo);
    if (!entries) return error_answer(422, kCatalogUnreadable);
    return json_no_store(service_index_value(project, *entries));
  };
  auto outcome = co_await shared.services.pool->run(std::move(task));
  if (!outcome) co_return error_answer(422, kCatalogUnreadable);
  co_return std::move(*outcome);
}

asio::awaitable<Answer> project_entry_fallback(const Shared& shared, Request& request) {
  std::string_view path = request.path();
  // The fallback is registered for all methods because entry routers get theirs unfiltered, so the
  // files outside "/p/" need their own check.
  if (!path.starts_with("/p/")) {
    if (request.method != "GET" && request.method != "HEAD") co_return error_answer(405, kReadOnly);
    co_return get_asset(request);
  }
  auto pieces = split_entry_path(path);
  const auto& project = shared.state->project;
  // The size is tested first because the tests after it index up to piece 4. A project id other
  // than this service's own is refused as unknown.
  if (pieces.size() < 5 || pieces[2] != project.project_id || (pieces[3] != "runs" && pieces[3] != "plans") ||
      !core::is_digest(pieces[4]))
    co_return error_answer(404, kUnknownProjectEntry);

  // The id and the collection are copied into strings, since the pieces are only views into the
  // request.
  auto resolve = [project, id = std::string(pieces[4]), collection = std::string(pieces[3])]() {
    return resolve_catalog_entry(project, id, collection);
  };
  auto outcome = co_await shared.services.pool->run(std::move(resolve));
  if (!outcome || !*outcome) co_return error_answer(404, kEntryUnavailable);

  std::string route_base = "/p/" + std::string(pieces[2]) + "/" + std::string(pieces[3]) + "/" + std::string(pieces[4]);
  auto query = request.query();
  std::string suffix = query ? "?" + std::string(*query) : std::string();
  if (pieces.size() == 5) {
    Answer redirect;
    // 308 keeps the method, and the final slash makes relative links on the page resolve below the
    // entry. "/p/x/runs/d?a=1" goes to "/p/x/runs/d/?a=1".
    redirect.status = 308;
    redirect.add_header("location", route_base + "/" + suffix);
    co_return redirect;
  }
  // "/p/x/runs/d/api/view?a=1" becomes "/api/view?a=1". The new target is built in full before it
  // replaces the old one, because the pieces and the query are views into the request.
  std::string target = "/" + std::string(pieces[5]) + suffix;
  if (!is_origin_target(target)) co_return error_answer(400, kInvalidProjectRoute);
  request.target = std::move(target);
  // A fresh router per request: the entry is looked up again every time and nothing is cached.
  Router entry = build_viewer_router(shared.state->authority, std::move(route_base), std::move(**outcome),
                                     shared.services, std::nullopt);
  // Waiting here, instead of handing the awaitable back, keeps the local router alive until the
  // answer is ready.
  co_return co_await entry.serve(request);
}

// The page and its files without the secret, with nothing of the project looked up: at the root, and
// under the address of any entry of this project (which the page then reads with the secret).
std::optional<Answer> service_page(const std::string& project_id, const Request& request) {
  std::string_view path = request.path();
  if (!path.starts_with("/p/")) {
    // An API path is no page: nullopt declines it, so project data is not answered from here. The
    // same test follows for the part behind an entry's prefix.
    if (path == "/api" || path.starts_with("/api/")) return std::nullopt;
    return get_asset(request);
  }
  auto pieces = split_entry_path(path);
  if (pieces.size() < 5 || pieces[2] != project_id || (pieces[3] != "runs" && pieces[3] != "plans") ||
      !core::is_digest(pieces[4]))
    return std::nullopt;
  std::string route_base = "/p/" + std::string(pieces[2]) + "/" + std::string(pieces[3]) + "/" + std::string(pieces[4]);
  auto query = request.query();
  if (pieces.size() == 5) {
    Answer redirect;
    redirect.status = 308;
    redirect.add_header("location", route_base + "/" + (query ? "?" + std::string(*query) : std::string()));
    return redirect;
  }
  std::string rest = "/" + std::string(pieces[5]);
  if (rest == "/api" || rest.starts_with("/api/")) return std::nullopt;
  // The request is const and the gate still holds it, so the target is changed in a copy. The
  // query is left out.
  Request page = request;
  page.target = std::move(rest);
  return get_asset(page);
}

}  // namespace

Router build_service_router(std::shared_ptr<const ServiceState> state, ViewerServices services) {
  // The state is copied, not moved, because the layers below still read it.
  auto shared =
      std::make_shared<const Shared>(Shared{state, std::move(services), std::make_shared<CatalogMemo>()});
  Router router;
  router.get("/api/service", [shared](Request& request, const RouteParams&) -> asio::awaitable<Answer> {
    if (!check_bearer(request.headers, shared->state->token)) co_return error_answer(401, kAuthenticationRequired);
    co_return json_no_store(running_status_document(*shared->state));
  });
  router.route("POST", "/api/service/stop", [shared](Request& request, const RouteParams&) -> asio::awaitable<Answer> {
    if (!check_bearer(request.headers, shared->state->token)) co_return error_answer(401, kAuthenticationRequired);
    std::function<void()> sender;
    {
      std::lock_guard lock(shared->state->stop_mutex);
      // Swapped out under the mutex, so of several stop requests just one gets the sender. It is
      // called after the lock is released, and later requests find it empty and get the same
      // answer.
      sender.swap(shared->state->stop);
    }
    if (sender) sender();
    co_return stop_answer();
  });
  // The coroutine takes the block by reference, so this handler, whose capture owns a share of it,
  // must live until the coroutine ends.
  router.get("/api/view", [shared](Request&, const RouteParams&) { return get_service_index(*shared); });
  router.get("/api/catalog", [shared](Request&, const RouteParams&) { return get_service_index(*shared); });
  // Without this route an unknown API path would reach the fallback and be looked up as a file.
  router.get("/api/{*path}", [](Request&, const RouteParams&) -> asio::awaitable<Answer> { co_return unknown_api_route(); });
  router.fallback([shared](Request& request, const RouteParams&) { return project_entry_fallback(*shared, request); },
                  FallbackMethods::Any);
  // The page secret reads; status and stop take the bearer token alone.
  router.layer(owner_gate(OwnerGate{state->page_secret,
                                    {"/api/service", "/api/service/stop"},
                                    [id = state->project.project_id](const Request& r) { return service_page(id, r); },
                                    state->project.service_dir}));
  // The layer added last lies outermost, so a request passes this guard before the owner gate sees
  // it.
  router.layer(loopback_guard(state->authority, state->page_secret));
  return router;
}

}  // namespace zu::viewer
