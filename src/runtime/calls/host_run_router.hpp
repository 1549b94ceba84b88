#pragma once
// The per-host slot through which a node host's messages reach the step run pending on it, by the
// `run_id` of their params. A request for no pending run is answered with -32602 and the reason; such
// a notification is dropped. A registration lasts as long as its guard, and ending it clears the slot
// only while the slot still holds its own run.

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/json/json.hpp"
#include "runtime/protocol/rpc_error.hpp"

namespace zu::runtime {

using HostAnswer = std::expected<core::JsonValue, RpcError>;

// The request handler of one step run while it is pending on a host.
class HostRunSession {
 public:
  virtual ~HostRunSession() = default;
  virtual boost::asio::awaitable<HostAnswer> serve_request(std::string method, std::optional<core::JsonValue> params) = 0;
  virtual void serve_notification(std::string_view method, const std::optional<core::JsonValue>& params) = 0;
  virtual void stop_session() = 0;
};

class HostRunRouter;

class HostRunRegistration {
 public:
  HostRunRegistration(HostRunRegistration&& other) noexcept = default;
  HostRunRegistration& operator=(HostRunRegistration&&) = delete;
  ~HostRunRegistration();

 private:
  friend class HostRunRouter;
  HostRunRegistration(std::shared_ptr<HostRunRouter> router, std::string run_id)
      : router_(std::move(router)), run_id_(std::move(run_id)) {}
  std::shared_ptr<HostRunRouter> router_;
  std::string run_id_;
};

class HostRunRouter : public std::enable_shared_from_this<HostRunRouter> {
 public:
  static std::shared_ptr<HostRunRouter> create() { return std::shared_ptr<HostRunRouter>(new HostRunRouter()); }

  // The connection's two operations: a request, then a notification.
  boost::asio::awaitable<HostAnswer> route_request(std::string method, std::optional<core::JsonValue> params);
  void route_notification(std::string_view method, const std::optional<core::JsonValue>& params);

  HostRunRegistration register_run(std::string run_id, std::shared_ptr<HostRunSession> session);

 private:
  friend class HostRunRegistration;
  HostRunRouter() = default;

  // The pending run's session, or why there is none.
  std::expected<std::shared_ptr<HostRunSession>, std::string> lookup(std::string_view method,
                                                                   const std::optional<core::JsonValue>& params);
  void end_registration(const std::string& run_id);

  std::mutex mutex_;
  std::optional<std::string> run_id_;
  std::shared_ptr<HostRunSession> session_;
};

}  // namespace zu::runtime
