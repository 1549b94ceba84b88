#pragma once
// The protocol's content of an error's data: what a failed node kept (facts, marks, its exception and
// traceback), the capability, route, key and dollar amounts of a refused or failed call, and the two
// protocol ids of a protocol mismatch. Every member is optional; null reads as absent.

#include <optional>
#include <string>
#include <vector>

#include "core/json/json.hpp"
#include "core/record/codec.hpp"
#include "runtime/protocol/mark.hpp"

namespace zu::runtime {

struct ErrorData {
  std::optional<core::JsonObject> facts;
  std::optional<std::vector<Mark>> marks;
  std::optional<std::string> exception;
  std::optional<std::string> traceback;
  std::optional<std::string> capability;
  std::optional<std::string> route;
  std::optional<std::string> key;
  std::optional<double> needed_usd;
  std::optional<double> remaining_usd;
  std::optional<std::string> engine_protocol;
  std::optional<std::string> host_protocol;
  friend bool operator==(const ErrorData&, const ErrorData&) = default;
};

// An object of the eleven members, or an array of at most eleven values in their order.
core::ReadResult<ErrorData> error_data_from_value(core::JsonValue value);
// Absent data, and data the reader refuses, give none.
std::optional<ErrorData> error_data_from_opt_value(std::optional<core::JsonValue> data);
std::optional<std::string> take_error_data_text(std::optional<ErrorData> data);

}  // namespace zu::runtime
