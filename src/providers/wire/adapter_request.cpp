/*
 * Pairs the client's key with its authorization header and wraps a refusal's text, once through
 * the filters, as an InvalidRequest error.
 */
#include "providers/wire/adapter_request.hpp"

namespace zu::providers {

RequestCredential bearer_credential(const ProviderClient& client) {
  return RequestCredential{"authorization", "Bearer ", client.key};
}

runtime::ProviderError refused_error(const TextFilters& filters, std::string_view message) {
  return runtime::ProviderError{runtime::ProviderError::InvalidRequest{filters.finish(message)}};
}

}  // namespace zu::providers
