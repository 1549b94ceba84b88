#pragma once
// What a provider client lends the wire code to make provider-controlled text safe to show: its
// redaction (the known secrets and the redaction rules) and the collapse-and-cut of messages.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "core/redact/redactor.hpp"

namespace zu::providers {

struct TextFilters {
  std::function<std::string(std::string_view)> redact;
  // White-space runs to one blank, then cut to `limit` characters.
  std::function<std::string(std::string_view, std::size_t)> collapse_and_truncate;

  // Redacted, then collapsed and cut: the form every stored message takes (500 characters).
  std::string finish(std::string_view text, std::size_t limit = 500) const {
    return collapse_and_truncate(redact(text), limit);
  }
};

// The filters of a Redactor (kept by value: its secrets are shared, not copied): redact_text, and
// the collapse-and-cut of outside text.
TextFilters text_filters(core::Redactor redactor);

}  // namespace zu::providers
