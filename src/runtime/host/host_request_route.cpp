/*
 * Directs each message from a host to the one run registered on the route, comparing the run_id in
 * its params with key_ under m_. attach_run fills the slot and returns a registration, whose
 * release empties it again. Handlers are called, and displaced ones let go, outside the lock, so
 * their code may use the route without deadlocking.
 */
#include "runtime/host/host_request_route.hpp"

namespace zu::runtime {

namespace {

boost::asio::awaitable<HostRequestAnswer> refuse(std::string text) {
  co_return std::unexpected(rpc_error_new(ErrorCode::invalid_params, std::move(text)));
}

}  // namespace

RouteRegistration& RouteRegistration::operator=(RouteRegistration&& other) noexcept {
  // Without this check a self-move would release the very registration it is meant to keep.
  if (this != &other) {
    release();
    route_ = std::move(other.route_);
    key_ = std::move(other.key_);
  }
  return *this;
}

void RouteRegistration::release() {
  if (!route_) return;
  std::shared_ptr<HostMessageHandler> dropped;  // let go outside the lock
  {
    std::lock_guard lock(route_->m_);
    // When run B was attached over run A, A's registration finds B's key here and leaves the
    // handler alone.
    if (route_->key_ == key_) {
      route_->key_.reset();
      dropped = std::move(route_->handler_);
    }
  }
  route_.reset();
  key_.clear();
}

std::expected<std::shared_ptr<HostMessageHandler>, std::string> HostRequestRoute::find(
    std::string_view method, const std::optional<core::JsonValue>& params) {
  // Absent params, params that are no object and a run_id that is not text all end in the same
  // refusal.
  const core::JsonValue* run_id = params && params->is_object() ? params->find("run_id") : nullptr;
  if (!run_id || !run_id->is_text())
    return std::unexpected(std::string(method) + " names no run: its params have no run_id");
  std::lock_guard lock(m_);
  if (!key_ || *key_ != run_id->as_text())
    return std::unexpected("no run " + run_id->as_text() + " is pending on this host");
  return handler_;
}

// Not a coroutine itself: the run is looked up at the call, and only the answer is lazy work.
boost::asio::awaitable<HostRequestAnswer> HostRequestRoute::handle_request(std::string method,
                                                                          std::optional<core::JsonValue> params) {
  auto handler = find(method, params);
  if (!handler) return refuse(std::move(handler).error());
  return (*handler)->handle_request(std::move(method), std::move(params));
}

void HostRequestRoute::handle_notification(std::string method, std::optional<core::JsonValue> params) {
  auto handler = find(method, params);
  if (handler) (*handler)->handle_notification(std::move(method), std::move(params));
}

RouteRegistration attach_run(const std::shared_ptr<HostRequestRoute>& route, std::string run_key,
                             std::shared_ptr<HostMessageHandler> handler) {
  std::shared_ptr<HostMessageHandler> dropped;
  {
    std::lock_guard lock(route->m_);
    dropped = std::move(route->handler_);
    route->key_ = run_key;
    route->handler_ = std::move(handler);
  }
  return RouteRegistration(route, std::move(run_key));
}

}  // namespace zu::runtime
