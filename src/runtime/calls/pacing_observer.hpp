#pragma once
// The pacing events of one paid call: `call_waiting` when its pacing wait had to wait, `call_admitted`
// when that wait ended. A failed append is ignored.

#include <string>

#include "runtime/calls/call_services.hpp"

namespace zu::runtime {

class PacingObserver {
 public:
  virtual ~PacingObserver() = default;
  virtual void on_wait() = 0;
  virtual void on_admit() = 0;
};

class CallPacingObserver final : public PacingObserver {
 public:
  CallPacingObserver(const CallServices& services, std::string instance_id, std::string capability, std::string route,
                     std::string key)
      : services_(services),
        instance_id_(std::move(instance_id)),
        capability_(std::move(capability)),
        route_(std::move(route)),
        key_(std::move(key)) {}

  void on_wait() override { append("call_waiting"); }
  void on_admit() override { append("call_admitted"); }

 private:
  void append(std::string_view event) const;

  const CallServices& services_;
  std::string instance_id_;
  std::string capability_;
  std::string route_;
  std::string key_;
};

}  // namespace zu::runtime
