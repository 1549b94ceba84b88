#pragma once
// The files a call's request refers to, resolved among the call's files and read whole.

#include <expected>
#include <string>
#include <string_view>

#include "core/json/json.hpp"
#include "runtime/calls/call_input.hpp"

namespace zu::providers {

// Whether the value is a file marker: an object whose one member, `file`, is a string.
bool is_file_marker(const core::JsonValue& value);

// The file a request member names by its marker; "<label> has no bytes to send" for any other shape
// or a digest the call does not carry.
std::expected<const runtime::CallFile*, std::string> request_file_bytes(const runtime::CallInput& call,
                                                                        const core::JsonValue* member,
                                                                        std::string_view label);

// The whole file; "<label> has no bytes to send" when it cannot be read or is empty.
std::expected<std::string, std::string> read_request_file(const runtime::CallFile& file, std::string_view label);

}  // namespace zu::providers
