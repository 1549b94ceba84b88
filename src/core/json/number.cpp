// The number rules shared by JSON, YAML scalars and expressions, and the one text form of a number.

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "core/json/json.hpp"
#include "core/json/number.hpp"
#include "core/json/utf8.hpp"

namespace zu::core {

namespace {

// Decides which numbers are held as integers and which as floats, checks integer literals, and
// writes a double in one canonical text. Integral values up to 2^53 in magnitude become 64-bit
// integers, while other finite values stay doubles. check_integer_range leans on the writer: it
// reads the literal into a double, formats that with format_number and compares the texts, so a
// change to write_number also changes which literals are accepted.
constexpr double kTwo53 = 9007199254740992.0;

JsonError range_error(std::string_view literal) {
  return {
      "integer_out_of_range",
      literal_excerpt(literal) +
          " is beyond the integers a number holds exactly (2^53 = 9007199254740992); quote it if it is an "
          "identifier, and give its input the string type"};
}

}  // namespace

// The value must already be known to lie within 2^53, because casting a double outside the 64-bit
// range is undefined.
JsonValue integral_number(double x) {
  if (x < 0) return JsonValue(static_cast<std::int64_t>(x));
  return JsonValue(static_cast<std::uint64_t>(x));
}

// NaN and the infinities fail the magnitude comparison, so they need no test of their own.
bool is_small_integral(double x) { return std::fabs(x) <= kTwo53 && std::trunc(x) == x; }

std::expected<JsonValue, JsonError> check_integer_range(std::string_view t) {
  std::string_view s = t;
  bool plus = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    plus = s.front() == '+';
    s.remove_prefix(1);
  }
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos)
    return std::unexpected(
        JsonError{"integer_out_of_range", literal_excerpt(t) + " is not an integer literal"});
  std::string_view sig = s;
  std::size_t zeros = sig.find_first_not_of('0');
  // An all-zero literal keeps one digit, so 000 is compared as 0.
  sig = zeros == std::string_view::npos ? sig.substr(sig.size() - 1) : sig.substr(zeros);
  // The largest double has 309 digits, so a longer literal cannot be held, and the digits written
  // below fit their 400 bytes.
  if (sig.size() > 309) return std::unexpected(range_error(t));

  // std::from_chars reads a minus sign but refuses a plus.
  std::string_view unsigned_t = plus ? t.substr(1) : t;
  double v = 0;
  auto [ptr, ec] = std::from_chars(unsigned_t.data(), unsigned_t.data() + unsigned_t.size(), v);
  if (ec != std::errc() || ptr != unsigned_t.data() + unsigned_t.size() || std::isinf(v))
    return std::unexpected(range_error(t));

  std::string canonical = format_number(v);
  // -0 formats as 0, hence the second test. 100000000000000000000 matches its own canonical text
  // but is above 2^53, so it is held as a float.
  if (canonical == unsigned_t || s == "0") {
    if (std::fabs(v) <= kTwo53) return integral_number(v);
    return JsonValue::float_unchecked(v);
  }
  // Every float this large is integral, so its exact digits say whether the literal was held exactly.
  std::array<char, 400> full;
  auto written =
      std::to_chars(full.data(), full.data() + full.size(), std::fabs(v), std::chars_format::fixed, 0);
  // 9007199254740993 reads as 9007199254740992, so the digits differ and it is out of range.
  // 18446744073709551616 is held exactly and goes on to the last message, which asks for
  // 18446744073709552000.
  if (std::string_view(full.data(), written.ptr - full.data()) != sig) return std::unexpected(range_error(t));
  if (canonical.find('e') != std::string::npos)
    return std::unexpected(JsonError{
        "integer_out_of_range", literal_excerpt(t) + " is not written in canonical form; it is the number " +
                                    canonical + ", so write it with a fraction or an exponent"});
  return std::unexpected(JsonError{
      "integer_out_of_range", literal_excerpt(t) + " is not written in canonical form; write " + canonical});
}

std::expected<JsonValue, JsonError> number_from_f64(double x) {
  if (std::isnan(x))
    return std::unexpected(JsonError{"non_finite_number", "NaN is not a number ZU can hold"});
  if (std::isinf(x))
    return std::unexpected(
        JsonError{"non_finite_number", std::string(x < 0 ? "-inf" : "inf") + " is not a number ZU can hold"});
  if (is_small_integral(x)) return integral_number(x);
  return JsonValue::float_unchecked(x);
}

void write_number(std::string& out, double x) {
  if (std::isnan(x)) {
    out += "NaN";
    return;
  }
  if (std::isinf(x)) {
    out += x < 0 ? "-Infinity" : "Infinity";
    return;
  }
  if (x == 0) {
    out += '0';
    return;
  }
  if (x < 0) {
    out += '-';
    x = -x;
  }
  // Shortest round-trip digits in scientific form: d[.ddd]e±xx.
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  const char* e = static_cast<const char*>(std::memchr(buf, 'e', res.ptr - buf));
  char digits[20];
  int k = 0;
  for (const char* p = buf; p < e; ++p)
    if (*p != '.') digits[k++] = *p;
  int exp10 = 0;
  // A plus is stepped over for std::from_chars; a minus is left for it to read.
  std::from_chars(e + (e[1] == '+' ? 2 : 1), res.ptr, exp10);
  // The point falls after the first n of the k digits. 123.45 has digits 12345, k 5 and n 3;
  // 0.000001 has n -5 and is written out; 1.5e-7 has n -6 and takes the exponent form.
  int n = exp10 + 1;
  if (k <= n && n <= 21) {
    out.append(digits, k);
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out.append(digits, n);
    out += '.';
    out.append(digits + n, k - n);
  } else if (-6 < n && n <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out.append(digits, k);
  } else {
    out += digits[0];
    if (k > 1) {
      out += '.';
      out.append(digits + 1, k - 1);
    }
    out += 'e';
    out += n - 1 > 0 ? '+' : '-';
    char eb[8];
    auto er = std::to_chars(eb, eb + sizeof eb, n - 1 > 0 ? n - 1 : 1 - n);
    out.append(eb, er.ptr);
  }
}

std::string format_number(double x) {
  std::string out;
  write_number(out, x);
  return out;
}

std::string literal_excerpt(std::string_view text) {
  std::size_t i = 0;
  int count = 0;
  while (i < text.size() && count < 40) {
    // A byte outside any valid sequence counts as one character, so the loop advances on malformed
    // text too.
    i += utf8_sequence_length(text, i);
    ++count;
  }
  if (i >= text.size()) return std::string(text);
  std::string out(text.substr(0, i));
  out += "\xE2\x80\xA6";
  return out;
}

}  // namespace zu::core
