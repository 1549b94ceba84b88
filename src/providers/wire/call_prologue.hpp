#pragma once
// What every adapter checks of a call before it builds anything for its provider, in this order: its
// route (the adapter's own refusal), the request against the members of its capability, then the key
// of its client; the members every picture call reads the same way; and what adapters of several
// providers share around a request: the Bearer credential of the client's key, and the refusal of a
// request before it is sent.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "providers/keys/provider_client.hpp"
#include "providers/transport/http_request.hpp"
#include "providers/wire/text_filters.hpp"
#include "runtime/calls/call_input.hpp"
#include "runtime/calls/provider_error.hpp"

namespace zu::providers {

// The first of: the route refusal given, the capability's refusal of the request, "<VARIABLE> is
// not set".
std::expected<void, std::string> check_call(const runtime::CallInput& call,
                                            const std::optional<std::string>& route_refusal,
                                            const ProviderClient& client);

// The prompt of a picture call: a text that is not blank, else "an image call needs its prompt as text".
std::expected<std::string_view, std::string> image_prompt(const runtime::CallInput& call);

// The background of a picture call: "auto" when absent or null, else exactly "auto", "opaque" or
// "transparent"; anything else is "background must be auto, opaque or transparent".
std::expected<std::string_view, std::string> image_background(const runtime::CallInput& call);

// The Bearer credential of the client's key.
RequestCredential bearer_credential(const ProviderClient& client);

// Refused before sending: the text redacted and cut.
runtime::ProviderError refused_error(const TextFilters& filters, std::string_view message);

}  // namespace zu::providers
