#pragma once
// How a paid call failed, in the four forms the call layer decides on: whether it may be sent again,
// whether money may have moved, and how long to wait first. Every message is final text for the
// user, already redacted and cut by whoever built it.

#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include "core/money/money.hpp"

namespace zu::runtime {

struct ProviderError {
  // Nothing reached the provider, or it turned the request away before doing any work; nothing was
  // charged and the call may be tried again, after `retry_after` when given.
  struct NotSent {
    std::string message;
    std::optional<std::chrono::nanoseconds> retry_after;
  };
  // Refused before sending (URL, header or body rules, the network switched off); trying again
  // cannot help.
  struct InvalidRequest {
    std::string message;
  };
  // The provider received the request and the exchange failed. `error_object`: a 4xx answer with an
  // error object in its body. `cost`: what the provider reports it charged; none while unsettled.
  struct Failed {
    std::string message;
    bool retryable = false;
    bool error_object = false;
    std::optional<core::Usd> cost;
  };
  // A job submission the provider may have taken although no handle came back; never submitted again
  // on its own.
  struct Uncertain {
    std::string message;
  };

  std::variant<NotSent, InvalidRequest, Failed, Uncertain> value;

  const std::string& message() const {
    return std::visit([](const auto& v) -> const std::string& { return v.message; }, value);
  }
};

inline ProviderError refused_error(std::string message) { return {ProviderError::InvalidRequest{std::move(message)}}; }
inline ProviderError not_sent_error(std::string message,
                                    std::optional<std::chrono::nanoseconds> retry_after = std::nullopt) {
  return {ProviderError::NotSent{std::move(message), retry_after}};
}
inline ProviderError failed_error(std::string message, bool retryable, std::optional<core::Usd> cost) {
  return {ProviderError::Failed{std::move(message), retryable, false, cost}};
}
inline ProviderError uncertain_error(std::string message) { return {ProviderError::Uncertain{std::move(message)}}; }

// What an operation gives once the race awaiting it has dropped it: the caller has taken the stop
// already and reads nothing of it.
inline ProviderError dropped_error() { return not_sent_error("the exchange was dropped before it ended"); }

}  // namespace zu::runtime
