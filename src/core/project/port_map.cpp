/*
 * Tests names against a fixed ASCII word shape, independent of locale, and words the refusal with
 * the offending name quoted.
 */
#include "core/project/port_map.hpp"

#include "core/text/text.hpp"

namespace zu::core {

bool is_lower_snake_word(std::string_view name) {
  // The empty test guards the read of name[0]. The first character has a stricter rule than the
  // loop, so "_a" and "2d" are refused here.
  if (name.empty() || name[0] < 'a' || name[0] > 'z') return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

std::expected<void, std::string> check_port_name(std::string_view label, std::string_view role,
                                                 std::string_view name) {
  if (is_lower_snake_word(name)) return {};
  std::string message(label);
  message += ": ";
  message += role;
  message += " name ";
  append_quoted(message, name);
  message += " must be a lower_snake word";
  return std::unexpected(std::move(message));
}

}  // namespace zu::core
