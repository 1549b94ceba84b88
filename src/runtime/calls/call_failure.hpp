#pragma once
// How a paid call ends for its caller: the answer (its cost, key, files by output name, data and
// whether it came from the store), or a failure that is coded for the node, the stop, or a fault of
// the engine itself. Coded failures carry the call's error data: `capability`, then `route` and `key`
// as far as they are known, then what a failure adds.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <tsl/ordered_map.h>

#include "core/json/json.hpp"
#include "core/money/money.hpp"
#include "core/value/value.hpp"
#include "runtime/protocol/error_code.hpp"
#include "runtime/protocol/rpc_error.hpp"

namespace zu::runtime {

// The answer files of a call by output name, in the answer's order.
using AnswerFiles = tsl::ordered_map<std::string, core::FileRef>;

struct CapabilityCallResult {
  std::optional<core::Usd> cost_usd;  // absent when the call has none
  std::string key;
  AnswerFiles files;
  core::JsonValue data;
  bool cached = false;
};

struct CallFailure {
  struct Coded {
    RpcError error;
  };
  struct Stopped {};
  struct Internal {
    std::string text;
  };
  std::variant<Coded, Stopped, Internal> value;

  static CallFailure coded(RpcError error) { return {Coded{std::move(error)}}; }
  static CallFailure stopped() { return {Stopped{}}; }
  static CallFailure internal(std::string text) { return {Internal{std::move(text)}}; }

  const RpcError* rpc() const {
    const auto* c = std::get_if<Coded>(&value);
    return c ? &c->error : nullptr;
  }
  bool is_stopped() const { return std::holds_alternative<Stopped>(value); }
  const std::string* internal_text() const {
    const auto* i = std::get_if<Internal>(&value);
    return i ? &i->text : nullptr;
  }
  // The code's kind of a coded failure.
  std::optional<ErrorCode> code() const { return rpc() ? rpc_error_code_kind(*rpc()) : std::nullopt; }
};

using CallOutcome = std::expected<CapabilityCallResult, CallFailure>;

// What is known of a call while it is checked: every coded failure takes its error data from it.
struct CallDescription {
  std::string capability;
  std::optional<std::string> route;  // <model>@<provider>, once a route is bound
  std::optional<std::string> key;    // once computed
};

// A coded failure with the call's error data and, after it, the members given.
CallFailure paid_call_error(const CallDescription& call, ErrorCode code, std::string message,
                            core::JsonObject extra = {});
// "{capability} on {route} failed: {detail}", code call_failed.
CallFailure call_failed_error(const CallDescription& call, std::string_view detail);

}  // namespace zu::runtime
