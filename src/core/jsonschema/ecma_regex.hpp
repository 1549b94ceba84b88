#pragma once
// A JSON Schema pattern: ECMA-262 syntax, run by PCRE2 in UTF mode under a match limit. The
// constructs PCRE2 reads differently (\s, \v, ".", "[^]", \cX, \uXXXX and surrogate pairs, long
// Unicode property names) are rewritten before compiling.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace zu::core {

enum class RegexOutcome : std::uint8_t { Match, NoMatch, Limit };

class EcmaRegex {
 public:
  // Refuses a pattern that is not ECMA-262 as this engine reads it, with a lower-case reason.
  static std::expected<EcmaRegex, std::string> compile(std::string_view pattern,
                                                       std::uint32_t match_limit = 1'000'000);
  // Searches anywhere in the text, as ECMA-262's RegExp.prototype.test does.
  RegexOutcome search(std::string_view text) const;
  const std::string& source() const;

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

}  // namespace zu::core
