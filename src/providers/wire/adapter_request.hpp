#pragma once
// What adapters of several providers share around a request: the Bearer credential of the client's
// key, and the refusal of a request before it is sent.

#include <string_view>

#include "providers/keys/provider_client.hpp"
#include "providers/transport/http_request.hpp"
#include "providers/wire/text_filters.hpp"
#include "runtime/calls/provider_error.hpp"

namespace zu::providers {

// The Bearer credential of the client's key.
RequestCredential bearer_credential(const ProviderClient& client);

// Refused before sending: the text redacted and cut.
runtime::ProviderError refused_error(const TextFilters& filters, std::string_view message);

}  // namespace zu::providers
