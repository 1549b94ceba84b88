#pragma once
// What an adapter reaches its provider through: the base URL, the key of its slot (when set), the
// Redactor of every known key and the shared transport. It has no text form.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "core/redact/redactor.hpp"
#include "providers/keys/provider_keys.hpp"

namespace zu::providers {

class Transport;  // the shared HTTP transport

struct ProviderClient {
  std::string base_url;  // without a trailing "/"
  core::Redactor redactor;
  std::shared_ptr<Transport> transport;
  core::SharedText key;  // null when the slot has no key
  KeySlot slot = 0;
};

// The client of one slot over the key table and the shared transport; every trailing "/" of the base
// URL is removed (one of slashes only becomes empty).
ProviderClient provider_client_for_slot(const KeyTable& table, std::shared_ptr<Transport> transport, KeySlot slot,
                                        std::string_view base_url);

// The client's key (a view into the client); "<VARIABLE> is not set" when it is absent or blank.
std::expected<std::string_view, std::string> require_key(const ProviderClient& client);

// The base URL, "/" and the path without its leading slashes.
std::string join_endpoint(const ProviderClient& client, std::string_view path);

// A provider's detail redacted with the client's Redactor, on one line, at most 500 characters.
std::string redacted_detail_for(const ProviderClient& client, std::string_view text);

}  // namespace zu::providers
