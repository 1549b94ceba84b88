// The command line against the command tree: records, parser defaults, relations and usage errors.

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "cli/cli/command_table.hpp"
#include "cli/cli/input_flags.hpp"
#include "cli/cli/run_cli.hpp"

namespace zu::cli {
namespace {

// Puts the program name first and splits the line at white space. An empty line therefore gives
// the program name alone, and an empty argument or one that holds a space can't be written this
// way; tests that need one build a Vec.
std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out{"zezuv-ud"};
  std::istringstream in(line);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Both halves of one command line: the parser's record or the reason it stopped, and the words set
// aside before the parser ran.
struct Parsed {
  std::expected<Cli, ParseStop> cli;
  InputFlags flags;
};

// Splits first and parses only the parser's part, so the set-aside words never reach parse_cli and
// show up in flags instead of in the record's input_flags.
Parsed parse(std::vector<std::string> args, Invoker invoker = Invoker::ZezuvUd) {
  auto split = split_input_flags(std::move(args));
  return {parse_cli(split.parser_args, invoker), std::move(split.input_flags)};
}
Parsed parse(const std::string& line) { return parse(words(line)); }

// The reference points into p, so p must outlive it. Call this only when the parse has succeeded,
// since reading the value of an expected that holds an error is undefined; a record of another
// type makes std::get throw.
template <typename Record>
const Record& record(const Parsed& p) {
  return std::get<Record>(p.cli->verb.args);
}

using Vec = std::vector<std::string>;

// Accepted lines, each with the verb it must give and a check of its record. The check receives
// the whole Parsed so that it can also look at the words set aside.
TEST(ParseCli, RecordsFromCommandLines) {
  struct Case {
    std::string line;
    VerbKind kind;
    std::function<void(const Parsed&)> check;
  };
  const Case cases[] = {
      {"init", VerbKind::Init, [](auto& p) { EXPECT_FALSE(record<InitArgs>(p).directory); }},
      {"init dir --json", VerbKind::Init,
       [](auto& p) {
         EXPECT_EQ(record<InitArgs>(p).directory, "dir");
         EXPECT_TRUE(record<InitArgs>(p).json);
       }},
      {"start", VerbKind::Start, [](auto& p) { EXPECT_FALSE(record<StartArgs>(p).port); }},
      {"start --port 0", VerbKind::Start, [](auto& p) { EXPECT_EQ(record<StartArgs>(p).port, 0); }},
      {"start --port=08080 --background", VerbKind::Start,
       [](auto& p) {
         EXPECT_EQ(record<StartArgs>(p).port, 8080);  // decimal, never octal
         EXPECT_TRUE(record<StartArgs>(p).background);
       }},
      {"status --json --json", VerbKind::Status, [](auto& p) { EXPECT_TRUE(record<ServiceArgs>(p).json); }},
      {"stop --project a", VerbKind::Stop, [](auto& p) { EXPECT_EQ(record<ServiceArgs>(p).project, "a"); }},
      {"logs", VerbKind::Logs,
       [](auto& p) {
         // The default count when --lines is absent; an explicit 0 is kept as 0, as a later case
         // shows.
         EXPECT_EQ(record<LogsArgs>(p).lines, 100u);
         EXPECT_FALSE(record<LogsArgs>(p).project);
       }},
      {"logs --lines +5", VerbKind::Logs, [](auto& p) { EXPECT_EQ(record<LogsArgs>(p).lines, 5u); }},
      {"logs --lines 0", VerbKind::Logs, [](auto& p) { EXPECT_EQ(record<LogsArgs>(p).lines, 0u); }},
      {"plan wf.yaml --inputs a --inputs b --inputs c --check", VerbKind::Plan,
       [](auto& p) {
         // A repeated list option gathers its values in the order given, whereas a repeated single
         // option such as --name keeps the last one.
         EXPECT_EQ(record<PlanArgs>(p).inputs, (Vec{"a", "b", "c"}));
         EXPECT_TRUE(record<PlanArgs>(p).check);
         EXPECT_TRUE(record<PlanArgs>(p).input_flags.empty());
       }},
      {"plan wf.yaml --open --standalone", VerbKind::Plan,
       [](auto& p) { EXPECT_TRUE(record<PlanArgs>(p).open && record<PlanArgs>(p).standalone); }},
      {"plan wf.yaml --max-usd -1", VerbKind::Plan,
       [](auto& p) { EXPECT_EQ(record<PlanArgs>(p).max_usd, "-1"); }},
      {"plan wf.yaml --max-usd=-0.5", VerbKind::Plan,
       [](auto& p) { EXPECT_EQ(record<PlanArgs>(p).max_usd, "-0.5"); }},
      {"price wf.yaml --check", VerbKind::Price,
       [](auto& p) {
         // price shares the plan record but does not know --check as an option, so the split sets
         // it aside and the field stays false.
         EXPECT_FALSE(record<PlanArgs>(p).check);
         EXPECT_EQ(p.flags, (Vec{"--check"}));
       }},
      {"expand wf.yaml --json", VerbKind::Expand,
       [](auto& p) {
         EXPECT_FALSE(record<PlanArgs>(p).json);
         EXPECT_EQ(p.flags, (Vec{"--json"}));
       }},
      {"identity wf.yaml --arg a=1 --routes r.yaml", VerbKind::Identity,
       [](auto& p) {
         EXPECT_EQ(record<PlanArgs>(p).arg, (Vec{"a=1"}));
         EXPECT_EQ(record<PlanArgs>(p).routes, (Vec{"r.yaml"}));
       }},
      {"schema wf", VerbKind::Schema, [](auto& p) { EXPECT_EQ(record<SchemaArgs>(p).target, "wf"); }},
      {"nodes", VerbKind::Nodes, [](auto& p) { EXPECT_FALSE(record<NodesArgs>(p).type_); }},
      {"doctor", VerbKind::Doctor, [](auto& p) { EXPECT_FALSE(record<DoctorArgs>(p).target); }},
      {"lock --same a#x --same b#y", VerbKind::Lock,
       [](auto& p) {
         EXPECT_EQ(record<LockArgs>(p).same, (Vec{"a#x", "b#y"}));
         EXPECT_FALSE(record<LockArgs>(p).where);
       }},
      {"run wf.yaml --name a --name b", VerbKind::Run,
       [](auto& p) { EXPECT_EQ(record<RunArgs>(p).name, "b"); }},
      // A name with a leading hyphen is the run verb's to refuse, in the words of its run-names rule.
      {"run wf.yaml --name=-x", VerbKind::Run, [](auto& p) { EXPECT_EQ(record<RunArgs>(p).name, "-x"); }},
      {"run wf.yaml --resume -y", VerbKind::Run, [](auto& p) { EXPECT_EQ(record<RunArgs>(p).resume, "-y"); }},
      {"run wf.yaml --stand-in -", VerbKind::Run,
       [](auto& p) { EXPECT_EQ(record<RunArgs>(p).stand_in, "-"); }},
      {"run wf.yaml --stand-in -x --live", VerbKind::Run,
       [](auto& p) {
         EXPECT_EQ(record<RunArgs>(p).stand_in, "-x");
         EXPECT_TRUE(record<RunArgs>(p).live);
       }},
      {"run wf.yaml --max-usd -1 --yes-up-to -2", VerbKind::Run,
       [](auto& p) {
         // A negative number may follow these options as a separate word and is kept as text. For
         // --max-usd, UsageErrors shows that -x and --live are refused in that place.
         EXPECT_EQ(record<RunArgs>(p).max_usd, "-1");
         EXPECT_EQ(record<RunArgs>(p).yes_up_to, "-2");
       }},
      {"run wf.yaml --deliver a=x --deliver b=y --standalone --open", VerbKind::Run,
       [](auto& p) {
         EXPECT_EQ(record<RunArgs>(p).deliver, (Vec{"a=x", "b=y"}));
         EXPECT_TRUE(record<RunArgs>(p).standalone && record<RunArgs>(p).open);
       }},
      {"run wf.yaml --inputs a.yaml --inputs b.yaml --prompt hi", VerbKind::Run,
       [](auto& p) {
         EXPECT_EQ(record<RunArgs>(p).inputs, (Vec{"a.yaml", "b.yaml"}));
         EXPECT_TRUE(record<RunArgs>(p).input_flags.empty());  // filled at dispatch
         // --prompt is not an option of run, and hi is a second bare word after the target, so
         // both are set aside in their order.
         EXPECT_EQ(p.flags, (Vec{"--prompt", "hi"}));
       }},
      {"reroll r s --live", VerbKind::Reroll, [](auto& p) { EXPECT_TRUE(record<RerollArgs>(p).live); }},
      {"pick r s -1", VerbKind::Pick, [](auto& p) { EXPECT_EQ(record<PickArgs>(p).take, "-1"); }},
      {"takes list wf", VerbKind::Takes,
       [](auto& p) { EXPECT_EQ(std::get<TakesArgs::List>(record<TakesArgs>(p).sub).target, "wf"); }},
      {"takes mv wf a b", VerbKind::Takes,
       [](auto& p) {
         // One joined text checks three fields and their order: wf, a and b give wfab, while a
         // swap of old and new_ would give wfba.
         auto& mv = std::get<TakesArgs::Mv>(record<TakesArgs>(p).sub);
         EXPECT_EQ(mv.target + mv.old + mv.new_, "wfab");
       }},
      {"jobs", VerbKind::Jobs, [](auto& p) { EXPECT_FALSE(record<JobsArgs>(p).forget); }},
      {"project r", VerbKind::Project, [](auto& p) { EXPECT_EQ(record<ProjectArgs>(p).run, "r"); }},
      {"observe r", VerbKind::Observe,
       [](auto& p) {
         EXPECT_EQ(record<ObserveArgs>(p).limit, 256u);
         EXPECT_FALSE(record<ObserveArgs>(p).snapshot);
       }},
      {"observe r --limit 0 --after c", VerbKind::Observe,
       [](auto& p) {
         EXPECT_EQ(record<ObserveArgs>(p).limit, 0u);
         EXPECT_EQ(record<ObserveArgs>(p).after, "c");
       }},
      {"export r --out d --include-values", VerbKind::Export,
       [](auto& p) {
         EXPECT_EQ(record<ExportArgs>(p).out, "d");
         EXPECT_TRUE(record<ExportArgs>(p).include_values);
       }},
      {"inspect r --control --json", VerbKind::Inspect,
       [](auto& p) { EXPECT_TRUE(record<InspectArgs>(p).control && record<InspectArgs>(p).json); }},
      {"cancel r", VerbKind::Cancel,
       [](auto& p) {
         auto& c = record<CancelArgs>(p);
         // The source falls back to cli when none is given; the timeout has no such default.
         EXPECT_EQ(c.source, "cli");
         EXPECT_FALSE(c.wait);
         EXPECT_FALSE(c.timeout);
       }},
      {"cancel r --wait --timeout 5m --source sdk", VerbKind::Cancel,
       [](auto& p) {
         // The timeout is stored in seconds: 5 minutes times 60 is 300.
         EXPECT_EQ(record<CancelArgs>(p).timeout, 300u);
         EXPECT_EQ(record<CancelArgs>(p).source, "sdk");
       }},
      {"runs list --workflow w", VerbKind::Runs,
       [](auto& p) { EXPECT_EQ(std::get<RunsListArgs>(record<RunsArgs>(p).sub).workflow, "w"); }},
      {"runs remove a b --yes", VerbKind::Runs,
       [](auto& p) {
         EXPECT_EQ(std::get<RunsRemoveArgs>(record<RunsArgs>(p).sub).runs, (Vec{"a", "b"}));
       }},
      {"runs remove", VerbKind::Runs,
       [](auto& p) { EXPECT_TRUE(std::get<RunsRemoveArgs>(record<RunsArgs>(p).sub).runs.empty()); }},
      {"runs remove --state failed --state empty --workflow w --before 2024-01-01", VerbKind::Runs,
       [](auto& p) {
         EXPECT_EQ(std::get<RunsRemoveArgs>(record<RunsArgs>(p).sub).state, (Vec{"failed", "empty"}));
       }},
      {"cache prune --forget-user a --forget-user b", VerbKind::Cache,
       [](auto& p) {
         EXPECT_EQ(std::get<CachePruneArgs>(record<CacheArgs>(p).sub).forget_user, (Vec{"a", "b"}));
       }},
      {"view wf", VerbKind::View,
       [](auto& p) {
         EXPECT_EQ(record<ViewArgs>(p).port, 0);
         EXPECT_EQ(record<ViewArgs>(p).target, "wf");
       }},
      {"view --run r --port 9000", VerbKind::View,
       [](auto& p) {
         // --run takes the place of the target here; giving both, or neither, is a usage error.
         EXPECT_EQ(record<ViewArgs>(p).run, "r");
         EXPECT_EQ(record<ViewArgs>(p).port, 9000);
       }},
      {"view wf --inputs a.yaml --no-open", VerbKind::View,
       [](auto& p) { EXPECT_TRUE(record<ViewArgs>(p).no_open); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto p = parse(c.line);
    // This must stop the test, because the lines below read the record, which an error result does
    // not have.
    ASSERT_TRUE(p.cli.has_value()) << p.cli.error().text;
    EXPECT_EQ(p.cli->verb.kind, c.kind);
    c.check(p);
  }
}

// Refused lines, with a piece of the message that each must carry. Some cases differ by one
// detail: port 70000 is a number out of range, while abc and 0x10 fail on their digits, and --open
// with --no-open gives one text in either order.
TEST(ParseCli, UsageErrors) {
  struct Case {
    std::string line;
    std::string needle;  // a piece of the error text
  };
  const Case cases[] = {
      {"bogus", "bogus"},
      {"status --version", "--version"},
      {"status --bogus", "--bogus"},
      {"status --json=false", "json"},
      {"init a b", "b"},
      {"start --port 70000", "70000 is not in 0..=65535"},
      {"start --port abc", "invalid digit"},
      {"start --port -1", "'-1'"},
      {"start --port 0x10", "invalid digit"},
      {"logs --lines -5", "'-5'"},
      {"logs --lines 20x", "invalid digit"},
      {"logs --lines +", "invalid digit"},
      {"plan", "TARGET"},
      {"plan wf --open --json", "excludes"},
      {"plan wf --standalone --json", "excludes"},
      {"plan wf --max-usd -x", "'-x'"},
      {"schema", "TARGET"},
      {"run wf --run a --name b", "excludes"},
      {"run wf --name a --resume b", "excludes"},
      {"run wf --run a --resume b", "excludes"},
      {"run wf --standalone --no-view", "excludes"},
      {"run wf --open --no-view", "excludes"},
      {"run wf --max-usd --live", "'--live'"},
      {"pick r s", "TAKE"},
      {"pick r s -x", "TAKE"},
      {"takes mv wf a", "NEW"},
      {"observe r --snapshot --after x", "excludes"},
      {"observe r --snapshot --limit 3", "excludes"},
      {"cancel r --timeout 5m", "requires"},
      {"cancel r --wait --timeout 5x", "timeout uses a positive integer followed by s, m or h"},
      {"cancel r --source SDK", "--source: invalid value 'SDK'"},
      {"cancel r --source", "--source"},
      {"inspect r --control --verify", "excludes"},
      {"inspect r --control --open", "excludes"},
      {"inspect r --open --json", "excludes"},
      {"export r", "--out"},
      {"runs list x", "x"},
      {"runs remove a --state failed", "excludes"},
      {"runs remove --state done", "'done'"},
      {"view", "Exactly 1"},
      {"view wf --run r", "Exactly 1"},
      {"view --run r --plan p", "Exactly 1"},
      {"view --run r --inputs a.yaml", "requires"},
      {"view wf --open --no-open", "--open excludes --no-open"},
      {"view wf --no-open --open", "--open excludes --no-open"},
      {"view wf --port 65536", "65536"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto p = parse(c.line);
    ASSERT_FALSE(p.cli.has_value());
    // A usage error carries status 2 and is kept off standard output, unlike help that was asked
    // for.
    EXPECT_EQ(p.cli.error().status, 2);
    EXPECT_FALSE(p.cli.error().to_stdout);
    EXPECT_NE(p.cli.error().text.find(c.needle), std::string::npos) << p.cli.error().text;
    EXPECT_NE(p.cli.error().text.find("Usage: zezuv-ud"), std::string::npos) << p.cli.error().text;
  }
}

// Help and version also stop the parse, so they arrive on the error side although nothing failed.
// Asked for, they carry status 0 and go to standard output; a line that lacks its verb or
// subcommand gets help text too, but with status 2 and not on standard output.
TEST(ParseCli, HelpAndVersion) {
  struct Case {
    std::string line;
    std::uint8_t status;
    bool to_stdout;
    std::string needle;
  };
  // The word help may stand before the path or inside it: "help takes mv" and "takes help list"
  // both reach the inner command. An unknown name after help is an error with status 2, and under
  // cache the usage shown is that of cache.
  const Case cases[] = {
      {"", 2, false, "Plan and run ZU workflows."},
      {"--help", 0, true, "Plan and run ZU workflows."},
      {"-h", 0, true, "Subcommands:"},
      {"--version", 0, true, "zezuv-ud 0.5.0\n"},
      {"-V", 0, true, "zezuv-ud 0.5.0\n"},
      {"takes", 2, false, "list or repair a takes file"},
      {"runs", 2, false, "remove runs: shows what it would remove"},
      {"cache", 2, false, "prune"},
      {"run -h", 0, true, "Usage: zezuv-ud run"},
      {"view --help", 0, true, "Usage: zezuv-ud view"},
      {"status --help", 0, true, "Usage: zezuv-ud status"},
      {"help", 0, true, "Plan and run ZU workflows."},
      {"help run", 0, true, "Usage: zezuv-ud run [OPTIONS] TARGET"},
      {"help takes mv", 0, true, "Usage: zezuv-ud takes mv"},
      {"takes help list", 0, true, "Usage: zezuv-ud takes list"},
      {"help bogus", 2, false, "unrecognized subcommand 'bogus'"},
      {"cache help nothing", 2, false, "Usage: zezuv-ud cache"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto p = parse(c.line);
    ASSERT_FALSE(p.cli.has_value());
    EXPECT_EQ(p.cli.error().status, c.status);
    EXPECT_EQ(p.cli.error().to_stdout, c.to_stdout);
    EXPECT_NE(p.cli.error().text.find(c.needle), std::string::npos) << p.cli.error().text;
  }
}

TEST(ParseCli, TopHelpListsEveryVerbButView) {
  auto p = parse("--help");
  ASSERT_FALSE(p.cli.has_value());
  const std::string& help = p.cli.error().text;
  for (const auto& verb : verb_decls()) {
    // The newline and two spaces tie the match to the start of a help entry, and the space after
    // the name keeps run from matching runs.
    bool listed = help.find("\n  " + std::string(verb.name) + " ") != std::string::npos;
    EXPECT_EQ(listed, verb.name != "view") << verb.name;
  }
  // The text is taken out by value because the parse result is gone after this line. reroll
  // accepts --live, yet its help must not show it; --source of cancel is hidden in the same way.
  auto run_help = parse("reroll --help").cli.error().text;
  EXPECT_EQ(run_help.find("--live"), std::string::npos);
  EXPECT_EQ(parse("cancel --help").cli.error().text.find("--source"), std::string::npos);
  // A hidden option leaves no trace in the help of the options it conflicts with.
  auto view_help = parse("view --help").cli.error().text;
  EXPECT_EQ(view_help.find("--no-open"), std::string::npos) << view_help;
  EXPECT_EQ(view_help.find("Excludes:"), std::string::npos) << view_help;
  // The help must state the default line count, the same 100 that the record gets.
  EXPECT_NE(parse("logs --help").cli.error().text.find("100"), std::string::npos);
}

// words() puts zezuv-ud first in these lines too, so the other names in the usage text can come
// only from the invoker.
TEST(ParseCli, InvokerNamesTheProgram) {
  auto p = parse(words("status --bogus"), Invoker::Python);
  ASSERT_FALSE(p.cli.has_value());
  EXPECT_NE(p.cli.error().text.find("Usage: python -m velto.zu status"), std::string::npos)
      << p.cli.error().text;
  auto help = parse(words("run --help"), Invoker::Velto);
  EXPECT_NE(help.cli.error().text.find("Usage: velto zu run"), std::string::npos);
  // The version line stays the program's own.
  EXPECT_EQ(parse(words("--version"), Invoker::Python).cli.error().text, "zezuv-ud 0.5.0\n");
}

TEST(ParseCli, RefusesArgumentsThatAreNotUtf8) {
  // Three kinds of bad bytes in three places: an option value that holds ff, which UTF-8 never
  // uses; behind "--", a lead byte c3 with nothing after it; and a bare word that encodes the
  // surrogate U+D800, which UTF-8 forbids.
  for (auto args : {Vec{"zezuv-ud", "status", "--project", "a\xff"},
                    Vec{"zezuv-ud", "run", "wf", "--", "\xc3"}, Vec{"zezuv-ud", "init", "\xed\xa0\x80"}}) {
    // For run, the split leaves the bad word after "--" in the parser's part; were it set aside as
    // a flag, the parser would not see it to refuse it.
    auto p = parse(args);
    ASSERT_FALSE(p.cli.has_value());
    EXPECT_EQ(p.cli.error().status, 2);
    EXPECT_NE(p.cli.error().text.find("invalid UTF-8"), std::string::npos) << p.cli.error().text;
  }
}

TEST(ParseCli, TimeoutsAndEmptyValues) {
  // 2^64 - 1 seconds, the largest unsigned 64-bit value, must pass through without being refused
  // or wrapped.
  auto p = parse(Vec{"zezuv-ud", "cancel", "r", "--wait", "--timeout", "18446744073709551615s"});
  ASSERT_TRUE(p.cli.has_value());
  EXPECT_EQ(record<CancelArgs>(p).timeout, 18446744073709551615u);
  // An empty text is still a target.
  auto empty = parse(Vec{"zezuv-ud", "schema", ""});
  // schema with no argument fails for lack of a TARGET, so the parser has to tell an empty word
  // from a missing one.
  ASSERT_TRUE(empty.cli.has_value());
  EXPECT_EQ(record<SchemaArgs>(empty).target, "");
}

TEST(ParseCli, AnAttachedEmptyValueIsAValueOfItsOwn) {
  // "--opt=" gives the option the empty text; the argument after it stays what it is.
  auto status = parse(Vec{"zezuv-ud", "status", "--project=", "/elsewhere"});
  // status takes no bare word, so /elsewhere must be refused. Had the empty value drawn it in as
  // the project, the line would have parsed.
  ASSERT_FALSE(status.cli.has_value());
  EXPECT_NE(status.cli.error().text.find("/elsewhere"), std::string::npos) << status.cli.error().text;

  auto run = parse(Vec{"zezuv-ud", "run", "wf", "--stand-in=", "--no-view"});
  ASSERT_TRUE(run.cli.has_value()) << run.cli.error().text;
  EXPECT_EQ(record<RunArgs>(run).stand_in, "");
  EXPECT_TRUE(record<RunArgs>(run).no_view);

  auto prune = parse(Vec{"zezuv-ud", "cache", "prune", "--forget-user=", "--yes"});
  ASSERT_TRUE(prune.cli.has_value()) << prune.cli.error().text;
  const auto& args = std::get<CachePruneArgs>(record<CacheArgs>(prune).sub);
  // One element that is empty text, not an empty list.
  EXPECT_EQ(args.forget_user, Vec{""});
  EXPECT_TRUE(args.yes);

  // A value that holds "=" is the option's value; after a value option, "--x=" is that value.
  auto deliver = parse(Vec{"zezuv-ud", "run", "wf", "--deliver", "--x=", "--no-view"});
  EXPECT_FALSE(deliver.cli.has_value()) << "a value that begins with '-' is still refused";
  auto typed = parse(Vec{"zezuv-ud", "logs", "--lines="});
  // An empty value is not a number and must not fall back to the default of 100.
  ASSERT_FALSE(typed.cli.has_value());
  EXPECT_NE(typed.cli.error().text.find("invalid value ''"), std::string::npos) << typed.cli.error().text;
}

}  // namespace
}  // namespace zu::cli
