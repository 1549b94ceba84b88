#pragma once
// The tokens of one `${{ }}` expression; positions count characters (Unicode scalar values) from 0.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace zu::core {

enum class TokenKind : std::uint8_t { Number, Text, Symbol, Name, End };

struct Token {
  std::string text;  // as written; a text literal keeps its quotes and backslashes
  std::size_t position = 0;
  TokenKind kind = TokenKind::End;
};

// The token list, always closed by one End token at the expression's length; or the first error.
std::expected<std::vector<Token>, std::string> tokenize(std::string_view expression);

// The value of a Text token: quotes dropped, each backslash dropped and the next character kept as is.
std::string unescape_text_literal(std::string_view token_text);

}  // namespace zu::core
