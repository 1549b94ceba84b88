#pragma once
// The client side of the control socket: one `Request` to an owner and its `Reply`, checked, within the
// smaller of the time allowed and one second, on a one-thread runtime built for the call. A failure
// says how far the exchange got: `connected` (the request may have reached the owner) and
// `owner_gone` (no socket file, or the connection refused: nobody listens any more).

#include <chrono>
#include <expected>
#include <filesystem>
#include <string_view>

#include "runtime/control/control_code.hpp"
#include "runtime/control/control_directory.hpp"
#include "runtime/control/control_records.hpp"

namespace zu::runtime {

struct ExchangeFailure {
  ControlCode code = ControlCode::Unavailable;
  bool connected = false;
  bool owner_gone = false;
  friend bool operator==(const ExchangeFailure&, const ExchangeFailure&) = default;
};

// `operation` "inspect" or "cancel", `source` "cli" or "sdk". Blocks the calling thread.
std::expected<Reply, ExchangeFailure> exchange_control_request(const Owner& owner, std::string_view operation,
                                                               std::string_view source,
                                                               std::chrono::nanoseconds allowed,
                                                               const std::filesystem::path& base = kControlBaseFolder);

// The checks of a `Reply` against the owner and the operation; the code of the first that fails.
std::expected<void, ControlCode> check_reply(const Reply& reply, const Owner& owner, std::string_view operation);

}  // namespace zu::runtime
