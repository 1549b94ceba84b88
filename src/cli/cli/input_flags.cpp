/*
 * Splits the raw arguments of the verbs that take workflow inputs before the parser sees them, and
 * turns NAME=VALUE texts into an ordered map. The split asks the command table which long options
 * the verb owns. Those, the help flags, the first bare word and anything that is not UTF-8 stay
 * with the parser; the rest become input flags in their original order.
 */
#include "cli/cli/input_flags.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "cli/cli/command_table.hpp"
#include "core/json/utf8.hpp"

namespace zu::cli {

namespace {

// Each name here needs a row in the command table, since the split dereferences its lookup without
// a test.
constexpr std::array<std::string_view, 6> kInputVerbs = {"run",      "plan",  "expand",
                                                         "identity", "price", "view"};

// The long options of the verb that the pre-scan leaves to the parser.
struct OwnOptions {
  std::vector<std::string_view> with_value;
  std::vector<std::string_view> flags;

  static OwnOptions of(const CommandDecl& verb) {
    // expand, identity and price share plan's declaration but own none of its plan-only flags.
    bool plan_flags = verb.name != "expand" && verb.name != "identity" && verb.name != "price";
    OwnOptions own;
    for (const auto& option : verb.options) {
      // A plan-only option given to expand is therefore unknown here and moves to the input flags.
      if (option.positional() || (option.plan_only && !plan_flags)) continue;
      (option.takes_value() ? own.with_value : own.flags).push_back(option.long_name);
    }
    return own;
  }
  static bool has(const std::vector<std::string_view>& list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
  }
};

}  // namespace

SplitArguments split_input_flags(std::vector<std::string> args) {
  SplitArguments out;
  if (args.size() < 2 || !core::is_utf8(args[1]) ||
      std::find(kInputVerbs.begin(), kInputVerbs.end(), args[1]) == kInputVerbs.end()) {
    out.parser_args = std::move(args);
    return out;
  }
  const OwnOptions own = OwnOptions::of(*find_verb_decl(args[1]));
  out.parser_args.reserve(args.size());
  out.parser_args.push_back(std::move(args[0]));
  out.parser_args.push_back(std::move(args[1]));
  bool target_seen = false;
  for (std::size_t i = 2; i < args.size(); ++i) {
    std::string& arg = args[i];
    if (!core::is_utf8(arg)) {
      out.parser_args.push_back(std::move(arg));
      continue;
    }
    if (arg == "--") {
      // The "--" itself is dropped, and even the verb's own option names count as input after it.
      for (std::size_t j = i + 1; j < args.size(); ++j)
        (core::is_utf8(args[j]) ? out.input_flags : out.parser_args).push_back(std::move(args[j]));
      break;
    }
    std::string_view name = std::string_view(arg).substr(0, arg.find('='));
    if (OwnOptions::has(own.with_value, name)) {
      // Worked out before arg is moved. In "--x 5" the next argument goes along whatever it looks
      // like; "--x=5" already carries its value.
      bool separate_value = arg.find('=') == std::string::npos && i + 1 < args.size();
      out.parser_args.push_back(std::move(arg));
      if (separate_value) out.parser_args.push_back(std::move(args[++i]));
    } else if (OwnOptions::has(own.flags, arg) || arg == "-h" || arg == "--help") {
      // Flags are compared whole, so one written with "=" is not matched here.
      out.parser_args.push_back(std::move(arg));
    } else if (target_seen || arg.starts_with('-')) {
      // Once the target is seen, bare words move too: in "wf --seed 5" both "--seed" and "5"
      // become input flags.
      out.input_flags.push_back(std::move(arg));
    } else {
      out.parser_args.push_back(std::move(arg));
      target_seen = true;
    }
  }
  return out;
}

std::expected<BuilderArgs, std::string> parse_builder_args(const std::vector<std::string>& values) {
  BuilderArgs map;
  for (const auto& value : values) {
    // The first "=" splits, so "a=b=c" gives a the value "b=c", and "a=" gives it an empty value.
    auto eq = value.find('=');
    if (eq == std::string::npos || eq == 0) return std::unexpected("--arg " + value + ": write NAME=VALUE");
    map.insert_or_assign(value.substr(0, eq), value.substr(eq + 1));
  }
  return map;
}

}  // namespace zu::cli
