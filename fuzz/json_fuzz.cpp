// Arbitrary bytes through the strict parser; a value that parses must survive its canonical and
// indented texts unchanged.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <vector>

#include "core/json/json.hpp"
#include "core/json/utf8.hpp"

namespace {

// Each input is first split in two for a text-order comparison, which needs no valid JSON, and is
// then parsed whole. A refusal goes to check_error and ends the run. An accepted value is held
// against the integer rule, printed in canonical and indented form, and parsed again from both. A
// failed check ends in broken, which prints the mismatch and aborts so the fuzzer records it; it
// does not return, so later lines may rely on earlier checks.
[[noreturn]] void broken(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

void check_error(std::string_view input, const zu::core::JsonError& error) {
  static constexpr std::string_view codes[] = {"invalid_json",  "non_finite_number", "number_overflow",
                                               "duplicate_key", "lone_surrogate",    "integer_out_of_range"};
  if (std::find(std::begin(codes), std::end(codes), error.code) == std::end(codes))
    broken("unknown code", error.code);
  std::string_view m = error.message;
  if (!m.starts_with("line ")) broken("no line prefix", m);
  std::size_t line = 0;
  std::size_t i = 5;
  while (i < m.size() && m[i] >= '0' && m[i] <= '9')
    line = line * 10 + static_cast<std::size_t>(m[i++] - '0');
  std::size_t lines = 1 + static_cast<std::size_t>(std::count(input.begin(), input.end(), '\n'));
  if (line == 0 || line > lines || !m.substr(i).starts_with(": ")) broken("bad line", m);
}

// The plain form of the UTF-16 order: decode both texts whole, then compare the unit lists.
std::vector<char16_t> utf16_units(std::string_view s) {
  std::vector<char16_t> units;
  for (std::size_t i = 0; i < s.size();) {
    zu::core::Utf8Step step = zu::core::decode_utf8(s, i);
    if (step.value < 0x10000) {
      units.push_back(static_cast<char16_t>(step.value));
    } else {
      // Values above the 16-bit range become a surrogate pair. For U+1F600 the offset is 0xF600:
      // its top bits give 0xD83D and its low ten bits give 0xDE00.
      units.push_back(static_cast<char16_t>(0xD800 + ((step.value - 0x10000) >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + ((step.value - 0x10000) & 0x3FF)));
    }
    // The input may be malformed UTF-8 here, so the loop ends only if decode_utf8 reports a length
    // of at least one for bad bytes too.
    i += step.length;
  }
  return units;
}

void check_order(std::string_view input) {
  if (input.empty()) return;
  // The first byte picks the split and belongs to neither part. With 5 bytes and a first byte of
  // 7, cut is 2: a takes bytes 1 and 2, b takes bytes 3 and 4.
  std::size_t cut = static_cast<unsigned char>(input[0]) % input.size();
  std::string_view a = input.substr(1, cut), b = input.substr(std::min(input.size(), cut + 1));
  auto fast = zu::core::compare_utf16(a, b);
  auto ua = utf16_units(a), ub = utf16_units(b);
  auto plain = std::lexicographical_compare_three_way(ua.begin(), ua.end(), ub.begin(), ub.end());
  // Equal order must also mean identical bytes, so two different byte strings that decode to the
  // same units fail here.
  if (fast != plain || (fast == 0) != (a == b)) broken("compare_utf16 disagrees with the unit lists", input);
}

// An integer literal alone must read the same through the parser's quick path and the full rule.
void check_integer(std::string_view input, const zu::core::JsonValue& value) {
  if (input.empty() || !value.is_number()) return;
  std::string_view digits = input.front() == '-' ? input.substr(1) : input;
  // Fractions, exponents and surrounding spaces leave here, as they are not bare integer literals.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return;
  auto full = zu::core::check_integer_range(input);
  if (!full || !(*full == value)) broken("integer quick path differs", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zu::core;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  check_order(input);
  auto value = parse_json(input);
  if (!value) {
    check_error(input, value.error());
    return 0;
  }
  check_integer(input, *value);
  std::string canonical = canonical_json(*value);
  auto again = parse_json(canonical);
  if (!again) broken("canonical text does not parse", again.error().message);
  if (!(*again == *value)) broken("canonical text parses to another value", canonical);
  // Equal values could still be spelled differently, so the text itself is compared as well.
  if (canonical_json(*again) != canonical) broken("canonical text is not stable", canonical);
  if (digest_value(*value) != sha256_hex(canonical))
    broken("digest differs from the canonical text's", canonical);

  std::string pretty = pretty_json(*value);
  auto indented = parse_json(pretty);
  if (!indented) broken("indented text does not parse", indented.error().message);
  if (!(*indented == *value)) broken("indented text parses to another value", pretty);

  // Refusals are values; the walk itself must hold on any shape.
  (void)check_reserved_markers(*value, "fuzz");
  return 0;
}
