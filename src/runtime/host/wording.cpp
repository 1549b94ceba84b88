/*
 * Rewrites JSON read errors and file paths as text for people. An error loses its position suffix,
 * is matched against known openings in turn and loses its backticks last; one that matches none
 * keeps its wording. Paths are shown relative to a base when they lie below it, if need be after
 * resolving links. A separate helper makes paths absolute but leaves bare names alone.
 */
#include "runtime/host/wording.hpp"

#include <unistd.h>

#include <array>
#include <system_error>
#include <vector>

#include "core/json/utf8.hpp"
#include "core/text/lossy_utf8.hpp"

namespace zu::runtime {

namespace {

std::string without_backticks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '`') out += c;
  return out;
}

std::string found_words(std::string_view x) {
  if (x == "map") return "an object";
  if (x == "null" || x == "unit" || x == "unit value" || x == "Option value") return "null";
  if (x == "sequence") return "a list";
  // The shortest prefix tested below has seven characters, so a shorter text cannot match any of
  // them.
  if (x.size() <= 6) return std::string(x);
  if (x.starts_with("string ")) return "the text " + std::string(x.substr(7));
  if (x.starts_with("integer ")) return "the number " + std::string(x.substr(8));
  if (x.starts_with("floating point ")) return "the number " + std::string(x.substr(15));
  if (x.starts_with("boolean ")) return std::string(x.substr(8));
  return std::string(x);
}

std::string expected_words(std::string_view y) {
  static constexpr std::array<std::string_view, 12> kWhole = {"u8",  "i8",  "u16",  "u32",  "u64",   "i16",
                                                              "i32", "i64", "u128", "i128", "usize", "isize"};
  for (std::string_view w : kWhole)
    if (y == w) return "a whole number";
  if (y == "f32" || y == "f64") return "a number";
  if (y == "unit") return "null";
  if (y == "a map" || y == "a JSON object") return "an object";
  if (y == "a char" || y == "a character" || y == "a string" || y == "a borrowed string") return "text";
  if (y == "a boolean") return "true or false";
  if (y == "a sequence") return "a list";
  if (y.starts_with("struct ")) return "an object";
  if (y.starts_with("a tuple")) return "a list";
  if (y.starts_with("enum ")) return "one of the values it takes";
  return std::string(y);
}

// Puts U+FFFD in place of each invalid step. The loop ends only if decode_utf8 reports a length of
// at least 1 for invalid bytes too.
std::string plain_text(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    core::Utf8Step step = core::decode_utf8(bytes, i);
    if (step.valid)
      out.append(bytes, i, step.length);
    else
      core::append_utf8(out, 0xFFFD);
    i += step.length;
  }
  return out;
}

// The components of `path` after those of `base`, joined with "/"; none when base is not a prefix or
// nothing remains.
std::optional<std::string> below(const std::filesystem::path& path, const std::filesystem::path& base) {
  // Whole components are compared, so "/a/bc" is not below "/a/b", while "/a/b/c" below "/a" gives
  // "b/c".
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p)
    if (p == path.end() || *p != *b) return std::nullopt;
  if (p == path.end()) return std::nullopt;
  std::string out;
  for (; p != path.end(); ++p) {
    if (!out.empty()) out += '/';
    out += plain_text(*p);
  }
  return out;
}

// "it holds X' where Y' belongs" for the text after "invalid type: " or "invalid value: "; none when it
// holds no ", expected ".
std::optional<std::string> reword_mismatch(std::string_view text) {
  std::size_t at = text.find(", expected ");
  if (at == std::string_view::npos) return std::nullopt;
  // The 11 skips ", expected " itself. The text 'string "x", expected u32' becomes 'it holds the
  // text "x" where a whole number belongs'.
  return "it holds " + found_words(text.substr(0, at)) + " where " + expected_words(text.substr(at + 11)) +
         " belongs";
}

}  // namespace

std::string humanize_json_error(std::string_view error) {
  std::string_view text = error;
  // Searches from the end, so the same words inside a quoted value earlier in the text survive.
  if (std::size_t at = text.rfind(" at line "); at != std::string_view::npos &&
                                                text.find(" column ", at + 9) != std::string_view::npos)
    text = text.substr(0, at);
  // The shortest openings below have 14 characters, so a shorter text matches none and the substr
  // calls stay in range.
  if (text.size() < 14) return without_backticks(text);

  auto reworded = [&]() -> std::optional<std::string> {
    if (text.starts_with("invalid type: ")) {
      if (auto s = reword_mismatch(text.substr(14))) return s;
    }
    if (text.size() >= 15 && text.starts_with("invalid value: ")) {
      if (auto s = reword_mismatch(text.substr(15))) return s;
    }
    if (text.starts_with("missing field ")) return "it has no " + std::string(text.substr(14));
    if (text.starts_with("unknown field ")) {
      std::string_view rest = text.substr(14);
      // When no comma follows, find gives npos and the whole rest is taken as the name.
      return std::string(rest.substr(0, rest.find(", "))) + " is not one of its fields";
    }
    if (text.size() > 15 && text.starts_with("unknown variant ")) {
      std::string_view rest = text.substr(16);
      return std::string(rest.substr(0, rest.find(", expected"))) + " is not one of the values it takes";
    }
    if (text.size() > 15 && text.starts_with("duplicate field "))
      return "it names " + std::string(text.substr(16)) + " twice";
    if (text.starts_with("invalid length ")) return std::string("it holds the wrong number of items");
    if (text.starts_with("data did not match any variant of untagged enum"))
      return std::string("it has none of the shapes ZU reads there");
    return std::nullopt;
  }();
  return without_backticks(reworded ? *reworded : text);
}

std::string relative_path_text(const std::filesystem::path& path, const std::filesystem::path& base) {
  if (auto r = below(path, base)) return *r;
  if (path.has_parent_path() && path.has_filename()) {
    std::error_code ec1, ec2;
    // Resolves the parent rather than the whole path, so a link in last place keeps its own name
    // and the file itself need not exist.
    auto parent = std::filesystem::canonical(path.parent_path(), ec1);
    auto real_base = std::filesystem::canonical(base, ec2);
    if (!ec1 && !ec2) {
      if (auto r = below(parent / path.filename(), real_base)) return *r;
    }
  }
  return plain_text(path);
}

std::filesystem::path absolute_path(const std::filesystem::path& path) {
  if (path.is_absolute()) return path;
  // Components as the path names them: "." counts only at the start, a trailing "/" adds none.
  std::size_t count = 0;
  for (auto it = path.begin(); it != path.end(); ++it)
    if (!it->empty() && (*it != "." || it == path.begin())) ++count;
  // "python3" counts one component and stays bare for a PATH lookup; "./python3" counts two and is
  // joined to the current folder.
  if (count < 2) return path;
  std::error_code ec;
  std::filesystem::path out = std::filesystem::current_path(ec);
  // Without a readable current folder the result stays relative, so callers cannot count on an
  // absolute path.
  if (ec) return path;
  for (const auto& part : path) {
    // ".." is kept, since removing it by text alone could name another file when a link precedes
    // it.
    if (part == "." || part.empty()) continue;
    out /= part;
  }
  // A trailing "/" stays.
  if (!path.native().empty() && path.native().back() == '/') out += "/";
  return out;
}

}  // namespace zu::runtime
