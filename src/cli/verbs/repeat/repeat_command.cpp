/*
 * Turns a run's options into a small record, and such a record back into a command line.
 * build_repeat_command stores file paths relative to the canonical project root;
 * rebuild_run_command expects the record under `repeat` in the latest run_started event, checks it
 * and writes shell words relative to the working directory. Both walk the same option table, where
 * an option's Repeat mark selects how it is stored and read, so their switches must change
 * together. When a check fails, the first returns no record and the second falls back to a plain
 * sentence.
 */
#include "cli/verbs/repeat/repeat_command.hpp"

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "cli/cli/records.hpp"
#include "cli/print/invoker.hpp"
#include "cli/print/print.hpp"
#include "cli/verbs/run_names.hpp"
#include "core/json/utf8.hpp"
#include "core/money/money.hpp"
#include "core/project/node_type_ref.hpp"
#include "core/project/targets.hpp"

namespace zu::cli {

namespace fs = std::filesystem;

namespace {

// Compares text only, without touching the disk. Doubled slashes do not matter, but "a/b/" ends in
// an extra empty component and so differs from "a/b".
bool same_components(const fs::path& a, const fs::path& b) {
  auto ia = a.begin(), ib = b.begin();
  for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
    if (*ia != *ib) return false;
  }
  // Both must end together, otherwise "/a" would equal "/a/b".
  return ia == a.end() && ib == b.end();
}

std::string_view program() { return program_name(current_invoker().value_or(Invoker::ZezuvUd)); }

// A C0 control, DEL, or a C1 control (U+0080 to U+009F written in UTF-8).
bool holds_control(std::string_view word) {
  for (std::size_t i = 0; i < word.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative without the cast and count as
    // below 0x20.
    const auto c = static_cast<unsigned char>(word[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < word.size()) {
      const auto n = static_cast<unsigned char>(word[i + 1]);
      if (n >= 0x80 && n <= 0x9f) return true;
    }
  }
  return false;
}

// Accepts groups of lower-case letters and digits joined by single hyphens, up to 96 bytes.
// `group_open` is true once the current group has a character, so "a-b1" passes while "-a", "a--b"
// and "a-" fail.
bool is_workflow_id_word(std::string_view id) {
  if (id.empty() || id.size() > 96) return false;
  bool group_open = false;
  for (char c : id) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      group_open = true;
    } else if (c == '-' && group_open) {
      group_open = false;
    } else {
      return false;
    }
  }
  return group_open;
}

bool governing_root_is(const fs::path& cwd, const fs::path& root) {
  auto project = core::read_project_file(cwd);
  return project && same_components(project->root, root);
}

// The path (the working directory joined with the text, resolved; it must exist) relative to the
// canonical root as POSIX text; none outside the root or for a part that is not a plain UTF-8 name.
std::optional<std::string> project_relative_path(const fs::path& canonical_root, const fs::path& cwd,
                                                 std::string_view text) {
  std::error_code ec;
  // Resolving links first means that a link inside the project pointing elsewhere is judged by
  // where it leads.
  const fs::path resolved = fs::canonical(cwd / fs::path(std::string(text)), ec);
  if (ec) return std::nullopt;
  auto it = resolved.begin();
  // Matching whole components keeps "/work/app2" from passing as a path below "/work/app".
  for (const auto& part : canonical_root) {
    if (it == resolved.end() || *it != part) return std::nullopt;
    ++it;
  }
  std::string out;
  for (; it != resolved.end(); ++it) {
    const std::string& name = it->native();
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        !core::is_utf8(name)) {
      return std::nullopt;
    }
    if (!out.empty()) out.push_back('/');
    out += name;
  }
  if (!is_plain_relative_path(out)) return std::nullopt;
  return out;
}

// root joined with the relative POSIX text, shown relative to the working directory, as a shell word.
std::string command_path_word(const fs::path& root, std::string_view relative, const fs::path& cwd) {
  return shell_word(display_path(join_posix_path(root, relative), cwd));
}

std::optional<core::JsonList> relative_list(const fs::path& root, const fs::path& cwd,
                                            const std::vector<std::string>& files) {
  core::JsonList out;
  for (const auto& file : files) {
    auto relative = project_relative_path(root, cwd, file);
    // One unusable file voids the whole list, since a shorter list would repeat a different run.
    if (!relative) return std::nullopt;
    out.emplace_back(std::move(*relative));
  }
  return out;
}

// Whether the repeat record keeps a member of the option's id (the target's members have names of their own).
bool keeps_member(Repeat repeat) { return repeat == Repeat::Files || repeat == Repeat::Amount || repeat == Repeat::Flag; }

// "--inputs"/"--routes" words of a recorded list; false when the member is unusable.
bool add_file_words(const core::JsonValue* member, std::string_view flag, const fs::path& root, const fs::path& cwd,
                    std::vector<std::string>& words) {
  // An absent member means that no files were given; build_repeat_command never writes an empty
  // list, so one is refused below.
  if (member == nullptr) return true;
  if (!member->is_list() || member->as_list().empty()) return false;
  for (const auto& item : member->as_list()) {
    if (!item.is_text() || !is_plain_relative_path(item.as_text())) return false;
    // The flag is repeated before each file, as in "--inputs a.json --inputs b.json".
    words.emplace_back(flag);
    words.push_back(command_path_word(root, item.as_text(), cwd));
  }
  return true;
}

}  // namespace

std::string shell_quote(std::string_view text) {
  const auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_./:=@%+,-").find(c) != std::string_view::npos;
  };
  // An empty text needs quotes or the word would vanish from the command. A leading '=' is quoted
  // because zsh expands such words.
  bool bare = !text.empty() && text.front() != '=';
  for (char c : text) bare = bare && plain(c);
  if (bare) return std::string(text);
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // A single quote cannot be escaped inside single quotes, so the quoting is closed, an
      // escaped quote added and the quoting reopened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

std::string shell_word(std::string_view text) {
  // Suits paths only: "-x.json" becomes "./-x.json", which names the same file but cannot be read
  // as an option.
  if (!text.empty() && text.front() == '-') return shell_quote("./" + std::string(text));
  return shell_quote(text);
}

std::optional<core::JsonValue> build_repeat_command(const RunArgs& args, const OptionAmounts& amounts,
                                                    const core::Project& project, std::string_view workflow_id,
                                                    const fs::path& cwd) {
  if (const char* source = std::getenv("VELTO_ZU_CANCEL_SOURCE"); source != nullptr && std::string_view(source) == "sdk") {
    return std::nullopt;
  }
  const std::span<const OptionDecl> options = options_of<RunArgs>();
  if (!args.input_flags.empty()) return std::nullopt;
  // Refuses before anything is recorded, so the Never case in the switch below is reached only for
  // options that were not given.
  for (const OptionDecl& option : options)
    if (option.repeat == Repeat::Never && option_given(args, option)) return std::nullopt;
  std::error_code ec;
  // project_relative_path compares against resolved paths, so the root has to be resolved too.
  const fs::path root = fs::canonical(project.root, ec);
  if (ec) return std::nullopt;
  core::JsonObject record;
  // The command table makes each kept option's field of the kind its mark reads.
  for (const OptionDecl& option : options) {
    const std::string member(option.id);
    switch (option.repeat) {
      case Repeat::Target: {
        const std::string& target = *field_in<std::string>(args, option.field);
        if (auto builder = core::parse_python_target(target)) {
          const fs::path here = fs::canonical(cwd, ec);
          // rebuild_run_command accepts a file with a function only when run from the root, so the
          // same condition is set here.
          if (ec || !same_components(here, root)) return std::nullopt;
          auto file = project_relative_path(root, cwd, builder->file);
          if (!file) return std::nullopt;
          record.emplace("file", std::move(*file));
          record.emplace("function", builder->name);
        } else if (core::is_document_extension(target)) {
          auto file = project_relative_path(root, cwd, target);
          if (!file) return std::nullopt;
          record.emplace("file", std::move(*file));
        } else {
          // Stores the resolved id, not the target as typed.
          record.emplace("workflow", std::string(workflow_id));
        }
        break;
      }
      case Repeat::Files: {
        const auto& files = *field_in<std::vector<std::string>>(args, option.field);
        // Leaves the member out; add_file_words reads its absence as no files.
        if (files.empty()) break;
        auto list = relative_list(root, cwd, files);
        if (!list) return std::nullopt;
        record.emplace(member, std::move(*list));
        break;
      }
      case Repeat::Amount:
        if (auto amount = amounts.of(option.field)) record.emplace(member, core::micros_to_value(*amount));
        break;
      // Written even when false, because rebuild_run_command treats a missing flag as an unusable
      // record.
      case Repeat::Flag: record.emplace(member, *field_in<bool>(args, option.field)); break;
      case Repeat::Unset:
      case Repeat::Dropped:
      case Repeat::Never: break;
    }
  }
  return core::JsonValue(std::move(record));
}

std::string rebuild_run_command(const std::optional<fs::path>& project_root, std::string_view workflow_id,
                                const std::vector<core::JsonValue>& events, const fs::path& cwd) {
  const std::string sentence = format_label_row("next", fmt::format("run {} again with the same inputs and options", workflow_id));
  const core::JsonValue* started = nullptr;
  // Searches from the end, so the latest of several starts decides.
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    const auto* kind = it->find("event");
    if (kind != nullptr && kind->is_text() && kind->as_text() == "run_started") {
      started = &*it;
      break;
    }
  }
  if (started == nullptr) return sentence;
  const core::JsonValue* repeat = started->find("repeat");
  if (repeat == nullptr || !repeat->is_object() || !project_root || !core::is_utf8(project_root->native()) ||
      !core::is_utf8(cwd.native())) {
    return sentence;
  }
  const fs::path& root = *project_root;
  const std::span<const OptionDecl> options = options_of<RunArgs>();
  for (const auto& [key, value] : repeat->as_object()) {
    // A key that the option table does not keep would be lost from the command, so it ends the
    // attempt.
    bool known = key == "workflow" || key == "file" || key == "function";
    for (const OptionDecl& option : options) known = known || (keeps_member(option.repeat) && key == option.id);
    if (!known) return sentence;
  }
  const auto* file = repeat->find("file");
  const auto* function = repeat->find("function");
  const auto* workflow = repeat->find("workflow");
  std::vector<std::string> words{"run"};
  // Three shapes are accepted: file with function, file alone, or workflow alone. Other mixes
  // reach the final else.
  if (file != nullptr && function != nullptr && workflow == nullptr) {
    if (!file->is_text() || !function->is_text() || !is_plain_relative_path(file->as_text()) ||
        !same_components(cwd, root)) {
      return sentence;
    }
    std::string target = display_path(join_posix_path(root, file->as_text()), cwd) + ":" + function->as_text();
    // Parses the finished word again, since the shown path and the added ":" must still read as a
    // Python target.
    if (!core::parse_python_target(target)) return sentence;
    words.push_back(shell_word(target));
  } else if (file != nullptr && function == nullptr && workflow == nullptr) {
    if (!file->is_text() || !is_plain_relative_path(file->as_text()) || !core::is_document_extension(file->as_text())) {
      return sentence;
    }
    const std::string& text = file->as_text();
    const bool json = text.size() >= 5 && text.ends_with(".json");
    if (json && !governing_root_is(cwd, root)) return sentence;
    words.push_back(command_path_word(root, text, cwd));
  } else if (workflow != nullptr && file == nullptr && function == nullptr) {
    // An id carries no folder, so it means the same workflow only where the working directory
    // belongs to the same project.
    if (!workflow->is_text() || !is_workflow_id_word(workflow->as_text()) || !governing_root_is(cwd, root)) {
      return sentence;
    }
    words.push_back(shell_quote(workflow->as_text()));
  } else {
    return sentence;
  }
  for (const OptionDecl& option : options) {
    const core::JsonValue* member = repeat->find(std::string(option.id));
    switch (option.repeat) {
      case Repeat::Files:
        if (!add_file_words(member, option.long_name, root, cwd, words)) return sentence;
        break;
      case Repeat::Amount:
        if (member != nullptr) {
          // The amount is parsed and then formatted afresh, so the record's own spelling is not
          // copied into the command.
          auto amount = core::usd_from_json(*member);
          if (!amount) return sentence;
          words.emplace_back(option.long_name);
          words.push_back(core::usd_display(*amount));
        }
        break;
      case Repeat::Flag:
        if (member == nullptr || !member->is_bool()) return sentence;
        if (member->as_bool()) words.emplace_back(option.long_name);
        break;
      case Repeat::Unset:
      case Repeat::Dropped:
      case Repeat::Target:
      case Repeat::Never: break;
    }
  }
  std::string command(program());
  for (const auto& word : words) {
    // Quoting leaves control characters in place, and they could alter what a terminal shows, so
    // one such word discards the command.
    if (holds_control(word)) return sentence;
    command.push_back(' ');
    command += word;
  }
  return format_label_row("next", command);
}

}  // namespace zu::cli
