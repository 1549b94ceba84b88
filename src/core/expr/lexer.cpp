/*
 * Cuts an expression into tokens in one left-to-right pass and turns a quoted literal back into
 * its value. tokenize keeps two counters in step: a byte offset for slicing the source and a
 * character index for the positions shown in errors. Only quoted literals may hold characters
 * beyond ASCII, which next_char decodes. The first character that fits no token ends the pass with
 * an error.
 */
#include "core/expr/lexer.hpp"

#include <array>

#include "core/text/text.hpp"

namespace zu::core {

namespace {

// Decodes the character at byte `i` and moves `i` past it; a malformed byte reads as U+FFFD.
char32_t next_char(std::string_view s, std::size_t& i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  // A continuation byte (0x80 to 0xBF) cannot start a character and gets length 0. 0xC0 and 0xC1
  // pass here as length 2 and are caught by the minimum check below.
  std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (len == 0 || b0 > 0xF4 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t c = b0 & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      // A malformed sequence gives up one byte only, so decoding resumes at the very next byte and
      // no valid character after it is swallowed.
      ++i;
      return 0xFFFD;
    }
    c = (c << 6) | (b & 0x3F);
  }
  // Smallest code point that needs each length, indexed by length. The bytes C1 81 decode to 0x41,
  // below 0x80, and so count as malformed; surrogates are refused as well.
  static constexpr std::array<char32_t, 5> kMin = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kMin[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  return c;
}

bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_name_start(char32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_name_char(char32_t c) { return is_name_start(c) || is_digit(c); }
bool is_space(char32_t c) { return (c >= 9 && c <= 13) || c == 32; }

constexpr std::string_view kOneCharSymbols = "-+*/<>!().,[]";
constexpr std::array<std::string_view, 7> kTwoCharSymbols = {"&&", "||", "??", "==", "!=", "<=", ">="};

}  // namespace

std::expected<std::vector<Token>, std::string> tokenize(std::string_view src) {
  std::vector<Token> tokens;
  std::size_t i = 0;    // byte offset
  std::size_t pos = 0;  // character index
  auto push = [&](std::size_t start_byte, std::size_t start_pos, TokenKind kind) {
    tokens.push_back(Token{std::string(src.substr(start_byte, i - start_byte)), start_pos, kind});
  };
  while (i < src.size()) {
    const std::size_t start = i;
    const std::size_t start_pos = pos;
    std::size_t after = i;
    const char32_t c = next_char(src, after);
    if (is_space(c)) {
      i = after;
      ++pos;
      continue;
    }
    if (is_digit(c)) {
      while (i < src.size() && is_digit(static_cast<unsigned char>(src[i]))) ++i;
      // The dot joins the number only when a digit follows: "1.5" is one token, while "1.x" gives
      // a number, a dot and a name.
      if (i + 1 < src.size() && src[i] == '.' && is_digit(static_cast<unsigned char>(src[i + 1]))) {
        ++i;
        while (i < src.size() && is_digit(static_cast<unsigned char>(src[i]))) ++i;
      }
      // Digits are one byte each, so the byte distance is also the character distance.
      pos += i - start;
      push(start, start_pos, TokenKind::Number);
      continue;
    }
    if (c == '\'' || c == '"') {
      i = after;
      ++pos;
      bool closed = false;
      while (i < src.size()) {
        const char32_t d = next_char(src, i);
        ++pos;
        if (d == c) {
          closed = true;
          break;
        }
        if (d == '\\') {
          // A backslash needs a character after it on the same line. The error points at the
          // opening quote, not at the backslash.
          if (i >= src.size() || src[i] == '\n') return std::unexpected(unexpected_char(c, start_pos, src));
          next_char(src, i);
          ++pos;
        }
      }
      if (!closed) return std::unexpected(unexpected_char(c, start_pos, src));
      push(start, start_pos, TokenKind::Text);
      continue;
    }
    if (c < 0x80 && i + 1 < src.size()) {
      const std::string_view two = src.substr(i, 2);
      bool matched = false;
      // Pairs are tried before single characters, otherwise "<=" would split at "<". A lone "=",
      // "&", "|" or "?" is in neither table and ends as an error.
      for (auto sym : kTwoCharSymbols) matched = matched || sym == two;
      if (matched) {
        i += 2;
        pos += 2;
        push(start, start_pos, TokenKind::Symbol);
        continue;
      }
    }
    if (c < 0x80 && kOneCharSymbols.find(static_cast<char>(c)) != std::string_view::npos) {
      i = after;
      ++pos;
      push(start, start_pos, TokenKind::Symbol);
      continue;
    }
    if (is_name_start(c)) {
      while (i < src.size() && is_name_char(static_cast<unsigned char>(src[i]))) ++i;
      pos += i - start;
      push(start, start_pos, TokenKind::Name);
      continue;
    }
    return std::unexpected(unexpected_char(c, start_pos, src));
  }
  tokens.push_back(Token{std::string(), pos, TokenKind::End});
  return tokens;
}

std::string unescape_text_literal(std::string_view token) {
  std::string out;
  if (token.size() < 2) return out;
  const std::string_view body = token.substr(1, token.size() - 2);
  out.reserve(body.size());
  std::size_t run = 0;
  for (std::size_t k = 0; k < body.size(); ++k) {
    // Text is copied in runs between backslashes. For the body a\'b, the backslash at 1 flushes
    // "a", the quote is added, and run becomes 3, so the last append adds "b". The escaped
    // character is skipped, so a doubled backslash yields one.
    if (body[k] == '\\' && k + 1 < body.size()) {
      out.append(body, run, k - run);
      out.push_back(body[k + 1]);
      ++k;
      run = k + 1;
    }
  }
  out.append(body, run, body.size() - run);
  return out;
}

}  // namespace zu::core
