// Setting the workflow input flags apart, and reading builder arguments.

#include <gtest/gtest.h>

#include "cli/cli/input_flags.hpp"

namespace zu::cli {
namespace {

using Vec = std::vector<std::string>;

// Each case splits one line into what the parser gets and what is left as input flags. The verb
// decides which options are known: plan keeps --check, while price sets it aside.
TEST(SplitInputFlags, Table) {
  struct Case {
    Vec args;  // after the program path
    Vec parser;
    Vec flags;
  };
  // The first bare word after the verb is the target. An unknown option claims no value, so in
  // "run --prompt hello wf.yaml" the target is hello and wf.yaml goes to the flags. A "--" is
  // dropped and the readable words after it are set aside, unless it is itself an option's value,
  // as after --max-usd.
  const Case cases[] = {
      {{"run", "wf.yaml", "--prompt", "hello"}, {"run", "wf.yaml"}, {"--prompt", "hello"}},
      {{"run", "--prompt", "hello", "wf.yaml"}, {"run", "hello"}, {"--prompt", "wf.yaml"}},
      {{"plan", "wf.yaml", "--inputs", "a.yaml", "--check", "--json=1"},
       {"plan", "wf.yaml", "--inputs", "a.yaml", "--check"},
       {"--json=1"}},
      {{"run", "wf.yaml", "--name", "-x"}, {"run", "wf.yaml", "--name", "-x"}, {}},
      {{"run", "wf.yaml", "--", "--live", "--help"}, {"run", "wf.yaml"}, {"--live", "--help"}},
      {{"run", "wf.yaml", "--live", "--live=1"}, {"run", "wf.yaml", "--live"}, {"--live=1"}},
      {{"run", "wf.yaml", "--max-usd", "--"}, {"run", "wf.yaml", "--max-usd", "--"}, {}},
      {{"run", "wf.yaml", "--max-usd=3", "x"}, {"run", "wf.yaml", "--max-usd=3"}, {"x"}},
      {{"run", "--count=3", "wf.yaml", "extra"}, {"run", "wf.yaml"}, {"--count=3", "extra"}},
      {{"run", "", "--a"}, {"run", ""}, {"--a"}},
      {{"run", "wf", "--version"}, {"run", "wf"}, {"--version"}},
      {{"view", "--help"}, {"view", "--help"}, {}},
      {{"run", "-h"}, {"run", "-h"}, {}},
      {{"view", "--run", "r", "--port", "1", "--no-open", "--x=1"},
       {"view", "--run", "r", "--port", "1", "--no-open"},
       {"--x=1"}},
      {{"expand", "wf.yaml", "--json"}, {"expand", "wf.yaml"}, {"--json"}},
      {{"price", "wf.yaml", "--check", "--open", "--max-usd", "1"},
       {"price", "wf.yaml", "--max-usd", "1"},
       {"--check", "--open"}},
      {{"plan", "wf.yaml", "--json"}, {"plan", "wf.yaml", "--json"}, {}},
      // Anything before the verb, or another verb, leaves the line alone.
      {{"--help", "run", "--x", "1"}, {"--help", "run", "--x", "1"}, {}},
      {{"status", "--x", "1"}, {"status", "--x", "1"}, {}},
      // Text that is not UTF-8 always stays for the parser to refuse.
      {{"run", "wf", "\xff", "--a"}, {"run", "wf", "\xff"}, {"--a"}},
      {{"run", "wf", "--", "\xff", "b"}, {"run", "wf", "\xff"}, {"b"}},
  };
  for (const auto& c : cases) {
    // The program path comes first in the input and stays first in the parser's part, so both
    // lists start with it.
    Vec args{"zezuv-ud"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto split = split_input_flags(args);
    Vec parser{"zezuv-ud"};
    parser.insert(parser.end(), c.parser.begin(), c.parser.end());
    EXPECT_EQ(split.parser_args, parser) << testing::PrintToString(c.args);
    EXPECT_EQ(split.input_flags, c.flags) << testing::PrintToString(c.args);
  }
}

TEST(SplitInputFlags, FewerThanTwoArguments) {
  auto split = split_input_flags({"zezuv-ud"});
  EXPECT_EQ(split.parser_args, Vec{"zezuv-ud"});
  EXPECT_TRUE(split.input_flags.empty());
}

// A repeated name keeps its first position but takes the later value, so size stays ahead of mode
// and holds 4. Only the first "=" splits, which leaves a=b as the value of mode.
TEST(ParseBuilderArgs, LastValueWinsInFirstPlace) {
  auto map = parse_builder_args({"size=3", "mode=a=b", "size=4", "x="});
  ASSERT_TRUE(map.has_value());
  // Copying the pairs out in iteration order makes the comparison cover order as well as values.
  std::vector<std::pair<std::string, std::string>> got(map->begin(), map->end());
  EXPECT_EQ(got,
            (std::vector<std::pair<std::string, std::string>>{{"size", "4"}, {"mode", "a=b"}, {"x", ""}}));
}

TEST(ParseBuilderArgs, Refusals) {
  for (std::string bad : {"=x", "x", ""}) {
    // "later" has no "=" either, so an error that names the argument before it shows that the
    // first refusal is the one reported.
    auto map = parse_builder_args({"ok=1", bad, "later"});
    ASSERT_FALSE(map.has_value()) << bad;
    EXPECT_EQ(map.error(), "--arg " + bad + ": write NAME=VALUE");
  }
}

}  // namespace
}  // namespace zu::cli
