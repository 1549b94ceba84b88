#pragma once
// The fixed rules that find credentials in any text: data URLs, base64 fields, authorization and
// API-key headers, key-like fields, provider secret keys, user information and queries of URLs, and
// long base64 runs. Compiled once, on first use, and shared by every thread.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

namespace zu::core {

struct RedactionRule {
  const RE2* pattern;
  // An RE2 rewrite: \1 and \2 insert the first and second groups.
  std::string replacement;
  // Texts of which every match holds one, in lower case (ASCII); empty for the long-run rule.
  std::vector<std::string_view> needs;
};

// The nine rules in the order they apply.
std::span<const RedactionRule> redaction_rules();

}  // namespace zu::core
