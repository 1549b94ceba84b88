/*
 * Runs the checks adapters share before building a request, and reads the picture members they
 * have in common. Failures come back as plain text, which the adapter wraps in its own error.
 */
#include "providers/wire/call_prologue.hpp"

#include "core/text/unicode_space.hpp"
#include "providers/wire/capabilities.hpp"

namespace zu::providers {

std::expected<void, std::string> check_call(const runtime::CallInput& call,
                                            const std::optional<std::string>& route_refusal,
                                            const ProviderClient& client) {
  // The caller has already worked out the route refusal; it comes first, so a call on the wrong
  // route isn't judged by its members or key.
  if (route_refusal) return std::unexpected(*route_refusal);
  if (auto checked = check_capability_request(call.capability, call.request); !checked)
    return std::unexpected(std::move(checked).error());
  if (auto key = require_key(client); !key) return std::unexpected(std::move(key).error());
  return {};
}

std::expected<std::string_view, std::string> image_prompt(const runtime::CallInput& call) {
  const core::JsonValue* prompt = call.member("prompt");
  // Trimming serves just the blank test. The view returned is the untrimmed text and points into
  // the call's request, which must outlive it.
  if (prompt == nullptr || !prompt->is_text() || core::trim_unicode_space(prompt->as_text()).empty())
    return std::unexpected(std::string("an image call needs its prompt as text"));
  return std::string_view(prompt->as_text());
}

std::expected<std::string_view, std::string> image_background(const runtime::CallInput& call) {
  const core::JsonValue* background = call.member("background");
  if (background == nullptr || background->is_null()) return std::string_view("auto");
  if (background->is_text()) {
    // Compared exactly, so "Auto" or an empty text is refused.
    const std::string& text = background->as_text();
    if (text == "auto" || text == "opaque" || text == "transparent") return std::string_view(text);
  }
  return std::unexpected(std::string("background must be auto, opaque or transparent"));
}

RequestCredential bearer_credential(const ProviderClient& client) {
  return RequestCredential{"authorization", "Bearer ", client.key};
}

runtime::ProviderError refused_error(const TextFilters& filters, std::string_view message) {
  return runtime::ProviderError{runtime::ProviderError::InvalidRequest{filters.finish(message)}};
}

}  // namespace zu::providers
