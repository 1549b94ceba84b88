#include "providers/keys/dotenv.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include <re2/re2.h>

#include "core/json/json.hpp"
#include "core/json/utf8.hpp"
#include "core/text/unicode_space.hpp"
#include "core/util/read_to_end.hpp"
#include "core/util/regular_file.hpp"
#include "core/util/unique_fd.hpp"
#include "providers/keys/provider_table.hpp"

namespace zu::providers {

namespace {

// RE2's \s and \b are ASCII; `.env` lines mean Unicode white space and Unicode word characters.
#define ZU_SPACE "[\\t\\n\\v\\f\\r\\x{85}\\p{Z}]"
#define ZU_WORD_MEMBERS "\\p{L}\\p{M}\\p{Nd}\\p{Nl}\\p{Pc}\\x{200C}\\x{200D}"

const RE2& assignment_pattern() {
  static const RE2 re("^" ZU_SPACE "*(?:export" ZU_SPACE "+)?([A-Za-z_][A-Za-z0-9_]*)" ZU_SPACE "*=" ZU_SPACE
                      "*(.*?)" ZU_SPACE "*$");
  return re;
}

const RE2& comment_pattern() {
  static const RE2 re(ZU_SPACE "+#.*$");
  return re;
}

// The names as one alternation; each name ends in a word character, so the boundary after it is a
// character that is no word character, or the end.
std::unique_ptr<RE2> name_pattern(std::span<const std::string_view> allowed) {
  std::string pattern = "^" ZU_SPACE "*(?:export" ZU_SPACE "+)?(";
  for (std::size_t i = 0; i < allowed.size(); ++i) {
    if (i != 0) pattern += '|';
    pattern += RE2::QuoteMeta(re2::StringPiece(allowed[i].data(), allowed[i].size()));
  }
  pattern += ")(?:[^" ZU_WORD_MEMBERS "]|$)";
  RE2::Options options;
  options.set_log_errors(false);
  return std::make_unique<RE2>(pattern, options);
}

#undef ZU_SPACE
#undef ZU_WORD_MEMBERS

// The byte length of the line break at i (CR LF counts as one), or 0.
std::size_t line_break_at(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b == '\r') return i + 1 < s.size() && s[i + 1] == '\n' ? 2 : 1;
  if (b == '\n' || b == 0x0B || b == 0x0C || (b >= 0x1C && b <= 0x1E)) return 1;
  if (b == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) return 2;
  if (b == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80) {
    const auto c = static_cast<unsigned char>(s[i + 2]);
    if (c == 0xA8 || c == 0xA9) return 3;
  }
  return 0;
}

std::string_view piece_text(re2::StringPiece p) { return {p.data(), p.size()}; }

bool has_control_character(std::string_view value) {
  for (char ch : value) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 || b == 0x7F) return true;
  }
  return false;
}

std::string on_line(std::string_view what, std::string_view name, std::size_t line) {
  return ".env contains " + std::string(what) + " for " + std::string(name) + " on line " + std::to_string(line);
}

// The value of an assignment; the error names the variable and line, never the value.
std::expected<std::string, std::string> read_value(std::string_view raw, std::string_view name,
                                                   std::size_t line) {
  std::string_view text = core::trim_unicode_space(raw);
  if (text.empty()) return std::string();
  if (text.front() == '"') {
    auto parsed = core::parse_json(text);
    if (!parsed || !parsed->is_text()) return std::unexpected(on_line("malformed quoted value", name, line));
    return std::move(parsed->as_text());
  }
  if (text.front() == '\'') {
    // At least two characters: the quote that opens is not the one that closes.
    if (text.size() < 2 || text.back() != '\'') return std::unexpected(on_line("malformed quoted value", name, line));
    return std::string(text.substr(1, text.size() - 2));
  }
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece comment;
  if (comment_pattern().Match(input, 0, input.size(), RE2::UNANCHORED, &comment, 1))
    text = text.substr(0, static_cast<std::size_t>(comment.data() - input.data()));
  text = core::trim_unicode_space(text);
  if (text.find_first_of("\"'") != std::string_view::npos)
    return std::unexpected(on_line("malformed quoted value", name, line));
  return std::string(text);
}

bool is_allowed(std::span<const std::string_view> allowed, std::string_view name) {
  for (std::string_view a : allowed)
    if (a == name) return true;
  return false;
}

}  // namespace

std::expected<DotenvEntries, std::string> parse_dotenv(std::string_view text,
                                                       std::span<const std::string_view> allowed) {
  if (!core::is_utf8(text)) return std::unexpected(".env must be valid UTF-8");
  // The provider variables' pattern is compiled once; another list of names, at each call.
  static const std::unique_ptr<RE2> provider_names = name_pattern(kProviderVariables);
  std::unique_ptr<RE2> own_names;
  const bool provider_list = allowed.data() == kProviderVariables.data() && allowed.size() == kProviderVariables.size();
  if (!provider_list) own_names = name_pattern(allowed);
  const RE2* names = provider_list ? provider_names.get() : own_names.get();
  if (!names->ok()) return std::unexpected("the allowed .env names do not form a pattern");

  DotenvEntries entries;
  std::size_t number = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = start;
    std::size_t brk = 0;
    while (end < text.size() && (brk = line_break_at(text, end)) == 0) ++end;
    const std::string_view line = text.substr(start, end - start);
    start = end + brk;
    ++number;

    const std::string_view trimmed = core::trim_unicode_space(line);
    if (trimmed.empty() || trimmed.front() == '#') continue;
    const re2::StringPiece input(line.data(), line.size());
    re2::StringPiece name_piece;
    re2::StringPiece value_piece;
    if (!RE2::PartialMatch(input, assignment_pattern(), &name_piece, &value_piece)) {
      re2::StringPiece found;
      if (RE2::PartialMatch(input, *names, &found))
        return std::unexpected(on_line("malformed assignment", piece_text(found), number));
      continue;
    }
    const std::string_view name = piece_text(name_piece);
    if (!is_allowed(allowed, name)) continue;
    if (entries.contains(name)) return std::unexpected(".env contains duplicate key: " + std::string(name));
    auto value = read_value(piece_text(value_piece), name, number);
    if (!value) return std::unexpected(std::move(value).error());
    if (value->empty()) return std::unexpected(".env contains an empty value for " + std::string(name));
    if (has_control_character(*value)) return std::unexpected(".env contains an unsafe value for " + std::string(name));
    entries.emplace(std::string(name), std::move(*value));
  }
  return entries;
}

std::expected<DotenvEntries, std::string> read_dotenv(const std::filesystem::path& path,
                                                      std::span<const std::string_view> allowed) {
  const std::string kUnreadable = ".env could not be read";
  const std::string kNotRegular = ".env must be a regular file";
  struct stat seen {};
  if (::lstat(path.c_str(), &seen) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return DotenvEntries{};
    return std::unexpected(kUnreadable);
  }
  if (!S_ISREG(seen.st_mode)) return std::unexpected(kNotRegular);
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return std::unexpected(kUnreadable);
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return std::unexpected(kUnreadable);
  if (!S_ISREG(opened.st_mode) || opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino)
    return std::unexpected(kNotRegular);
  // Capped as every document the user keeps: a runaway file is refused before memory fills.
  const std::uint64_t cap = core::kMaxDocumentBytes;
  const std::string too_large = kUnreadable + " (" + core::larger_than_text(cap) + ")";
  if (static_cast<std::uint64_t>(opened.st_size) > cap) return std::unexpected(too_large);
  auto bytes = core::read_to_end(fd.get(), static_cast<std::size_t>(cap));
  if (!bytes) return std::unexpected(kUnreadable);
  if (bytes->size() > cap) return std::unexpected(too_large);
  if (!core::is_utf8(*bytes)) return std::unexpected(".env must be valid UTF-8");
  return parse_dotenv(*bytes, allowed);
}

}  // namespace zu::providers
