#pragma once
// The YAML writer: a JsonValue as block-style YAML with two-space indentation, texts double-quoted
// wherever a plain scalar would not load back as the same text.

#include <expected>
#include <string>
#include <string_view>

#include "core/json/json.hpp"

namespace zu::core {

// The longest simple key, in characters as written, that a YAML reader accepts.
inline constexpr std::size_t kMaxYamlKeyLength = 1024;

// The whole text, ending with a line feed. Refuses what the loader could not read back: a key longer than
// kMaxYamlKeyLength as written ("key_too_long"), a text that is not UTF-8 ("invalid_utf8"), a value inside
// more than 512 collections ("nested_too_deeply").
std::expected<std::string, JsonError> write_yaml(const JsonValue& value);
// The inline text of a scalar or an empty collection.
std::string scalar_text(const JsonValue& value);
bool needs_quotes(std::string_view text);
// The double-quoted form, with YAML escapes.
std::string quoted(std::string_view text);

}  // namespace zu::core
