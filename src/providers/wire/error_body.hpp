#pragma once
// A provider's error answer reduced to safe facts: the request id when it looks like an identifier,
// the body's error object, and a description built only from fixed hints and short identifiers.

#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.hpp"
#include "providers/transport/http_request.hpp"
#include "providers/wire/text_filters.hpp"

namespace zu::providers {

// 1 to 96 ASCII letters, digits, "_", ".", ":" or "-".
bool is_identifier_text(std::string_view text);

// x-request-id, else x-openrouter-request-id, else request-id; the first one present must hold an
// identifier, or there is none.
std::optional<std::string> request_id_header(const HttpHeaders& headers);
// "<message> (request <id>)" when the headers name a request id.
std::string append_request_id(std::string message, const HttpHeaders& headers);

// The body's `error` object, or the upstream provider's own one under error.metadata.raw.
std::optional<core::JsonValue> read_error_field(std::string_view body);
// "message=<hints>; type=<t>; code=<c>; param=<p>" from what passes its checks, cut to 720
// characters; none when nothing does. The message text itself never appears.
std::optional<std::string> describe_error_body(std::string_view body, const TextFilters& filters);

}  // namespace zu::providers
