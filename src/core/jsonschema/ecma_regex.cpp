/*
 * Turns an ECMA-262 pattern into one that PCRE2 reads the same way, compiles it and searches text
 * with it. compile() sends the pattern through translate_ecma_pattern, which walks it once,
 * rewrites some constructs and refuses others; PCRE2 then checks the remaining syntax. The
 * compiled code and its match context live in an Impl that copies of an EcmaRegex share and that
 * is not changed after compile(). search() keeps its scratch space per thread, so threads can use
 * one compiled pattern at the same time.
 */
#include "core/jsonschema/ecma_regex.hpp"

// Must stand before pcre2.h, which uses the width to map generic names such as pcre2_match to the
// 8-bit library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fmt/format.h>

namespace zu::core {
namespace {

// ECMA-262 WhiteSpace and LineTerminator, as the members of a character class.
constexpr std::string_view kSpaceMembers =
    "\\t\\n\\x{0b}\\f\\r "
    "\\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}\\x{202f}\\x{205f}\\x{3000}\\x{feff}";

// Maps a long general category name to the short one PCRE2 knows. "Letter" gives "L";
// "gc=Uppercase_Letter" matches no alias, loses its prefix and gives "Lu" on the second call. A
// short name, or one with another key such as "Script=Greek", comes back unchanged and PCRE2
// decides whether it exists. The result views the static table or the argument, so it must be used
// while the pattern text lives.
std::string_view property_name(std::string_view name) {
  struct Alias {
    std::string_view from, to;
  };
  static constexpr Alias aliases[] = {
      {"Letter", "L"},
      {"Cased_Letter", "LC"},
      {"Uppercase_Letter", "Lu"},
      {"Lowercase_Letter", "Ll"},
      {"Titlecase_Letter", "Lt"},
      {"Modifier_Letter", "Lm"},
      {"Other_Letter", "Lo"},
      {"Mark", "M"},
      {"Combining_Mark", "M"},
      {"Nonspacing_Mark", "Mn"},
      {"Spacing_Mark", "Mc"},
      {"Enclosing_Mark", "Me"},
      {"Number", "N"},
      {"Decimal_Number", "Nd"},
      {"digit", "Nd"},
      {"Letter_Number", "Nl"},
      {"Other_Number", "No"},
      {"Punctuation", "P"},
      {"punct", "P"},
      {"Connector_Punctuation", "Pc"},
      {"Dash_Punctuation", "Pd"},
      {"Open_Punctuation", "Ps"},
      {"Close_Punctuation", "Pe"},
      {"Initial_Punctuation", "Pi"},
      {"Final_Punctuation", "Pf"},
      {"Other_Punctuation", "Po"},
      {"Symbol", "S"},
      {"Math_Symbol", "Sm"},
      {"Currency_Symbol", "Sc"},
      {"Modifier_Symbol", "Sk"},
      {"Other_Symbol", "So"},
      {"Separator", "Z"},
      {"Space_Separator", "Zs"},
      {"Line_Separator", "Zl"},
      {"Paragraph_Separator", "Zp"},
      {"Other", "C"},
      {"Control", "Cc"},
      {"cntrl", "Cc"},
      {"Format", "Cf"},
      {"Surrogate", "Cs"},
      {"Private_Use", "Co"},
      {"Unassigned", "Cn"},
  };
  for (const auto& a : aliases)
    if (a.from == name) return a.to;
  if (auto eq = name.find('='); eq != std::string_view::npos) {
    auto key = name.substr(0, eq);
    if (key == "General_Category" || key == "gc") return property_name(name.substr(eq + 1));
  }
  return name;
}

// Letters of either case count from 10, so 'b' and 'B' both give 11; -1 marks a character that is
// no hex digit.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads exactly n hex digits at p[i]; -1 when they are not there.
long read_hex(std::string_view p, std::size_t i, std::size_t n) {
  // Tested before any indexing, so callers may pass an i that lies at or past the end of the
  // pattern.
  if (i + n > p.size()) return -1;
  long v = 0;
  for (std::size_t k = 0; k < n; ++k) {
    int h = hex_value(p[i + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The PCRE2 pattern for an ECMA-262 one, or why it cannot be one.
std::expected<std::string, std::string> translate_ecma_pattern(std::string_view p) {
  std::string out;
  out.reserve(p.size() + 16);
  // Several escapes, and a bare '[', translate differently between the brackets of a character
  // class.
  bool in_class = false;
  // Each branch leaves i on the last character it consumed, because the loop itself steps to the
  // next one.
  for (std::size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    if (c == '\\') {
      if (i + 1 >= p.size()) return std::unexpected("the pattern ends with a lone backslash");
      char e = p[++i];
      switch (e) {
        // PCRE2 is compiled here without PCRE2_UCP, so \d and \w cover ASCII alone, as in
        // ECMA-262, and can pass through unchanged.
        case 'd':
        case 'D':
        case 'w':
        case 'W':
        case 't':
        case 'n':
        case 'r':
        case 'f':
          out.push_back('\\');
          out.push_back(e);
          break;
        case 'b':
        case 'B':
          // Inside a class ECMA-262's \b is a backspace.
          if (in_class && e == 'b')
            out += "\\x{08}";
          else if (in_class)
            return std::unexpected("\\B is not allowed in a character class");
          else
            out.append("\\").push_back(e);
          break;
        case 'v': out += "\\x{0b}"; break;
        case 's':
          // Inside a class the members join the class that is already open; outside they need
          // brackets of their own.
          if (in_class)
            out += kSpaceMembers;
          else
            out.append("[").append(kSpaceMembers).append("]");
          break;
        case 'S':
          if (in_class)
            out += "\\S";
          else
            out.append("[^").append(kSpaceMembers).append("]");
          break;
        case 'c': {
          if (i + 1 < p.size() &&
              ((p[i + 1] >= 'a' && p[i + 1] <= 'z') || (p[i + 1] >= 'A' && p[i + 1] <= 'Z'))) {
            // The low five bits of the letter give the control character: 'J' is 74, 74 & 31 is
            // 10, so \cJ becomes \x{a}. A lower-case 'j' gives the same. The doubled braces in the
            // format string print as single ones.
            out += fmt::format("\\x{{{:x}}}", p[i + 1] & 31);
            ++i;
          } else {
            return std::unexpected("\\c is not followed by a letter");
          }
          break;
        }
        case 'x': {
          long v = read_hex(p, i + 1, 2);
          if (v < 0) return std::unexpected("\\x is not followed by two hexadecimal digits");
          out += fmt::format("\\x{{{:x}}}", v);
          i += 2;
          break;
        }
        case 'u': {
          long v = -1;
          if (i + 1 < p.size() && p[i + 1] == '{') {
            auto close = p.find('}', i + 2);
            // One to six digits are accepted, which keeps v well inside a long before it is
            // compared with 0x10FFFF.
            if (close == std::string_view::npos || close == i + 2 || close - i - 2 > 6)
              return std::unexpected("\\u{ is not a code point escape");
            v = read_hex(p, i + 2, close - i - 2);
            if (v < 0 || v > 0x10FFFF) return std::unexpected("\\u{ is not a code point escape");
            i = close;
          } else {
            v = read_hex(p, i + 1, 4);
            if (v < 0) return std::unexpected("\\u is not followed by four hexadecimal digits");
            i += 4;
            if (v >= 0xD800 && v <= 0xDBFF && p.substr(i + 1, 2) == "\\u") {
              long lo = read_hex(p, i + 3, 4);
              if (lo >= 0xDC00 && lo <= 0xDFFF) {
                v = 0x10000 + ((v - 0xD800) << 10) + (lo - 0xDC00);
                i += 6;
              }
            }
          }
          if (v >= 0xD800 && v <= 0xDFFF) return std::unexpected("the pattern holds a lone surrogate");
          out += fmt::format("\\x{{{:x}}}", v);
          break;
        }
        case 'p':
        case 'P': {
          // PCRE2 would also take \pL without braces, but ECMA-262 has no such form.
          if (i + 1 >= p.size() || p[i + 1] != '{') return std::unexpected("\\p is not followed by {");
          auto close = p.find('}', i + 2);
          if (close == std::string_view::npos) return std::unexpected("\\p{ is not closed");
          auto name = p.substr(i + 2, close - i - 2);
          out.append("\\").push_back(e);
          out.append("{").append(property_name(name)).append("}");
          i = close;
          break;
        }
        // The group name in angle brackets is copied afterwards as ordinary characters.
        case 'k': out += "\\k"; break;
        case '0':
          if (i + 1 < p.size() && p[i + 1] >= '0' && p[i + 1] <= '9')
            return std::unexpected("octal escapes are not allowed");
          out += "\\x{0}";
          break;
        default:
          if (e >= '1' && e <= '9') {
            out.push_back('\\');
            // A letter that gets this far may mean something of PCRE2's own, such as \A or \Q, so
            // it is refused instead of handed on.
            out.push_back(e);
          } else if (is_ascii_alnum(e)) {
            return std::unexpected(fmt::format("\\{} is not an escape of ECMA-262", e));
          } else {
            // An escaped punctuation or non-ASCII character stands for itself.
            out.push_back('\\');
            out.push_back(e);
          }
      }
      continue;
    }
    if (in_class) {
      if (c == ']') in_class = false;
      // Escaped so that PCRE2 does not read text like [:alpha:] within a class as a POSIX class
      // name.
      if (c == '[') {
        out += "\\[";
        continue;
      }
      out.push_back(c);
      continue;
    }
    switch (c) {
      case '[':
        // [^] matches any character, newlines included, and [] matches nothing. PCRE2 would take a
        // ] right after the opening as a member of the class, so both are replaced before in_class
        // is set.
        if (p.substr(i, 3) == "[^]") {
          out += "(?s:.)";
          i += 2;
        } else if (p.substr(i, 2) == "[]") {
          out += "(?!)";
          i += 1;
        } else {
          in_class = true;
          out.push_back('[');
          if (i + 1 < p.size() && p[i + 1] == '^') {
            out.push_back('^');
            ++i;
          }
        }
        break;
      // ECMA-262's dot stops at these four line terminators, whereas PCRE2's dot follows its own
      // newline setting.
      case '.': out += "[^\\n\\r\\x{2028}\\x{2029}]"; break;
      case '(':
        if (i + 1 < p.size() && p[i + 1] == '?') {
          auto rest = p.substr(i + 2);
          // Covers non-capturing groups, lookahead, lookbehind and named groups. Forms such as
          // (?i) or (?>...) fall through to the refusal.
          bool known = rest.starts_with(":") || rest.starts_with("=") || rest.starts_with("!") ||
                       rest.starts_with("<=") || rest.starts_with("<!") ||
                       (rest.starts_with("<") && rest.size() > 1 && rest[1] != '=' && rest[1] != '!');
          if (!known) return std::unexpected("the group (? form is not ECMA-262");
        }
        out.push_back(c);
        break;
      default: out.push_back(c);
    }
  }
  if (in_class) return std::unexpected("a character class is not closed");
  return out;
}

}  // namespace

// Owns the PCRE2 objects. Either pointer may still be null when the destructor runs, because
// compile() can return early after a syntax error.
struct EcmaRegex::Impl {
  std::string source;
  pcre2_code* code = nullptr;
  pcre2_match_context* context = nullptr;
  ~Impl() {
    if (context) pcre2_match_context_free(context);
    if (code) pcre2_code_free(code);
  }
};

std::expected<EcmaRegex, std::string> EcmaRegex::compile(std::string_view pattern,
                                                         std::uint32_t match_limit) {
  auto translated = translate_ecma_pattern(pattern);
  if (!translated) return std::unexpected(std::move(translated).error());
  auto impl = std::make_shared<Impl>();
  // Keeps the pattern as it was given, not the translation, so that messages quote what the schema
  // says.
  impl->source = std::string(pattern);
  int code = 0;
  PCRE2_SIZE offset = 0;
  // PCRE2_UTF makes the engine work on code points instead of bytes. PCRE2_DOLLAR_ENDONLY keeps $
  // from matching before a final newline, which PCRE2 would otherwise allow and ECMA-262 does not.
  impl->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated->data()), translated->size(),
                             PCRE2_UTF | PCRE2_DOLLAR_ENDONLY, &code, &offset, nullptr);
  if (!impl->code) {
    PCRE2_UCHAR buffer[256];
    pcre2_get_error_message(code, buffer, sizeof buffer);
    return std::unexpected(std::string(reinterpret_cast<const char*>(buffer)));
  }
  pcre2_jit_compile(impl->code, PCRE2_JIT_COMPLETE);  // the interpreter runs when JIT is not there
  impl->context = pcre2_match_context_create(nullptr);
  // Bounds the work of one search: a pattern that backtracks heavily ends with an error code,
  // which search() reports as Limit, instead of running on.
  pcre2_set_match_limit(impl->context, match_limit);
  pcre2_set_depth_limit(impl->context, 10'000);
  EcmaRegex r;
  r.impl_ = std::move(impl);
  return r;
}

const std::string& EcmaRegex::source() const { return impl_->source; }

RegexOutcome EcmaRegex::search(std::string_view text) const {
  struct MatchData {
    pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
    ~MatchData() { pcre2_match_data_free(data); }
  };
  // A match writes into this block, so each thread has its own, created on first use and freed
  // when the thread ends. One offset pair is enough because the captures are not read.
  thread_local MatchData md;
  int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, md.data,
                       impl_->context);
  // Zero also means a match: PCRE2 returns it when the pattern has more groups than the single
  // offset pair can hold. Text that is not valid UTF-8 gives a negative code other than NOMATCH
  // and so ends as Limit.
  if (rc >= 0) return RegexOutcome::Match;
  if (rc == PCRE2_ERROR_NOMATCH) return RegexOutcome::NoMatch;
  // Match, depth, heap and JIT stack limits, and anything else that stopped the engine early.
  return RegexOutcome::Limit;
}

}  // namespace zu::core
