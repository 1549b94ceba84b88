/*
 * Turns the schema's properties into flag specs, then matches the command-line words against them
 * one by one and converts each value by the kind of its spec. A bad value ends the parse at once,
 * whereas a word that names no flag is only remembered and reported after the loop, so a bad value
 * anywhere is reported first. Values are collected in the order typed and copied out at the end in
 * the order of the specs. Numbers pass through a strict grammar check before any conversion.
 */
#include "core/inputs/argument_flags.hpp"

#include <algorithm>
#include <locale.h>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "core/documents/truthy.hpp"
#include "core/inputs/input_values.hpp"
#include "core/text/text.hpp"

namespace zu::core {
namespace {

// True for an empty text too, so a caller that needs at least one digit checks that itself.
bool all_digits(std::string_view s) { return s.find_first_not_of("0123456789") == std::string_view::npos; }

// "-5", "-0.5", "-.5"; not "-5.", "-1e3" or "-x".
bool is_negative_number(std::string_view word) {
  if (!word.starts_with('-')) return false;
  const std::string_view rest = word.substr(1);
  const std::size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return !rest.empty() && all_digits(rest);
  const std::string_view fraction = rest.substr(dot + 1);
  return all_digits(rest.substr(0, dot)) && !fraction.empty() && all_digits(fraction);
}

// The boolean words compared after lower-casing. Unicode lower case maps no other character onto these
// ASCII letters, so ASCII lower-casing decides the same.
std::optional<bool> boolean_word(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c); });
  if (lower == "1" || lower == "yes" || lower == "true") return true;
  if (lower == "0" || lower == "no" || lower == "false") return false;
  return std::nullopt;
}

std::string joined(const InputFlags& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

}  // namespace

std::vector<InputFlagSpec> input_flag_specs(const JsonValue& schema) {
  std::vector<InputFlagSpec> specs;
  const JsonValue* properties = schema.find("properties");
  if (!properties || !properties->is_object()) return specs;
  for (const auto& [name, sub] : properties->as_object()) {
    std::string_view type;
    if (const JsonValue* t = sub.find("type")) {
      if (t->is_text()) {
        type = t->as_text();
      } else if (t->is_list()) {
        // The first type other than "null" decides, so ["null", "integer"] makes an integer flag.
        for (const auto& item : t->as_list())
          if (item.is_text() && item.as_text() != "null") {
            type = item.as_text();
            break;
          }
      }
    }
    const JsonValue* marker = sub.find("x-zu-file");
    const JsonValue* many = marker ? marker->find("many") : nullptr;
    const bool files = many && is_truthy(*many);
    InputFlagKind kind;
    // The scalar types are tested before the file marker: a marked property of type string still
    // takes a single text, and the marker matters only for other types, such as an array.
    if (type == "integer") {
      kind = InputFlagKind::Integer;
    } else if (type == "number") {
      kind = InputFlagKind::Number;
    } else if (type == "boolean") {
      kind = InputFlagKind::Boolean;
    } else if (type == "string") {
      kind = InputFlagKind::String;
    } else if (files) {
      kind = InputFlagKind::Files;
    } else {
      // A property with neither a scalar type nor the marker gets no spec, so a flag named after
      // it ends up as unknown.
      continue;
    }
    specs.push_back(InputFlagSpec{name, input_flag_name(name), kind});
  }
  return specs;
}

std::string invalid_number_text(std::string_view text, bool integer) {
  return fmt::format("invalid {} value: {}", integer ? "int" : "float", quote(text));
}

// Splits the text into sign, whole part, fraction and exponent and checks each before converting.
// Spaces, "inf", "nan" and hexadecimal are refused here, though strtod would accept them.
std::expected<JsonValue, std::string> parse_flag_value(std::string_view text, bool integer) {
  const auto invalid = [&] { return std::unexpected(invalid_number_text(text, integer)); };
  std::string_view rest = text;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) rest.remove_prefix(1);
  const std::size_t e = rest.find_first_of("eE");
  const std::string_view mantissa = rest.substr(0, e);
  const std::size_t dot = mantissa.find('.');
  const std::string_view whole = mantissa.substr(0, dot);
  const std::string_view fraction = dot == std::string_view::npos ? std::string_view() : mantissa.substr(dot + 1);
  // One side of the point may be empty but not both: "5." and ".5" pass, "." and the empty text
  // don't.
  if (!all_digits(whole) || !all_digits(fraction) || whole.size() + fraction.size() == 0) return invalid();
  if (e != std::string_view::npos) {
    std::string_view exponent = rest.substr(e + 1);
    if (!exponent.empty() && (exponent.front() == '+' || exponent.front() == '-')) exponent.remove_prefix(1);
    if (exponent.empty() || !all_digits(exponent)) return invalid();
  }
  // Extra leading zeros are refused: "007" and "00.5" fail, while "0" and "0.5" pass.
  if (whole.size() >= 2 && whole.front() == '0') return invalid();

  // Text without point or exponent never goes through a double, which would lose digits of large
  // integers. This holds for number inputs too, and a failure here carries the message of the
  // range check.
  if (dot == std::string_view::npos && e == std::string_view::npos) {
    auto n = check_integer_range(text);
    if (!n) return std::unexpected(std::move(n).error().message);
    return std::move(*n);
  }
  // strtod rounds to nearest and lets a too-small number become zero; the C locale fixes the point.
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", nullptr);
  // strtod needs a terminating null, which a string_view doesn't promise.
  const std::string copy(text);
  const double x = ::strtod_l(copy.c_str(), nullptr, c_locale);
  // A number too large for a double, such as "1e999", comes back as infinity.
  if (!std::isfinite(x)) return invalid();
  // An integer input may be written with a point or exponent if its value is whole: "1e3" and
  // "2.0" pass, "1.5" doesn't.
  if (integer && x - std::trunc(x) != 0) return invalid();
  auto n = number_from_f64(x);
  if (!n) return invalid();
  return std::move(*n);
}

Result<FlagValues> parse_argument_flags(const JsonValue& schema, const InputFlags& words, std::string_view target) {
  if (words.empty()) return FlagValues{};
  const std::vector<InputFlagSpec> specs = input_flag_specs(schema);
  const auto bad = [&](std::string message) {
    return fail(ErrorClass::Command, fmt::format("bad input flag in {}: {}", joined(words), message));
  };
  // Views into `words`, which outlives this call, so no copy is needed.
  std::optional<std::string_view> unknown;
  FlagValues collected;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    const InputFlagSpec* spec = nullptr;
    std::optional<std::string_view> inline_value;
    if (word.starts_with("--")) {
      const std::size_t eq = word.find('=');
      const std::string_view name = std::string_view(word).substr(0, eq);
      // Splits at the first "=", so "--a=b=c" has the value "b=c". "--a=" has an inline value that
      // is empty, and does not take the next word.
      if (eq != std::string::npos) inline_value = std::string_view(word).substr(eq + 1);
      for (const auto& s : specs)
        if (s.flag == name) {
          spec = &s;
          break;
        }
    }
    if (!spec) {
      // Only the first unknown word is kept. In "--foo 3" the "3" is unknown as well, because
      // nothing consumed it, but the message names "--foo".
      if (!unknown) unknown = word;
      continue;
    }
    std::string_view text;
    if (inline_value) {
      text = *inline_value;
    } else {
      if (i + 1 == words.size()) return bad(fmt::format("argument {}: expected one argument", spec->flag));
      const std::string& next = words[i + 1];
      // A following word that looks like a flag is not taken as the value; "-" alone and plain
      // negative numbers are. "-1e3" is refused here, yet works as "--size=-1e3" because an inline
      // value skips this test.
      if (next.starts_with('-') && next.size() >= 2 && !is_negative_number(next))
        return bad(fmt::format("argument {}: expected one argument", spec->flag));
      text = next;
      // Steps over the word just used as the value, so the loop doesn't read it as a flag.
      ++i;
    }
    switch (spec->kind) {
      case InputFlagKind::Integer:
      case InputFlagKind::Number: {
        auto n = parse_flag_value(text, spec->kind == InputFlagKind::Integer);
        if (!n) return bad(fmt::format("argument {}: {}", spec->flag, n.error()));
        // A scalar flag given twice keeps its last value.
        collected.insert_or_assign(spec->input, std::move(*n));
        break;
      }
      case InputFlagKind::Boolean: {
        const auto b = boolean_word(text);
        if (!b) return bad(fmt::format("argument {}: {} is not true or false", spec->flag, text));
        collected.insert_or_assign(spec->input, *b);
        break;
      }
      case InputFlagKind::String: collected.insert_or_assign(spec->input, std::string(text)); break;
      case InputFlagKind::Files: {
        // Each repetition of a file flag adds to the same list; try_emplace leaves an existing
        // list in place.
        auto [it, inserted] = collected.try_emplace(spec->input, JsonList{});
        it.value().as_list().emplace_back(std::string(text));
        break;
      }
    }
  }
  if (unknown)
    return fail(ErrorClass::Command,
                fmt::format("unknown input flag {}; lists and maps of {} come from --inputs", *unknown, target));
  FlagValues out;
  // Walking the specs restores schema order: "--b 1 --a 2" yields a before b if the schema lists a
  // first. Inputs without a flag are left out.
  for (const auto& spec : specs)
    if (auto it = collected.find(spec.input); it != collected.end()) out.insert_or_assign(spec.input, std::move(it.value()));
  return out;
}

}  // namespace zu::core
