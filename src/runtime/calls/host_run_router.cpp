/*
 * Hands a host's requests and notifications to the one session in the slot, matching the `run_id`
 * in their params against the slot's run. The mutex guards the slot while it is read or changed
 * and is released before the session is called. Registering overwrites the slot whatever it held,
 * and the returned guard clears it through `end_registration` when destroyed.
 */
#include "runtime/calls/host_run_router.hpp"

#include <fmt/format.h>

namespace zu::runtime {

using core::JsonValue;

std::expected<std::shared_ptr<HostRunSession>, std::string> HostRunRouter::lookup(
    std::string_view method, const std::optional<JsonValue>& params) {
  const JsonValue* run_id = params ? params->find("run_id") : nullptr;
  if (run_id == nullptr || !run_id->is_text())
    return std::unexpected(fmt::format("{} names no run: its params have no run_id", method));
  std::lock_guard lock(mutex_);
  if (run_id_ && *run_id_ == run_id->as_text()) return session_;
  return std::unexpected(fmt::format("no run {} is pending on this host", run_id->as_text()));
}

boost::asio::awaitable<HostAnswer> HostRunRouter::route_request(std::string method, std::optional<JsonValue> params) {
  auto session = lookup(method, params);
  if (!session) co_return std::unexpected(rpc_error_new(ErrorCode::invalid_params, std::move(session.error())));
  // `session` is this coroutine's own share, so the handler outlives a registration that ends
  // during the await.
  auto served = (*session)->serve_request(std::move(method), std::move(params));
  co_return co_await std::move(served);
}

void HostRunRouter::route_notification(std::string_view method, const std::optional<JsonValue>& params) {
  if (auto session = lookup(method, params)) (*session)->serve_notification(method, params);
}

HostRunRegistration HostRunRouter::register_run(std::string run_id, std::shared_ptr<HostRunSession> session) {
  {
    std::lock_guard lock(mutex_);
    run_id_ = run_id;
    session_ = std::move(session);
  }
  return HostRunRegistration(shared_from_this(), std::move(run_id));
}

void HostRunRouter::end_registration(const std::string& run_id) {
  // Declared before the lock so that it is destroyed after the unlock: a session whose last
  // reference this is runs its destructor without the mutex held.
  std::shared_ptr<HostRunSession> released;
  std::lock_guard lock(mutex_);
  if (!run_id_ || *run_id_ != run_id) return;  // a newer run registered since
  run_id_.reset();
  released = std::move(session_);
}

HostRunRegistration::~HostRunRegistration() {
  if (router_) router_->end_registration(run_id_);
}

}  // namespace zu::runtime
