/*
 * Decides what an unquoted YAML scalar means and builds its value or its refusal. classify sorts a
 * text into one Kind: exact null and boolean words first, then integers, then decimals, then the
 * doubtful spellings found by lint, and text last, as what no rule claimed. resolve_plain_scalar
 * turns that Kind into a value, while plain_scalar_is_text only asks for it, so quoting based on
 * the second agrees with reading done by the first. The shape tests scan by index, keep no state
 * between calls and accept a text only when it is used up to its end.
 */
#include "core/yaml/scalars.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "core/text/text.hpp"

namespace zu::core {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_sign(char c) { return c == '+' || c == '-'; }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `lower` must already be in lower case, since only `text` is folded.
bool equals_ignoring_case(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (ascii_lower(text[i]) != lower[i]) return false;
  return true;
}

std::size_t skip_sign(std::string_view t) { return !t.empty() && is_sign(t[0]) ? 1 : 0; }

// Returns the index after the digits, so a result equal to `i` tells the caller there were none.
std::size_t skip_digits(std::string_view t, std::size_t i) {
  while (i < t.size() && is_digit(t[i])) ++i;
  return i;
}

constexpr std::string_view kBoolOrNullWord =
    "a word that YAML 1.1 or another letter case reads as a boolean or null";
constexpr std::string_view kLeadingZero = "a number with a leading zero";
constexpr std::string_view kRadix = "a hexadecimal, octal or binary number";
constexpr std::string_view kUnderscores = "a number once its underscores are removed";
constexpr std::string_view kSexagesimal = "a sexagesimal number";
constexpr std::string_view kInfinityOrNan = "an infinity or NaN";
constexpr std::string_view kDateOrTimestamp = "a date or timestamp";

// The length bounds follow the list: "no" and "on" are the shortest words, "false" the longest.
// classify has already taken the exact "true", "false" and "null", so from there these three match
// only in another letter case, such as "True".
bool is_bool_or_null_word(std::string_view t) {
  if (t.size() < 2 || t.size() > 5) return false;
  for (std::string_view w : {"yes", "no", "on", "off", "true", "false", "null"})
    if (equals_ignoring_case(t, w)) return true;
  return false;
}

// The sign is skipped for the infinity only: "-.INF" matches, "-.nan" does not.
bool is_infinity_or_nan(std::string_view t) {
  return equals_ignoring_case(t.substr(skip_sign(t)), ".inf") || equals_ignoring_case(t, ".nan");
}

// Only texts made of these characters can be a number once their underscores are gone.
bool could_be_number_without_underscores(std::string_view t) {
  for (char c : t) {
    bool hex = is_digit(c) || (ascii_lower(c) >= 'a' && ascii_lower(c) <= 'f');
    if (!hex && c != '_' && c != '+' && c != '-' && c != '.' && c != ':' && c != 'x' && c != 'X' &&
        c != 'o' && c != 'O')
      return false;
  }
  return true;
}

// Tries the number shapes on a copy without underscores: "1_000" becomes "1000" and counts as a
// number. A lone "_" becomes empty, which no shape accepts, so it stays text. The character filter
// spares ordinary words with underscores the copy.
bool is_number_once_underscores_removed(std::string_view t) {
  if (t.find('_') == std::string_view::npos || !could_be_number_without_underscores(t)) return false;
  std::string bare;
  bare.reserve(t.size());
  for (char c : t)
    if (c != '_') bare.push_back(c);
  return decimal_form(bare) != DecimalForm::None || is_radix_integer(bare) || is_sexagesimal(bare);
}

// The order decides which reason is reported when several fit. "0x1_F" is named a radix number
// because is_radix_integer takes underscores itself and is asked before the underscore test. An
// empty result means nothing doubtful was found.
std::string_view lint(std::string_view t, DecimalForm form) {
  if (is_bool_or_null_word(t)) return kBoolOrNullWord;
  if (form == DecimalForm::LeadingZero) return kLeadingZero;
  if (is_radix_integer(t)) return kRadix;
  if (is_number_once_underscores_removed(t)) return kUnderscores;
  if (is_sexagesimal(t)) return kSexagesimal;
  if (is_infinity_or_nan(t)) return kInfinityOrNan;
  if (is_date_or_timestamp(t)) return kDateOrTimestamp;
  return {};
}

enum class Kind { Null, True, False, Integer, Decimal, Ambiguous, Text };

struct Meaning {
  Kind kind;
  std::string_view lint = {};
};

// The texts that resolve to themselves are the ones that reach the last line, so a new rule here
// also changes what plain_scalar_is_text answers.
Meaning classify(std::string_view t) {
  if (t.empty() || t == "~" || t == "null") return {Kind::Null};
  if (t == "true") return {Kind::True};
  if (t == "false") return {Kind::False};
  std::size_t start = skip_sign(t);
  std::size_t end = skip_digits(t, start);
  // A single "0" is an integer, also with a sign, but "012" is not: it goes on to decimal_form,
  // which reports LeadingZero, and lint then refuses it.
  if (end == t.size() && end > start && (end - start == 1 || t[start] != '0')) return {Kind::Integer};
  DecimalForm form = decimal_form(t);
  if (form == DecimalForm::Decimal) return {Kind::Decimal};
  if (std::string_view found = lint(t, form); !found.empty()) return {Kind::Ambiguous, found};
  return {Kind::Text};
}

// Whether a decimal text that the float reader found out of range is too large (rather than too small):
// the power of ten of its first significant digit decides.
bool decimal_overflows(std::string_view t) {
  std::size_t i = skip_sign(t);
  long long power = 0;
  bool found = false;
  std::size_t int_end = skip_digits(t, i);
  for (std::size_t k = i; k < int_end && !found; ++k)
    if (t[k] != '0') {
      // Digits after the first significant one give its power: in "123e306" the 1 stands for 10^2,
      // and the exponent raises it to 10^308.
      power = static_cast<long long>(int_end - k) - 1;
      found = true;
    }
  std::size_t k = int_end;
  if (k < t.size() && t[k] == '.') {
    ++k;
    std::size_t frac_end = skip_digits(t, k);
    for (std::size_t f = k; f < frac_end && !found; ++f)
      if (t[f] != '0') {
        // The first digit after the point is 10^-1, so in "0.001" the 1 is at offset 2 and gives
        // -3.
        power = -static_cast<long long>(f - k) - 1;
        found = true;
      }
    k = frac_end;
  }
  if (k < t.size() && (t[k] == 'e' || t[k] == 'E')) {
    ++k;
    bool negative = k < t.size() && t[k] == '-';
    k += skip_sign(t.substr(k));
    long long exponent = 0;
    // The cap keeps a very long exponent from overflowing the arithmetic. Only digits are left
    // here, because the text has already passed decimal_form.
    for (; k < t.size(); ++k) exponent = std::min(exponent * 10 + (t[k] - '0'), 1'000'000'000LL);
    power += negative ? -exponent : exponent;
  }
  return found && power > 0;
}

std::expected<JsonValue, JsonError> read_decimal(std::string_view t) {
  // std::from_chars takes a leading minus but no leading plus, so the plus is cut off. The text is
  // not empty, since classify found a decimal in it.
  std::string_view digits = t[0] == '+' ? t.substr(1) : t;
  double x = 0;
  auto [end, ec] =
      std::from_chars(digits.data(), digits.data() + digits.size(), x, std::chars_format::general);
  // On an out-of-range result from_chars leaves `x` untouched and does not say which way it
  // failed. decimal_overflows settles it: "1e999" becomes infinity and is refused below, "1e-999"
  // becomes zero and is accepted.
  if (ec == std::errc::result_out_of_range)
    x = decimal_overflows(t) ? std::numeric_limits<double>::infinity() : 0.0;
  if (std::isinf(x))
    return std::unexpected(
        JsonError{"number_overflow", "number " + std::string(t) + " overflows to infinity"});
  return number_from_f64(x);
}

}  // namespace

// Digits are needed on at least one side of the point, so "5." and ".5" are decimals and "." is
// not. An exponent needs a digit of its own: "1e" is None.
DecimalForm decimal_form(std::string_view t) {
  std::size_t start = skip_sign(t);
  std::size_t i = skip_digits(t, start);
  std::size_t int_digits = i - start;
  std::size_t frac_digits = 0;
  bool point = i < t.size() && t[i] == '.';
  if (point) {
    std::size_t frac_end = skip_digits(t, i + 1);
    frac_digits = frac_end - i - 1;
    i = frac_end;
  }
  if (int_digits == 0 && frac_digits == 0) return DecimalForm::None;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && is_sign(t[i])) ++i;
    std::size_t exp_end = skip_digits(t, i);
    if (exp_end == i) return DecimalForm::None;
    i = exp_end;
  }
  if (i != t.size()) return DecimalForm::None;
  // Only a zero followed by another integer digit counts as leading: "0.5" is Decimal, "00.5" is
  // LeadingZero.
  return int_digits >= 2 && t[start] == '0' ? DecimalForm::LeadingZero : DecimalForm::Decimal;
}

bool is_radix_integer(std::string_view t) {
  std::size_t i = skip_sign(t);
  if (t.size() < i + 3 || t[i] != '0') return false;
  char radix = ascii_lower(t[i + 1]);
  auto allowed = [radix](char c) {
    if (c == '_') return true;
    if (radix == 'x') return is_digit(c) || (ascii_lower(c) >= 'a' && ascii_lower(c) <= 'f');
    if (radix == 'o') return c >= '0' && c <= '7';
    return c == '0' || c == '1';
  };
  if (radix != 'x' && radix != 'o' && radix != 'b') return false;
  for (std::size_t k = i + 2; k < t.size(); ++k)
    if (!allowed(t[k])) return false;
  return true;
}

// Each round needs digits, so "1:" and ":30" fail, and a single group such as "130" fails the
// count after the loop. The fraction may be a bare point.
bool is_sexagesimal(std::string_view t) {
  std::size_t i = skip_sign(t);
  std::size_t groups = 0;
  for (;;) {
    std::size_t end = skip_digits(t, i);
    if (end == i) return false;
    ++groups;
    i = end;
    if (i < t.size() && t[i] == ':') {
      ++i;
      continue;
    }
    break;
  }
  if (groups < 2) return false;
  if (i < t.size() && t[i] == '.') i = skip_digits(t, i + 1);
  return i == t.size();
}

// Takes two digits when two are there. A third one is left at the cursor, where the caller's next
// expected character then fails to match.
bool take_timestamp_digits(std::string_view text, std::size_t& cursor, int least) {
  if (cursor >= text.size() || !is_digit(text[cursor])) return false;
  if (cursor + 1 < text.size() && is_digit(text[cursor + 1])) {
    cursor += 2;
    return true;
  }
  if (least == 2) return false;
  cursor += 1;
  return true;
}

bool is_date_or_timestamp(std::string_view t) {
  auto digits_at = [&](std::size_t from, std::size_t count) {
    if (from + count > t.size()) return false;
    for (std::size_t k = from; k < from + count; ++k)
      if (!is_digit(t[k])) return false;
    return true;
  };
  // A date without a time needs two-digit months and days. "2024-1-5" alone passes neither this
  // test nor the separator test below, so it stays text.
  if (t.size() == 10 && digits_at(0, 4) && t[4] == '-' && digits_at(5, 2) && t[7] == '-' && digits_at(8, 2))
    return true;

  std::size_t c = 0;
  auto take = [&](char expected) {
    if (c < t.size() && t[c] == expected) {
      ++c;
      return true;
    }
    return false;
  };
  auto blanks = [&] {
    std::size_t from = c;
    while (c < t.size() && (t[c] == ' ' || t[c] == '\t')) ++c;
    return c > from;
  };
  if (!digits_at(0, 4)) return false;
  c = 4;
  if (!take('-') || !take_timestamp_digits(t, c, 1) || !take('-') || !take_timestamp_digits(t, c, 1))
    return false;
  // Date and time are parted by one "T" or "t", or by a run of spaces and tabs.
  if (!take('T') && !take('t') && !blanks()) return false;
  if (!take_timestamp_digits(t, c, 1) || !take(':') || !take_timestamp_digits(t, c, 2) || !take(':') ||
      !take_timestamp_digits(t, c, 2))
    return false;
  if (take('.')) c = skip_digits(t, c);
  if (c == t.size()) return true;
  // Blanks may precede a zone but not end the text: after them a "Z" or a signed offset must
  // follow. The offset's minutes are optional, so "+2" and "+02:00" both pass.
  blanks();
  if (take('Z')) return c == t.size();
  if (c >= t.size() || !is_sign(t[c])) return false;
  ++c;
  if (!take_timestamp_digits(t, c, 1)) return false;
  if (c == t.size()) return true;
  return take(':') && take_timestamp_digits(t, c, 2) && c == t.size();
}

// The three refusals arise in different places: the integer range in check_integer_range, the
// overflow in read_decimal, the ambiguity here with the reason lint gave.
std::expected<JsonValue, JsonError> resolve_plain_scalar(std::string_view text) {
  Meaning m = classify(text);
  switch (m.kind) {
    case Kind::Null: return JsonValue();
    case Kind::True: return JsonValue(true);
    case Kind::False: return JsonValue(false);
    case Kind::Integer: return check_integer_range(text);
    case Kind::Decimal: return read_decimal(text);
    case Kind::Ambiguous:
      return std::unexpected(JsonError{"ambiguous_scalar", "plain scalar " + quote(text) + " is ambiguous (" +
                                                               std::string(m.lint) + "); quote it"});
    case Kind::Text: break;
  }
  return JsonValue(text);
}

bool plain_scalar_is_text(std::string_view text) { return classify(text).kind == Kind::Text; }

}  // namespace zu::core
