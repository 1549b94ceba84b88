#include "core/util/environment.hpp"

#include <cstdlib>

#include "core/json/utf8.hpp"

namespace zu::core {

std::optional<std::string> ProcessEnvironment::get(std::string_view name) const {
  // A name with a NUL or "=" names no variable; getenv would read a different one.
  if (name.empty() || name.find('\0') != std::string_view::npos || name.find('=') != std::string_view::npos)
    return std::nullopt;
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  std::string_view text(value);
  if (!is_utf8(text)) return std::nullopt;
  return std::string(text);
}

std::optional<std::string> MapEnvironment::get(std::string_view name) const {
  auto it = variables_.find(name);
  if (it == variables_.end() || !is_utf8(it->second)) return std::nullopt;
  return it->second;
}

}  // namespace zu::core
