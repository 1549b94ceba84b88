/*
 * Loads the command table into a CLI11 app and turns an argument vector into nested matches or a
 * text to stop with. A parallel tree of nodes ties each table row to its parser option by index. A
 * parse rewrites the arguments, runs CLI11, then walks the parsed nodes to answer `help`, to
 * notice a missing sub-verb and last to collect values. Values stay text: the checks accept or
 * refuse them and drop the parsed result. Nodes and validators point into the table, which must
 * outlive the tree.
 */
#include "cli/cli/command_tree.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <exception>
#include <set>

#include "cli/cli/command_table.hpp"
#include "cli/cli/value_parsers.hpp"
#include "core/json/utf8.hpp"
#include "core/text/text.hpp"

namespace zu::cli {

// Searches this command's options, not those of `sub`. `collect` adds an entry for each table row,
// given or not, so null means the command has no such id, not that the option was left out.
OptionMatch* Matches::find(std::string_view id) {
  for (auto& [name, match] : options)
    if (name == id) return &match;
  return nullptr;
}

namespace {

// Puts U+FFFD in place of each invalid sequence, so that a message can quote an argument that is
// not UTF-8. The loop advances by `step.length`, so an invalid step needs a length of at least 1
// too.
std::string lossy(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    auto step = core::decode_utf8(s, i);
    if (step.valid)
      out.append(s.substr(i, step.length));
    else
      out.append("\xEF\xBF\xBD");
    i += step.length;
  }
  return out;
}

std::string invalid_value(std::string_view value, std::string_view why) {
  return "invalid value " + core::quote(value) + ": " + std::string(why);
}

// The checks of one option's value: the leading-dash rule first, then its type.
std::string check_value_of(const OptionDecl& decl, const std::string& value) {
  // A lone "-" is exempt. With NegativeNumbers "-5" passes, since "5" is an unsigned decimal, and
  // "-x" is refused; a value that passes still faces the type check below.
  if (value.size() >= 2 && value.front() == '-') {
    bool taken = decl.dash == Dash::Any || (decl.dash == Dash::NegativeNumbers &&
                                            is_unsigned_decimal_number(std::string_view(value).substr(1)));
    if (!taken) return invalid_value(value, "a value that begins with '-' is read as an option here");
  }
  switch (decl.type) {
    case ValueType::Port:
      if (auto port = parse_port(value); !port) return invalid_value(value, port.error());
      break;
    case ValueType::Count:
      if (auto count = parse_count(value); !count) return invalid_value(value, count.error());
      break;
    case ValueType::Duration:
      if (auto timeout = parse_timeout(value); !timeout) return invalid_value(value, timeout.error());
      break;
    case ValueType::OneOf:
      if (std::find(decl.choices.begin(), decl.choices.end(), value) == decl.choices.end()) {
        std::string names;
        for (auto choice : decl.choices) names.append(names.empty() ? "" : ", ").append(choice);
        return invalid_value(value, "possible values: " + names);
      }
      break;
    case ValueType::Text:
    case ValueType::Amount: break;
  }
  return {};
}

// The option of `command` with that long name, or null.
const OptionDecl* find_long_option(const CommandDecl& command, std::string_view name) {
  for (const OptionDecl& option : command.options)
    if (!option.positional() && option.long_name == name) return &option;
  return nullptr;
}

// "--name=" written as "--name" and an empty value. The parser reads "--name=" as the name alone and
// would then take the next argument for its value.
std::vector<std::string> with_empty_values(const std::vector<std::string>& args) {
  // Arguments that do not start with a verb of the table, such as `-V` or the tree's own `help`,
  // come back unchanged, as does an unknown sub-verb: without the rows nothing tells which options
  // take values.
  const CommandDecl* command = args.empty() ? nullptr : find_verb_decl(args[0]);
  std::size_t first = 1;
  if (command != nullptr && !command->subs.empty() && args.size() > 1) {
    const CommandDecl* sub = nullptr;
    for (const CommandDecl& candidate : command->subs)
      if (candidate.name == args[1]) sub = &candidate;
    command = sub;
    first = 2;
  }
  if (command == nullptr) return args;
  std::vector<std::string> out(args.begin(),
                               args.begin() + static_cast<std::ptrdiff_t>(std::min(first, args.size())));
  // True while the option just read waits for its value. In `--a --b=`, with a value-taking `--a`,
  // the text `--b=` is that value and must not be split.
  bool value_next = false;
  for (std::size_t i = first; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    const bool is_value = value_next;
    value_next = false;
    if (!is_value && arg.starts_with("--")) {
      const std::size_t equals = arg.find('=');
      const OptionDecl* option = find_long_option(*command, std::string_view(arg).substr(0, equals));
      if (option != nullptr && option->takes_value()) {
        if (equals == std::string::npos) {
          value_next = true;
        } else if (equals + 1 == arg.size()) {
          // With a value-taking `--max-usd`, `run --max-usd= f` becomes `run`, `--max-usd`, an
          // empty string and `f`, so `f` is not read as the amount.
          out.push_back(arg.substr(0, equals));
          out.emplace_back();
          continue;
        }
      }
    }
    out.push_back(arg);
  }
  return out;
}

// Leaves hidden options out of the help. They stay in a named group, because the parser names an
// option of the empty (hidden) group with an empty text in its errors and "Excludes:" lists.
class HidingFormatter final : public CLI::Formatter {
 public:
  void hide(const CLI::Option* option) { hidden_.insert(option); }

  std::string make_option(const CLI::Option* opt, bool is_positional) const override {
    return hidden_.contains(opt) ? std::string() : CLI::Formatter::make_option(opt, is_positional);
  }
  std::string make_option_opts(const CLI::Option* opt) const override {
    std::string text = CLI::Formatter::make_option_opts(opt);
    // CLI11 ends the text with " Excludes: --a --b". With `--b` hidden, " Excludes: --a" remains;
    // with both hidden the bare label is cut as well.
    for (const CLI::Option* other : opt->get_excludes()) {
      if (!hidden_.contains(other)) continue;
      std::string name = " " + other->get_name();
      if (auto at = text.find(name); at != std::string::npos) text.erase(at, name.size());
    }
    constexpr std::string_view kBareExcludes = " Excludes:";
    if (std::string_view(text).ends_with(kBareExcludes)) text.resize(text.size() - kBareExcludes.size());
    return text;
  }

 private:
  std::set<const CLI::Option*> hidden_;
};

// One command of the tree with the parser's options in table order.
struct Node {
  const CommandDecl* decl = nullptr;
  CLI::App* app = nullptr;
  // `options[i]` belongs to `decl->options[i]`. `declare` and `collect` rely on the shared index,
  // so each row must add exactly one entry.
  std::vector<CLI::Option*> options;
  std::vector<Node> subs;
  // The parser's own `help` sub-verb of a command that has sub-verbs, and its COMMAND words.
  CLI::App* help = nullptr;
  CLI::Option* help_words = nullptr;
};

constexpr std::string_view kHelpDescription = "Print this message or the help of the given subcommand(s)";

// The help verb stays out of `subs`, so `selected` does not return it and `parse` tests
// `help->parsed()` itself. TakeAll replaces the inherited TakeLast, since `help takes mv` needs
// both words.
void add_help_verb(Node& node) {
  node.help = node.app->add_subcommand("help", std::string(kHelpDescription));
  node.help_words = node.help->add_option("COMMAND")
                        ->description("the sub-verbs whose help to print")
                        ->expected(0, CLI::detail::expected_max_vector_size)
                        ->allow_extra_args()
                        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

std::vector<std::string_view> split_ids(std::string_view ids) {
  std::vector<std::string_view> out;
  while (!ids.empty()) {
    auto blank = ids.find(' ');
    out.push_back(ids.substr(0, blank));
    if (blank == std::string_view::npos) break;
    ids.remove_prefix(blank + 1);
  }
  return out;
}

// `group_app` is shared by the calls for one command: null until the first grouped row, then
// reused. A command therefore has room for one group, whatever names its later rows give.
CLI::Option* add_option(CLI::App& app, CLI::App*& group_app, HidingFormatter& formatter,
                        const OptionDecl& decl) {
  CLI::App* owner = &app;
  if (!decl.group.empty()) {
    if (group_app == nullptr) {
      group_app = app.add_option_group(std::string(decl.group));
      group_app->require_option(1);
    }
    owner = group_app;
  }
  std::string help(decl.help);
  CLI::Option* option;
  if (decl.kind == OptionKind::Flag) {
    // `collect` looks at an option's count, not at a flag's value, so `--flag=false` would read as
    // given; disabling the override makes CLI11 refuse it.
    option = owner->add_flag(std::string(decl.long_name))->description(help)->disable_flag_override();
  } else {
    std::string name(decl.positional() ? decl.value_name : decl.long_name);
    option = owner->add_option(name)->description(help);
    if (!decl.positional()) option->type_name(std::string(decl.value_name));
    // A repeated long option takes one value per occurrence, so `--in a b` leaves `b` for a
    // positional. A repeated positional needs the wide range to take several words in a row.
    if (decl.kind == OptionKind::Repeated) {
      option->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
      if (decl.positional()) option->expected(1, CLI::detail::expected_max_vector_size)->allow_extra_args();
    }
    // CLI11 uses this text for the help alone. `collect` supplies the value, bypassing the
    // validator, so the table's default must itself be valid.
    if (!decl.default_value.empty()) option->default_str(std::string(decl.default_value));
    option->check(
        CLI::Validator([&decl](std::string& value) { return check_value_of(decl, value); }, "", ""));
  }
  if (decl.required) option->required();
  if (decl.hidden) formatter.hide(option);
  return option;
}

void declare(Node& node, CLI::App& app, HidingFormatter& formatter, const CommandDecl& decl) {
  node.decl = &decl;
  node.app = &app;
  CLI::App* group_app = nullptr;
  for (const auto& option : decl.options)
    node.options.push_back(add_option(app, group_app, formatter, option));
  auto by_id = [&](std::string_view id) -> CLI::Option* {
    for (std::size_t i = 0; i < decl.options.size(); ++i)
      if (decl.options[i].id == id) return node.options[i];
    return nullptr;
  };
  // A second pass, because an id may name a later row whose option the first pass had not yet
  // made. CLI11 records an exclusion on both options, while `needs` works in one direction.
  for (std::size_t i = 0; i < decl.options.size(); ++i) {
    for (auto id : split_ids(decl.options[i].conflicts))
      if (auto* other = by_id(id)) node.options[i]->excludes(other);
    for (auto id : split_ids(decl.options[i].requires_))
      if (auto* other = by_id(id)) node.options[i]->needs(other);
  }
  // Zero is allowed so that a bare verb reaches `parse`, which answers with its help. The maximum
  // of one makes CLI11 read later words as arguments: in `takes help mv`, `mv` goes to COMMAND.
  if (!decl.subs.empty()) app.require_subcommand(0, 1);
  for (const auto& sub_decl : decl.subs) {
    CLI::App* sub = app.add_subcommand(std::string(sub_decl.name), std::string(sub_decl.description));
    if (sub_decl.hidden) sub->group("");
    // Adding the next sibling may move this node, so nothing may keep its address while the tree
    // is built.
    declare(node.subs.emplace_back(), *sub, formatter, sub_decl);
  }
  if (!decl.subs.empty()) add_help_verb(node);
}

Matches collect(const Node& node) {
  Matches out;
  out.command = node.app->get_name();
  for (std::size_t i = 0; i < node.options.size(); ++i) {
    const OptionDecl& decl = node.decl->options[i];
    CLI::Option* option = node.options[i];
    OptionMatch match;
    // A default does not count as given: an absent option that has one ends with a value and
    // `given` false.
    match.given = option->count() > 0;
    if (decl.takes_value()) {
      if (match.given)
        match.values = option->results();
      else if (!decl.default_value.empty())
        match.values.emplace_back(decl.default_value);
    }
    out.options.emplace_back(decl.id, std::move(match));
  }
  for (const Node& sub : node.subs) {
    if (sub.app->parsed()) {
      out.sub = std::make_unique<Matches>(collect(sub));
      break;
    }
  }
  return out;
}

class Cli11Tree final : public CommandTree {
 public:
  explicit Cli11Tree(Invoker invoker)
      : program_(program_name(invoker)), app_(std::string(kProgramDescription), program_) {
    // Before any verb is added: verbs copy the defaults of their parent when they are made.
    app_.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    // Verbs copy this shared pointer from their parent when made, so later `hide` calls through
    // `formatter_` affect their help too.
    app_.formatter(formatter_);
    app_.set_version_flag("-V,--version", "zezuv-ud " + std::string(kProgramVersion));
    app_.require_subcommand(1);
    // The root is no table row. Walks that start at `root_` must not read `decl` there.
    root_.decl = nullptr;
    root_.app = &app_;
    for (const auto& verb : verb_decls()) {
      CLI::App* sub = app_.add_subcommand(std::string(verb.name), std::string(verb.description));
      if (verb.hidden) sub->group("");
      declare(root_.subs.emplace_back(), *sub, *formatter_, verb);
    }
    add_help_verb(root_);
  }

  std::expected<Matches, ParseStop> parse(const std::vector<std::string>& args) override {
    if (args.empty()) return std::unexpected(ParseStop{2, app_.help(), false});
    // Comes first, so that later messages can quote an argument without `lossy`.
    for (const auto& arg : args)
      if (!core::is_utf8(arg))
        return std::unexpected(
            usage_error("invalid UTF-8 was detected in the argument " + core::quote(lossy(arg)), ""));
    if (!args[0].starts_with('-') && args[0] != "help" && find_verb_decl(args[0]) == nullptr)
      return std::unexpected(usage_error("unrecognized subcommand " + core::quote(args[0]), ""));
    const std::vector<std::string> split = with_empty_values(args);
    // This overload of CLI11's `parse` takes its arguments from the back of the vector.
    std::vector<std::string> reversed(split.rbegin(), split.rend());
    // The help and version exceptions derive from `CLI::ParseError`, so their handlers must come
    // before its own.
    try {
      app_.parse(reversed);
    } catch (const CLI::CallForHelp&) {
      // `help()` on the app delegates to the selected subcommand, so `run --help` prints the help
      // of `run`.
      return std::unexpected(ParseStop{0, app_.help(), true});
    } catch (const CLI::CallForAllHelp&) {
      return std::unexpected(ParseStop{0, app_.help(), true});
    } catch (const CLI::CallForVersion& e) {
      return std::unexpected(ParseStop{0, std::string(e.what()) + "\n", true});
    } catch (const CLI::ParseError& e) {
      return std::unexpected(usage_error(e.what(), parsed_path()));
    } catch (const std::exception& e) {
      return std::unexpected(usage_error(e.what(), parsed_path()));
    }
    // `help [COMMAND...]` under any command with sub-verbs: the help of the command it names.
    std::string path = program_;
    // In `takes help mv` the walk stops at `takes`, and `help_of` goes on with `mv`. This must
    // precede the check below: `selected` ignores `help`, so `takes help` would pass for a bare
    // `takes`.
    for (const Node* node = &root_; node != nullptr; node = selected(*node)) {
      if (node != &root_) path.append(" ").append(node->decl->name);
      if (node->help != nullptr && node->help->parsed()) return std::unexpected(help_of(*node, path));
    }
    // A verb with sub-verbs and nothing after it shows its help, as a usage error.
    for (const Node* node = selected(root_); node != nullptr; node = selected(*node)) {
      if (!node->subs.empty() && selected(*node) == nullptr)
        return std::unexpected(ParseStop{2, app_.help(), false});
    }
    Matches top;
    top.command = program_;
    if (const Node* verb = selected(root_)) top.sub = std::make_unique<Matches>(collect(*verb));
    return top;
  }

  ParseStop usage_error(std::string_view message, std::string_view command_path) const override {
    const CLI::App* app = &app_;
    std::string name = program_;
    // `get_subcommand` throws for an unknown name. The walk then ends and the usage shown is that
    // of the deepest command found, or of the program for an empty path.
    for (auto word : split_ids(command_path)) {
      const CLI::App* sub = nullptr;
      try {
        sub = app->get_subcommand(std::string(word));
      } catch (const std::exception&) {
      }
      if (sub == nullptr) break;
      app = sub;
      name.append(" ").append(word);
    }
    CLI::Formatter formatter;
    std::string text = "error: " + std::string(message) + "\n\n" + formatter.make_usage(app, name) + "\n" +
                       "For more information, try '--help'.\n";
    return ParseStop{2, std::move(text), false};
  }

 private:
  static const Node* selected(const Node& node) {
    for (const Node& sub : node.subs)
      if (sub.app->parsed()) return &sub;
    return nullptr;
  }

  // Without words this is the help of `start` itself. Words are matched against `subs`, so `help
  // help` is refused as an unrecognized subcommand.
  ParseStop help_of(const Node& start, std::string path) const {
    const Node* node = &start;
    for (const auto& word : node->help_words->results()) {
      const Node* next = nullptr;
      for (const Node& sub : node->subs)
        if (sub.decl->name == word) next = &sub;
      if (next == nullptr) {
        // `usage_error` adds the program name itself, so it is cut here: the path of `takes`
        // becomes "takes", and the root's becomes empty.
        std::string command_path = path.substr(program_.size());
        if (!command_path.empty()) command_path.erase(0, 1);
        return usage_error("unrecognized subcommand " + core::quote(word), command_path);
      }
      node = next;
      path.append(" ").append(word);
    }
    return ParseStop{0, app_.get_formatter()->make_help(node->app, path, CLI::AppFormatMode::Normal), true};
  }

  // The verb path the parser had reached, such as "takes mv".
  std::string parsed_path() const {
    // CLI11 marks a subcommand as parsed on entering it, so this works after a parse that threw
    // partway.
    std::string path;
    for (const Node* node = selected(root_); node != nullptr; node = selected(*node))
      path.append(path.empty() ? "" : " ").append(node->decl->name);
    return path;
  }

  // Must stay above `app_`, whose initializer reads it.
  std::string program_;
  std::shared_ptr<HidingFormatter> formatter_ = std::make_shared<HidingFormatter>();
  CLI::App app_;
  Node root_;
};

}  // namespace

std::unique_ptr<CommandTree> CommandTree::build(Invoker invoker) {
  return std::make_unique<Cli11Tree>(invoker);
}

}  // namespace zu::cli
