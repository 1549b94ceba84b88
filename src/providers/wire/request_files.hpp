#pragma once
// The files a call's request refers to, resolved among the call's files and read whole, and a picture
// among them as the file part of a form.

#include <expected>
#include <string>
#include <string_view>

#include "core/json/json.hpp"
#include "providers/transport/multipart.hpp"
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

// How a provider takes pictures as form parts.
struct PicturePartTerms {
  std::string_view provider;     // as its refusal names it
  bool needs_dimensions = false;  // the decoded picture must have a width and a height
};

// The picture a request member names as the form part `field`: a PNG, JPEG or WebP file ("<label> is
// <type>; <provider> takes PNG, JPEG or WebP") whose bytes carry that type's signature and decode
// ("<label> is not a decodable <type>"), named "reference-<number, two digits>.<extension>".
std::expected<FormPart, std::string> picture_form_part(const runtime::CallInput& call, const core::JsonValue* member,
                                                       const std::string& label, std::string field, unsigned number,
                                                       const PicturePartTerms& terms);

}  // namespace zu::providers
