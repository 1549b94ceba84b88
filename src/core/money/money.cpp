#include "core/money/money.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "core/text/text.hpp"

namespace zu::core {
namespace {

using i128 = __int128;
constexpr i128 kI128Max = static_cast<i128>((static_cast<unsigned __int128>(1) << 127) - 1);

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// An optional sign, digits with at most one point (digits on at least one side), then optionally an
// exponent letter, an optional sign and digits.
bool is_amount_syntax(std::string_view t) {
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  std::size_t digits = 0;
  bool point = false;
  for (; i < t.size(); ++i) {
    if (is_digit(t[i])) {
      ++digits;
    } else if (t[i] == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (digits == 0) return false;
  if (i == t.size()) return true;
  if (t[i] != 'e' && t[i] != 'E') return false;
  ++i;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  const std::size_t exp_start = i;
  while (i < t.size() && is_digit(t[i])) ++i;
  return i > exp_start && i == t.size();
}

// For a well-formed amount out of the float range: whether its magnitude is above one, so that the
// nearest float is an infinity (else it is zero). The decimal position of the first non-zero digit
// plus the exponent decides.
bool overflows(std::string_view t) {
  std::size_t i = (t[0] == '+' || t[0] == '-') ? 1 : 0;
  std::int64_t position = 0;  // digits before the point from the first non-zero one
  bool seen_nonzero = false;
  bool after_point = false;
  for (; i < t.size() && t[i] != 'e' && t[i] != 'E'; ++i) {
    if (t[i] == '.') {
      after_point = true;
    } else if (!after_point) {
      if (seen_nonzero || t[i] != '0') ++position, seen_nonzero = true;
    } else if (!seen_nonzero) {
      if (t[i] == '0')
        --position;
      else
        seen_nonzero = true;
    }
  }
  std::int64_t exponent = 0;
  if (i < t.size()) {
    ++i;
    bool negative = false;
    if (t[i] == '+' || t[i] == '-') negative = t[i++] == '-';
    for (; i < t.size(); ++i)
      exponent = std::min<std::int64_t>(exponent * 10 + (t[i] - '0'), 1'000'000'000'000);
    if (negative) exponent = -exponent;
  }
  return position + exponent > 0;
}

std::string not_an_amount(std::string_view shown) {
  return fmt::format("{} is not an amount of US dollars", shown);
}

}  // namespace

namespace {

// Whether the exact value of an amount's text is above the largest amount, 9223372036854.775807
// dollars; a text whose digits do not fit a decimal is left to the float's checks.
bool exceeds_largest_amount(std::string_view text) {
  const auto d = parse_decimal(text);
  if (!d || d->mantissa <= 0) return false;
  const i128 largest = std::numeric_limits<std::int64_t>::max();
  std::int64_t shift = static_cast<std::int64_t>(d->exponent) + 6;
  i128 micros = d->mantissa;
  for (; shift > 0; --shift) {
    if (micros > largest) return true;
    micros *= 10;
  }
  bool remainder = false;
  for (; shift < 0 && micros != 0; ++shift) {
    remainder = remainder || micros % 10 != 0;
    micros /= 10;
  }
  return micros > largest || (micros == largest && remainder);
}

}  // namespace

std::expected<Usd, std::string> parse_usd(std::string_view text) {
  if (!is_amount_syntax(text)) return std::unexpected(not_an_amount(quote(text)));
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  double x = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), x);
  if (ec == std::errc::result_out_of_range) {
    const bool negative = digits.front() == '-';
    x = overflows(text) ? HUGE_VAL : 0.0;
    if (negative) x = -x;
  } else if (ec != std::errc() || end != digits.data() + digits.size()) {
    return std::unexpected(not_an_amount(quote(text)));
  }
  if (!std::isfinite(x)) return std::unexpected(not_an_amount(quote(text)));
  // The float may round a text just past the largest amount down into range: the text's own value is
  // what must fit.
  if (exceeds_largest_amount(digits)) return std::unexpected(fmt::format("{} is too large an amount of US dollars", text));
  return usd_from_text_and_float(text, x);
}

namespace {

// `usd_from_text_and_float` with the float's shortest text already written (`written`), `text` being
// what messages name.
std::expected<Usd, std::string> usd_from_written_float(std::string_view text, double x, std::string_view written) {
  if (!std::isfinite(x)) return std::unexpected(not_an_amount(text));
  if (x < 0) return std::unexpected(fmt::format("{} is negative", text));
  const auto d = parse_decimal(written);
  if (!d) return std::unexpected(not_an_amount(text));
  if (d->exponent < -6) return std::unexpected(fmt::format("{} has more than 6 decimal places", text));
  const std::int64_t shift = static_cast<std::int64_t>(d->exponent) + 6;
  i128 micros = d->mantissa;
  const auto too_large = [&] {
    return std::unexpected(fmt::format("{} is too large an amount of US dollars", text));
  };
  for (std::int64_t k = 0; k < shift && micros != 0; ++k) {
    if (micros > kI128Max / 10) return too_large();
    micros *= 10;
  }
  if (micros > std::numeric_limits<std::int64_t>::max()) return too_large();
  return Usd{static_cast<std::int64_t>(micros)};
}

}  // namespace

std::expected<Usd, std::string> usd_from_json(const JsonValue& value) {
  if (!value.is_number()) return std::unexpected(not_an_amount(json_repr(value)));
  const double x = value.number_as_double();
  const std::string written = format_number(x);
  return usd_from_written_float(written, x, written);
}

std::expected<Usd, std::string> usd_from_text_and_float(std::string_view text, double x) {
  if (!std::isfinite(x)) return std::unexpected(not_an_amount(text));
  return usd_from_written_float(text, x, format_number(x));
}

std::optional<Decimal> parse_decimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  std::string_view mantissa_text = text;
  std::int64_t exponent = 0;
  if (const auto e = text.find_first_of("eE"); e != std::string_view::npos) {
    mantissa_text = text.substr(0, e);
    std::string_view exp_text = text.substr(e + 1);
    bool exp_negative = false;
    if (!exp_text.empty() && (exp_text[0] == '+' || exp_text[0] == '-')) {
      exp_negative = exp_text[0] == '-';
      exp_text.remove_prefix(1);
    }
    if (exp_text.empty()) return std::nullopt;
    for (char c : exp_text) {
      if (!is_digit(c)) return std::nullopt;
      exponent = exponent * 10 + (c - '0');
      if (exponent > static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::max()) + 1)
        return std::nullopt;
    }
    if (exp_negative) exponent = -exponent;
    if (exponent > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  }
  if (mantissa_text.empty()) return std::nullopt;
  i128 mantissa = 0;
  std::int64_t fraction_digits = 0;
  bool point = false;
  for (char c : mantissa_text) {
    if (c == '.' && !point) {
      point = true;
      continue;
    }
    if (!is_digit(c)) return std::nullopt;
    if (mantissa > (kI128Max - (c - '0')) / 10) return std::nullopt;
    mantissa = mantissa * 10 + (c - '0');
    if (point) ++fraction_digits;
  }
  if (mantissa_text.size() == (point ? 1u : 0u)) return std::nullopt;
  exponent -= fraction_digits;
  if (exponent < std::numeric_limits<std::int32_t>::min()) return std::nullopt;
  if (mantissa == 0) {
    exponent = 0;
  } else {
    while (mantissa % 10 == 0) {
      if (exponent == std::numeric_limits<std::int32_t>::max()) return std::nullopt;
      mantissa /= 10;
      ++exponent;
    }
  }
  return Decimal{negative ? -mantissa : mantissa, static_cast<std::int32_t>(exponent)};
}

Usd scale_decimal(Usd amount, __int128 mantissa, std::uint32_t scale, std::uint64_t divisor) {
  if (amount.micros == 0 || mantissa == 0) return {0};
  i128 product;
  if (__builtin_mul_overflow(static_cast<i128>(amount.micros), mantissa, &product)) {
    return (amount.micros < 0) == (mantissa < 0) ? Usd::max() : Usd::min();
  }
  if (scale > 38) return {0};
  i128 d = 1;
  for (std::uint32_t k = 0; k < scale; ++k) d *= 10;
  if (__builtin_mul_overflow(d, static_cast<i128>(divisor == 0 ? 1 : divisor), &d)) return {0};
  // Floor division, then half to even on the remainder; the remainder is compared with D - r so that
  // nothing is doubled past the 128-bit range.
  i128 q = product / d;
  i128 r = product % d;
  if (r < 0) {
    q -= 1;
    r += d;
  }
  const i128 rest = d - r;
  if (r > rest || (r == rest && (q % 2 != 0))) q += 1;
  if (q > std::numeric_limits<std::int64_t>::max()) return Usd::max();
  if (q < std::numeric_limits<std::int64_t>::min()) return Usd::min();
  return {static_cast<std::int64_t>(q)};
}

Usd usd_to_micros(const JsonValue* value) {
  if (value == nullptr || !value->is_number()) return {0};
  if (value->is_u64()) {
    std::uint64_t v = value->as_u64();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return Usd::max();
    return Usd{static_cast<std::int64_t>(v)} * 1'000'000;
  }
  if (value->is_i64()) return Usd{value->as_i64()} * 1'000'000;
  const double x = value->as_f64();
  if (!std::isfinite(x)) return {0};
  const auto d = parse_decimal(format_number(x));
  if (!d) return {0};
  const std::int64_t shift = static_cast<std::int64_t>(d->exponent) + 6;
  if (shift < 0) return scale_decimal(Usd{1}, d->mantissa, static_cast<std::uint32_t>(std::min<std::int64_t>(-shift, 39)), 1);
  i128 micros = d->mantissa;
  for (std::int64_t k = 0; k < shift && micros != 0; ++k) {
    if (micros > kI128Max / 10 || micros < -(kI128Max / 10)) return micros > 0 ? Usd::max() : Usd::min();
    micros *= 10;
  }
  if (micros > std::numeric_limits<std::int64_t>::max()) return Usd::max();
  if (micros < std::numeric_limits<std::int64_t>::min()) return Usd::min();
  return Usd{static_cast<std::int64_t>(micros)};
}

JsonValue micros_to_value(Usd amount) {
  return *number_from_f64(static_cast<double>(amount.micros) / 1'000'000.0);
}

std::string format_micros(Usd amount) {
  // Fixed notation with a precision rounds the float's exact value, ties to even, as printf's "%.2f"
  // does, which is the rounding wanted here.
  char buffer[64];
  buffer[0] = '$';
  const auto written = std::to_chars(buffer + 1, buffer + sizeof buffer, static_cast<double>(amount.micros) / 1'000'000.0,
                                     std::chars_format::fixed, 2);
  return std::string(buffer, written.ptr);
}

std::string format_four_decimals(Usd amount) {
  // In integers: the amount's magnitude in ten-thousandths of a dollar, ties to the even neighbour.
  bool negative = amount.micros < 0;
  unsigned __int128 magnitude = negative ? static_cast<unsigned __int128>(-(static_cast<__int128>(amount.micros)))
                                         : static_cast<unsigned __int128>(amount.micros);
  unsigned __int128 units = magnitude / 100;
  unsigned remainder = static_cast<unsigned>(magnitude % 100);
  if (remainder > 50 || (remainder == 50 && units % 2 == 1)) ++units;
  auto whole = static_cast<std::uint64_t>(units / 10'000);
  auto fraction = static_cast<unsigned>(units % 10'000);
  bool shows_sign = negative && units != 0;
  return fmt::format("{}{}.{:04}", shows_sign ? "-" : "", whole, fraction);
}

std::string usd_display(Usd amount) {
  return format_number(static_cast<double>(amount.micros) / 1'000'000.0);
}

}  // namespace zu::core
