#pragma once
// Stand-in text filters for tests of provider messages: one known secret, "sk-planted", becomes
// "[redacted]"; white space collapses and a cut text ends in "…".

#include <string>
#include <string_view>

#include "providers/wire/text_filters.hpp"

namespace zu::testing {

inline providers::TextFilters test_filters() {
  providers::TextFilters f;
  f.redact = [](std::string_view text) {
    std::string out(text);
    for (std::size_t at; (at = out.find("sk-planted")) != std::string::npos;) out.replace(at, 10, "[redacted]");
    return out;
  };
  f.collapse_and_truncate = [](std::string_view text, std::size_t limit) {
    std::string out;
    bool blank = false;
    for (char c : text) {
      bool ws = c == ' ' || c == '\t' || c == '\n' || c == '\r';
      if (ws) {
        blank = !out.empty();
        continue;
      }
      if (blank) out += ' ';
      blank = false;
      out += c;
    }
    if (out.size() > limit) out = out.substr(0, limit - 1) + "\xE2\x80\xA6";
    return out;
  };
  return f;
}

}  // namespace zu::testing
