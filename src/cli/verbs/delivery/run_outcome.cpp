#include "cli/verbs/delivery/run_outcome.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "cli/print/print.hpp"
#include "core/util/path_eq.hpp"
#include "core/util/path_normalization.hpp"
#include "core/util/path_text.hpp"

namespace zu::cli {
namespace fs = std::filesystem;

std::vector<FolderAlias> run_folder_aliases(const fs::path& project_root, const fs::path& store_root,
                                            const fs::path& planning_root) {
  std::vector<FolderAlias> aliases{{project_root.native(), "."}};
  auto add = [&](const fs::path& folder) {
    if (folder.empty() || core::path_eq(folder, project_root)) return;
    for (const auto& a : aliases)
      if (core::path_eq(fs::path(a.folder), folder)) return;
    const fs::path rel = core::normalize_lexically(folder).lexically_relative(core::normalize_lexically(project_root));
    aliases.push_back({folder.native(), rel.empty() ? folder.native() : core::posix_path_text(rel)});
  };
  add(store_root);
  add(planning_root);
  return aliases;
}

namespace {

bool word_char(const std::string& text, std::size_t at) {
  const unsigned char c = static_cast<unsigned char>(text[at]);
  if (c >= 0x80) return true;  // letters and digits of other scripts
  return std::isalnum(c) != 0;
}

}  // namespace

std::string rewrite_reason(std::string text, const std::vector<FolderAlias>& aliases) {
  // A folder inside another is replaced before its parent.
  std::vector<const FolderAlias*> ordered;
  for (const auto& a : aliases) ordered.push_back(&a);
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](auto* a, auto* b) { return a->folder.size() > b->folder.size(); });
  for (const FolderAlias* alias : ordered) {
    std::string_view folder = alias->folder;
    while (!folder.empty() && (folder.back() == '/' || folder.back() == '\\')) folder.remove_suffix(1);
    if (folder.empty()) continue;
    std::string out;
    out.reserve(text.size());
    std::size_t from = 0, at;
    while ((at = text.find(folder, from)) != std::string::npos) {
      const std::size_t end = at + folder.size();
      bool whole = true;
      if (at > 0) {
        const char b = text[at - 1];
        if (word_char(text, at - 1) || b == '-' || b == '.' || b == '/' || b == '\\' || b == '_' || b == '~') whole = false;
      }
      if (whole && end < text.size()) {
        const char a = text[end];
        if (a == '.') {
          whole = end + 1 == text.size() || !word_char(text, end + 1);
        } else if (a != '/' && a != '\\') {
          whole = !(word_char(text, end) || a == '-' || a == '_' || a == '~');
        }
      }
      if (!whole) {
        out.append(text, from, end - from);
        from = end;
        continue;
      }
      out.append(text, from, at - from);
      from = end;
      if (from < text.size() && (text[from] == '/' || text[from] == '\\')) {
        // The root's "." and its separator both go: <root>/a/b reads a/b.
        if (alias->shown != ".") out += alias->shown + "/";
        ++from;
      } else {
        out += alias->shown;
      }
    }
    out.append(text, from, std::string::npos);
    text = std::move(out);
  }
  return text;
}

std::vector<std::string> print_run_outcome(const std::string& folder_shown, const std::optional<std::string>& stand_in,
                                           const OutcomeFacts& outcome, const std::vector<FolderAlias>& aliases) {
  std::vector<std::string> lines;
  lines.push_back(format_label_row("run", folder_shown));
  if (stand_in) lines.push_back(format_label_row("stand-in", *stand_in));
  const char* word = outcome.ok ? "ok" : outcome.incomplete ? "incomplete" : "failed";
  lines.push_back(format_label_row("result", fmt::format("{}   spent {}", word, core::format_micros(outcome.charged))));
  for (const auto& f : outcome.failed) {
    lines.push_back(format_label_row(
        "failed", fmt::format("{}: {}", f.id, rewrite_reason(f.reason.value_or("no reason recorded"), aliases))));
  }
  if (outcome.stopped) lines.push_back(format_label_row("stopped", rewrite_reason(*outcome.stopped, aliases)));
  return lines;
}

}  // namespace zu::cli
