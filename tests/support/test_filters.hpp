#pragma once
// Text filters for tests of provider messages: the real redaction with one known secret,
// "sk-planted", and the real collapse-and-cut.

#include "core/redact/redactor.hpp"
#include "providers/wire/text_filters.hpp"

namespace zu::testing {

inline providers::TextFilters test_filters() {
  return providers::text_filters(core::Redactor({core::share_text("sk-planted")}));
}

}  // namespace zu::testing
