/*
 * Turns bytes into base64 text and back through one encoder and one decoder, which the public
 * functions call with the standard or the URL-safe alphabet. Decoding looks characters up in
 * reverse tables built at compile time. decode_base64 takes the padding off first, because the
 * decoder accepts none.
 */
#include "core/text/base64.hpp"

#include <array>
#include <cstdint>

namespace zu::core {

namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using Table = std::array<std::int8_t, 256>;

constexpr Table make_table(const char* alphabet) {
  Table t{};
  // 0 is the value of the alphabet's first character, so characters outside it need -1.
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}

constexpr Table kStandardTable = make_table(kStandard);
constexpr Table kUrlTable = make_table(kUrl);

std::string encode(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size(), i = 0;
  for (; i + 3 <= n; i += 3) {
    std::uint32_t v = (std::uint32_t(p[i]) << 16) | (std::uint32_t(p[i + 1]) << 8) | p[i + 2];
    // v holds 24 bits, so the top index needs no mask: "Man" is 0x4D616E and gives 19, 22, 5, 46,
    // which is "TWFu".
    char quad[4] = {alphabet[v >> 18], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63], alphabet[v & 63]};
    out.append(quad, 4);
  }
  if (std::size_t rest = n - i; rest > 0) {
    // One byte left gives two characters and two bytes give three, with the missing bits zero: "M"
    // becomes "TQ", then "==" if padded.
    std::uint32_t v = std::uint32_t(p[i]) << 16;
    if (rest == 2) v |= std::uint32_t(p[i + 1]) << 8;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (pad) out.append(rest == 2 ? 1 : 2, '=');
  }
  return out;
}

// Decodes `text` (no padding left in it) of `len` significant characters; refuses a character outside
// the table, a lone final character and unused bits that are not zero.
std::optional<std::string> decode(std::string_view text, const Table& table) {
  std::size_t n = text.size();
  // A single character left over carries 6 bits, too few for a byte.
  if (n % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(n / 4 * 3 + 2);
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    int a = table[p[i]], b = table[p[i + 1]], c = table[p[i + 2]], d = table[p[i + 3]];
    // A -1 keeps the sign bit set through the OR, so one test covers all four lookups.
    if ((a | b | c | d) < 0) return std::nullopt;
    std::uint32_t v = (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) | (std::uint32_t(c) << 6) | d;
    char three[3] = {char(v >> 16), char((v >> 8) & 0xFF), char(v & 0xFF)};
    out.append(three, 3);
  }
  std::size_t rest = n - i;
  if (rest == 2) {
    int a = table[p[i]], b = table[p[i + 1]];
    // Two characters carry 12 bits for one byte, so the last four must be zero: "TQ" is "M", while
    // "TR" (b is 17) is refused.
    if ((a | b) < 0 || (b & 0x0F) != 0) return std::nullopt;
    out += char((a << 2) | (b >> 4));
  } else if (rest == 3) {
    int a = table[p[i]], b = table[p[i + 1]], c = table[p[i + 2]];
    if ((a | b | c) < 0 || (c & 0x03) != 0) return std::nullopt;
    out += char((a << 2) | (b >> 4));
    out += char(((b & 0x0F) << 4) | (c >> 2));
  }
  return out;
}

}  // namespace

std::string encode_base64(std::string_view bytes) { return encode(bytes, kStandard, true); }

std::optional<std::string> decode_base64(std::string_view text) {
  // This makes padding compulsory: "TQ" would pass the decoder but is refused here.
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  // '=' is outside the table, so padding anywhere but the end refuses the text.
  return decode(text.substr(0, text.size() - pad), kStandardTable);
}

std::string encode_base64url(std::string_view bytes) { return encode(bytes, kUrl, false); }

std::optional<std::string> decode_base64url(std::string_view text) { return decode(text, kUrlTable); }

}  // namespace zu::core
