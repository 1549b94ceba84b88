#pragma once
// The per-host slot through which a host's messages reach the run registered on it, found by the
// run_id of their params. The connection of the host holds the route as its message handler; at most
// one run is registered at a time, and a registration's release clears the route only if the route
// still holds that run.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "runtime/host/message_handler.hpp"

namespace zu::runtime {

class HostRequestRoute;

// Releases its registration when dropped.
class RouteRegistration {
 public:
  RouteRegistration() = default;
  RouteRegistration(RouteRegistration&& other) noexcept = default;
  RouteRegistration& operator=(RouteRegistration&& other) noexcept;
  ~RouteRegistration() { release(); }
  void release();

 private:
  friend RouteRegistration attach_run(const std::shared_ptr<HostRequestRoute>&, std::string,
                                      std::shared_ptr<HostMessageHandler>);
  RouteRegistration(std::shared_ptr<HostRequestRoute> route, std::string key)
      : route_(std::move(route)), key_(std::move(key)) {}
  std::shared_ptr<HostRequestRoute> route_;
  std::string key_;
};

class HostRequestRoute final : public HostMessageHandler {
 public:
  // -32602 "<method> names no run: its params have no run_id", or "no run <id> is pending on this
  // host", when the request finds no run.
  boost::asio::awaitable<HostRequestAnswer> handle_request(std::string method,
                                                          std::optional<core::JsonValue> params) override;
  // Dropped when it finds no run.
  void handle_notification(std::string method, std::optional<core::JsonValue> params) override;

 private:
  friend class RouteRegistration;
  friend RouteRegistration attach_run(const std::shared_ptr<HostRequestRoute>&, std::string,
                                      std::shared_ptr<HostMessageHandler>);

  // The registered handler for the message's run, or the text of why there is none.
  std::expected<std::shared_ptr<HostMessageHandler>, std::string> find(std::string_view method,
                                                                      const std::optional<core::JsonValue>& params);

  std::mutex m_;
  std::optional<std::string> key_;
  std::shared_ptr<HostMessageHandler> handler_;
};

// Registers `handler` for run `run_key` in place of whatever the route held.
RouteRegistration attach_run(const std::shared_ptr<HostRequestRoute>& route, std::string run_key,
                             std::shared_ptr<HostMessageHandler> handler);

}  // namespace zu::runtime
