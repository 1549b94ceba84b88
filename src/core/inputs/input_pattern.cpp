#include "core/inputs/input_pattern.hpp"

#include <algorithm>
#include <cstdint>

namespace zu::core {
namespace {

constexpr std::int64_t kPatternProgramBytes = 10 << 20;
constexpr int kPatternNesting = 250;

// How deep groups and bracketed classes nest, escapes and class contents aside. RE2's own nesting
// limit is far deeper than ours.
int pattern_nesting(std::string_view p) {
  int depth = 0, deepest = 0, in_class = 0;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '\\') {
      ++i;
      continue;
    }
    if (in_class) {
      if (c == '[') {
        ++in_class;
        deepest = std::max(deepest, depth + in_class);
      } else if (c == ']') {
        --in_class;
      }
      continue;
    }
    if (c == '[') {
      in_class = 1;
      if (i + 1 < p.size() && p[i + 1] == ']') ++i;  // a leading ] is a member of the class
      deepest = std::max(deepest, depth + 1);
    } else if (c == '(') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ')' && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

RE2::Options make_options() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingUTF8);
  options.set_log_errors(false);
  // The engine keeps about two thirds of its memory for the forward program.
  options.set_max_mem(kPatternProgramBytes * 3 / 2);
  return options;
}

// The options every input pattern is compiled and matched with.
const RE2::Options& input_pattern_options() {
  static const RE2::Options options = make_options();
  return options;
}

}  // namespace

std::unique_ptr<RE2> compile_input_pattern(std::string_view pattern) {
  if (pattern_nesting(pattern) > kPatternNesting) return nullptr;
  auto re = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), input_pattern_options());
  if (!re->ok()) return nullptr;
  return re;
}

}  // namespace zu::core
