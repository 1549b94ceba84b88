// Decimal amounts against a second reading done on decimal digit strings: the same count or the same
// refusal for every text and scale, and never undefined behaviour on the way.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "core/text/unicode_space.hpp"
#include "providers/wire/decimal_amount.hpp"

namespace {

// The limits are kept as digit strings so that at_most can compare a value of any length with
// them, without arithmetic that could overflow.
const std::string kMax64 = "9223372036854775807";
const std::string kMax128 = "170141183460469231731687303715884105727";

// Zero of any length becomes the empty string, so callers test for zero with empty(); "007" gives
// "7".
std::string strip_zeros(std::string s) {
  std::size_t i = s.find_first_not_of('0');
  return i == std::string::npos ? std::string() : s.substr(i);
}

// a <= b for digit strings without leading zeros.
bool at_most(const std::string& a, const std::string& b) {
  // Without leading zeros the longer string is the larger number, and at equal length character
  // order is numeric order.
  return a.size() != b.size() ? a.size() < b.size() : a <= b;
}

// Long multiplication, with out holding plain values 0 to 9 until the end: 12 times 34 leaves 0,
// 4, 0, 8 and returns "408".
std::string times(const std::string& a, const std::string& b) {
  std::string out(a.size() + b.size(), 0);
  for (std::size_t i = a.size(); i-- > 0;) {
    int carry = 0;
    for (std::size_t j = b.size(); j-- > 0;) {
      int v = out[i + j + 1] + (a[i] - '0') * (b[j] - '0') + carry;
      out[i + j + 1] = static_cast<char>(v % 10);
      carry = v / 10;
    }
    // No earlier row has touched out[i], so it is 0 here and takes the carry, at most 9, as one
    // digit.
    out[i] = static_cast<char>(out[i] + carry);
  }
  for (char& c : out) c = static_cast<char>(c + '0');
  return strip_zeros(out);
}

// Trailing nines turn to zeros first: "199" gives "200", and "99" runs out of digits and gives
// "100".
std::string plus_one(std::string s) {
  std::size_t i = s.size();
  while (i > 0 && s[i - 1] == '9') s[--i] = '0';
  if (i == 0) return "1" + s;
  ++s[i - 1];
  return s;
}

std::optional<std::int64_t> to_int64(const std::string& digits) {
  if (digits.empty()) return 0;
  // The bound must be tested before stoll, which throws on a number out of range.
  if (!at_most(digits, kMax64)) return std::nullopt;
  return std::stoll(digits);
}

// Rounds up to a whole count: "0.0015" at scale 1000 gives digits "15", product "15000" and four
// places to cut, so "1" with rest "5000" becomes 2.
std::optional<std::int64_t> reference(std::string_view text, std::int64_t scale) {
  std::string_view s = zu::core::trim_unicode_space(text);
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  std::string integer, fraction;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') integer += s[i++];
  bool point = i < s.size() && s[i] == '.';
  if (point) {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') fraction += s[i++];
  }
  if (integer.empty() && fraction.empty()) return std::nullopt;
  std::string exponent_digits;
  bool exponent_negative = false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) exponent_negative = s[i++] == '-';
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') exponent_digits += s[i++];
    if (exponent_digits.empty()) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // The exponent must fit 64 signed bits.
  std::string e_abs = strip_zeros(exponent_digits);
  if (!at_most(e_abs, exponent_negative ? "9223372036854775808" : kMax64)) return std::nullopt;
  // Exponent of the last digit, kept as sign and magnitude in 128 bits.
  __int128 e = 0;
  for (char c : e_abs) e = e * 10 + (c - '0');
  if (exponent_negative) e = -e;
  e -= static_cast<__int128>(fraction.size());
  std::string digits = strip_zeros(integer + fraction);
  // Zero is settled before sign and scale are looked at, so "-0" is 0 even at scale -7.
  if (digits.empty()) return 0;
  if (negative || scale < 1 || digits.size() > 30) return std::nullopt;
  std::string product = times(digits, std::to_string(scale));
  if (!at_most(product, kMax128)) return std::nullopt;
  if (e >= 0) {
    if (e > 38) return std::nullopt;
    return to_int64(product + std::string(static_cast<std::size_t>(e), '0'));
  }
  const __int128 k = -e;
  // The product is below 10^39, so dividing by at least that leaves a fraction above 0, which
  // rounds up to 1.
  if (k > 38) return 1;
  const std::size_t cut = static_cast<std::size_t>(k);
  std::string whole = product.size() > cut ? product.substr(0, product.size() - cut) : std::string();
  std::string rest = product.size() > cut ? product.substr(product.size() - cut) : product;
  if (strip_zeros(rest).size() != 0) whole = plus_one(whole.empty() ? "0" : whole);
  return to_int64(strip_zeros(whole));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  constexpr std::int64_t kScales[] = {1000, 1000000, 10000, 1, 0, -7, std::numeric_limits<std::int64_t>::max(), 3};
  std::int64_t scale = kScales[data[0] % 8];
  const char* text = reinterpret_cast<const char*>(data + 1);
  std::size_t length = size - 1;
  // High first bytes take the scale from the next eight bytes; shorter inputs keep the one from
  // the table.
  if (data[0] >= 248 && size >= 9) {
    std::memcpy(&scale, data + 1, 8);
    text += 8;
    length -= 8;
  }
  const std::string_view view(text, length);
  if (zu::providers::parse_decimal_amount(view, scale) != reference(view, scale)) std::abort();
  return 0;
}
