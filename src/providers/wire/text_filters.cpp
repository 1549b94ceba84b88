/*
 * Pairs a redactor owned by the closure with the core collapse-and-cut function, giving
 * `TextFilters::finish` the two steps it runs, redaction first.
 */
#include "providers/wire/text_filters.hpp"

#include "core/redact/collapse.hpp"

namespace zu::providers {

TextFilters text_filters(core::Redactor redactor) {
  return TextFilters{
      .redact = [redactor = std::move(redactor)](std::string_view text) { return core::redact_text(redactor, text); },
      .collapse_and_truncate = [](std::string_view text, std::size_t limit) {
        return core::collapse_and_truncate(text, limit);
      },
  };
}

}  // namespace zu::providers
