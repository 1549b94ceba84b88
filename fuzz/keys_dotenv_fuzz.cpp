// The .env parser: what it accepts is clean, and what it refuses is one fixed message that names an
// allowed variable and a line, never a value.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/json/utf8.hpp"
#include "providers/keys/dotenv.hpp"
#include "providers/keys/provider_table.hpp"

using namespace zu::providers;

namespace {

// The raw bytes are parsed with the provider variables as the allowed names. A refusal must match
// one of the texts in fixed_message, which checks the name and line number piece by piece, so a
// message quoting other file content aborts. Accepted pairs must have an allowed name and a
// non-empty UTF-8 value without ASCII control characters.
bool allowed(std::string_view name) {
  for (std::string_view a : kProviderVariables)
    if (a == name) return true;
  return false;
}

bool digits(std::string_view s) {
  // Lines count from 1 without padding, so "0" and "07" fail while "10" passes.
  if (s.empty() || s[0] == '0') return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// "<head><name> on line <n>" or "<head><name>".
bool names_a_variable(std::string_view message, std::string_view head, bool with_line) {
  if (!message.starts_with(head)) return false;
  std::string_view rest = message.substr(head.size());
  if (!with_line) return allowed(rest);
  std::size_t on = rest.find(" on line ");
  // The 9 is the length of " on line ". The digits must run to the end of the message, so trailing
  // text is refused.
  return on != std::string_view::npos && allowed(rest.substr(0, on)) && digits(rest.substr(on + 9));
}

bool fixed_message(std::string_view m) {
  return m == ".env must be valid UTF-8" || names_a_variable(m, ".env contains malformed assignment for ", true) ||
         names_a_variable(m, ".env contains malformed quoted value for ", true) ||
         names_a_variable(m, ".env contains duplicate key: ", false) ||
         names_a_variable(m, ".env contains an empty value for ", false) ||
         names_a_variable(m, ".env contains an unsafe value for ", false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = parse_dotenv(text, kProviderVariables);
  if (!parsed) {
    if (!fixed_message(parsed.error())) std::abort();
    return 0;
  }
  for (const auto& [name, value] : *parsed) {
    if (!allowed(name) || value.empty() || !zu::core::is_utf8(value)) std::abort();
    // Without the cast, bytes of multi-byte characters would be negative where char is signed and
    // would count as control characters.
    for (char c : value)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) std::abort();
  }
  return 0;
}
