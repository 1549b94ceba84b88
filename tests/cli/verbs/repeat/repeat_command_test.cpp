// The repeat record a run keeps and the "next" command rebuilt from it, run through a real shell.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "../../child_run.hpp"
#include "cli/cli/command_table.hpp"
#include "cli/print/invoker.hpp"
#include "cli/verbs/repeat/repeat_command.hpp"
#include "scratch_dir.hpp"

namespace zu::cli {
namespace {

namespace fs = std::filesystem;
using testing::put_file;
using testing::slurp;

// Follows a run's options through the repeat record and back to a command line. `record_for`
// builds the record from the options, `repeat_started` wraps it in events as a run would leave
// them, and `rebuild_run_command` turns these into the line that starts with this label. Paths are
// stored relative to the project root and written again for the folder where the command will be
// typed. When no command can be rebuilt, the line holds a plain sentence instead. The last test
// gives the line to a real shell.
const std::string kNext = "next      ";

TEST(RepeatCommand, ShellQuoting) {
  // An apostrophe cannot stand inside single quotes, so it's becomes 'it'\''s': close the quotes,
  // add an escaped apostrophe, open them again. An equals sign is plain inside a word but quoted
  // at its start, and a letter outside ASCII is quoted too. Empty text needs quotes, or the word
  // would vanish from the command.
  const std::vector<std::pair<std::string, std::string>> quote = {
      {"plain/path_1.yaml", "plain/path_1.yaml"}, {"a:b=c@d%e+f,g-h", "a:b=c@d%e+f,g-h"},
      {"", "''"},                                  {"=x", "'=x'"},
      {"a b", "'a b'"},                            {"it's", "'it'\\''s'"},
      {"$HOME", "'$HOME'"},                        {"~x", "'~x'"},
      {"héro", "'héro'"},                          {"-x", "-x"},
  };
  for (const auto& [text, word] : quote) EXPECT_EQ(shell_quote(text), word) << text;
  // Quoting does not stop a leading hyphen from being read as an option, so `shell_word` puts ./
  // before it. The prefix goes inside the quotes when both are needed.
  EXPECT_EQ(shell_word("-x.yaml"), "./-x.yaml");
  EXPECT_EQ(shell_word("-a b"), "'./-a b'");
  EXPECT_EQ(shell_word("x"), "x");
}

// The files exist on disk because a run with a missing input gets no record. The sub folder gives
// the tests a second working directory, from which the same files need other relative paths.
struct Project {
  testing::ScratchDir dir{"zu-repeat"};
  core::Project project;
  Project() {
    put_file(dir / "ve.veve", "zu: project/v1\n");
    put_file(dir / "flow.yaml", "");
    put_file(dir / "data/in/one.yaml", "");
    put_file(dir / "routes.yaml", "");
    put_file(dir / "build.py", "");
    fs::create_directories(dir / "sub");
    project = core::default_project();
    project.root = dir.path();
    project.has_file = true;
  }
};

// The repeat record of a run given these options, the amounts read as the run verb reads them.
std::optional<core::JsonValue> record_for(const RunArgs& args, const Project& p, const fs::path& cwd) {
  // Amounts that cannot be read fail the test here and also give no record, so a test that expects
  // no record cannot pass for that reason unnoticed.
  auto amounts = OptionAmounts::read(args);
  EXPECT_TRUE(amounts) << amounts.error().message;
  return amounts ? build_repeat_command(args, *amounts, p.project, "hero", cwd) : std::nullopt;
}

// The run_finished event comes first, so the record has to be found by the event's name and not by
// its position.
std::vector<core::JsonValue> repeat_started(core::JsonValue repeat) {
  core::JsonObject event;
  event.emplace("event", "run_started");
  event.emplace("repeat", std::move(repeat));
  return {core::JsonValue(core::JsonObject{{"event", "run_finished"}}), core::JsonValue(std::move(event))};
}

TEST(RepeatCommand, RecordAndCommandFromTheRootAndFromASubfolder) {
  Project p;
  RunArgs args;
  args.target = "hero";
  args.inputs = {"data/in/one.yaml"};
  args.max_usd = "2";
  args.live = true;
  auto record = record_for(args, p, p.dir.path());
  ASSERT_TRUE(record);
  // The amount was given as text and is stored as a number, 2 and not "2".
  EXPECT_EQ(core::compact_json(*record), R"({"workflow":"hero","inputs":["data/in/one.yaml"],"max_usd":2,"live":true})");
  const auto events = repeat_started(*record);
  EXPECT_EQ(rebuild_run_command(p.dir.path(), "hero", events, p.dir.path()),
            kNext + "zezuv-ud run hero --inputs data/in/one.yaml --max-usd 2 --live");
  // The record is the same as before; only the working directory differs. From sub the stored
  // data/in/one.yaml has to be written as ../data/in/one.yaml.
  EXPECT_EQ(rebuild_run_command(p.dir.path(), "hero", events, p.dir / "sub"),
            kNext + "zezuv-ud run hero --inputs ../data/in/one.yaml --max-usd 2 --live");

  // Starting from fresh options keeps the inputs and the live flag of the first part out of this
  // record.
  args = RunArgs{};
  args.target = "../flow.yaml";
  args.routes = {"../routes.yaml"};
  args.max_usd = "2.5";
  record = record_for(args, p, p.dir / "sub");
  ASSERT_TRUE(record);
  // Paths typed from sub lose their ../ because the record counts from the root. The live member
  // is written even when false, since a record without it is refused later.
  EXPECT_EQ(core::compact_json(*record), R"({"file":"flow.yaml","routes":["routes.yaml"],"max_usd":2.5,"live":false})");
}

// Whatever the command table keeps of a run comes back in the next command, in table order.
TEST(RepeatCommand, EveryKeptOptionComesBackInTheNextCommand) {
  Project p;
  RunArgs args;
  args.target = "hero";
  std::string expected = "zezuv-ud run hero";
  // Walking the table makes this test cover a newly kept option without a change to the loop, as
  // long as its kind is one of those below.
  for (const OptionDecl& option : options_of<RunArgs>()) {
    // The table gives an untyped pointer into `args`. Each case casts it by the option's repeat
    // kind, so the kind must agree with the field's type: a list of strings for files, an optional
    // string for an amount, a bool for a flag.
    void* field = option.field.at(&args);
    switch (option.repeat) {
      case Repeat::Files:
        *static_cast<std::vector<std::string>*>(field) = {"data/in/one.yaml"};
        expected += " " + std::string(option.long_name) + " data/in/one.yaml";
        break;
      case Repeat::Amount:
        *static_cast<std::optional<std::string>*>(field) = "1.25";
        expected += " " + std::string(option.long_name) + " 1.25";
        break;
      case Repeat::Flag:
        *static_cast<bool*>(field) = true;
        expected += " " + std::string(option.long_name);
        break;
      // Other options stay unset and add nothing to the expected command.
      default: break;
    }
  }
  auto record = record_for(args, p, p.dir.path());
  ASSERT_TRUE(record);
  EXPECT_EQ(rebuild_run_command(p.dir.path(), "hero", repeat_started(*record), p.dir.path()), kNext + expected);
  // The expected text was itself built from the table, so an option that lost its repeat kind
  // would vanish from both sides above. This fixed text catches that.
  EXPECT_EQ(expected, "zezuv-ud run hero --inputs data/in/one.yaml --routes data/in/one.yaml --max-usd 1.25 --live");
}

TEST(RepeatCommand, RunsThatCannotBeRepeatedHaveNoRecord) {
  Project p;
  // Each case is a plain run of hero with one change. The last check of this test shows that the
  // unchanged run does get a record, so the change alone is what prevents it.
  const auto with = [](auto change) {
    RunArgs args;
    args.target = "hero";
    change(args);
    return args;
  };
  const std::vector<std::pair<std::string, RunArgs>> cases = {
      {"arg", with([](RunArgs& a) { a.arg = {"x=1"}; })},
      {"input flag", with([](RunArgs& a) { a.input_flags = {"--count", "2"}; })},
      {"stand-in", with([](RunArgs& a) { a.stand_in = "all"; })},
      {"outside input", with([](RunArgs& a) { a.inputs = {"/etc/hostname"}; })},
      {"missing input", with([](RunArgs& a) { a.inputs = {"data/in/one.yaml", "nope.yaml"}; })},
      {"builder off the root", with([](RunArgs& a) { a.target = "../build.py:make"; })},
  };
  for (const auto& [name, args] : cases) {
    // The path ../build.py reaches the project's file only from sub, so this case needs that
    // working directory. It is picked by name, which must match the table's text.
    const fs::path cwd = name == "builder off the root" ? p.dir / "sub" : p.dir.path();
    EXPECT_FALSE(record_for(args, p, cwd)) << name;
  }
  // An amount that is none stops the run before it has a record.
  EXPECT_FALSE(OptionAmounts::read(with([](RunArgs& a) { a.max_usd = "two"; })));
  ::setenv("VELTO_ZU_CANCEL_SOURCE", "sdk", 1);
  // The variable suppresses the record for a run that is otherwise repeatable. Once it is unset
  // the same call gives a record again, so it must not leak into other tests.
  EXPECT_FALSE(record_for(with([](RunArgs&) {}), p, p.dir.path()));
  ::unsetenv("VELTO_ZU_CANCEL_SOURCE");
  EXPECT_TRUE(record_for(with([](RunArgs&) {}), p, p.dir.path()));
}

TEST(RepeatCommand, UnusableRecordsGiveTheSentence) {
  Project p;
  const std::string sentence = kNext + "run hero again with the same inputs and options";
  // Most rows break a single rule of the record. The paths with control characters use JSON
  // escapes, so the text parses and the character appears only in the decoded value. U+0085 is
  // stored in UTF-8 as the two bytes C2 85, so a check for bytes below 0x20 would miss it.
  const std::vector<std::pair<std::string, std::string>> records = {
      {"extra member", R"({"workflow":"hero","live":false,"x":1})"},
      {"no live", R"({"workflow":"hero"})"},
      {"live not bool", R"({"workflow":"hero","live":"yes"})"},
      {"bad id", R"({"workflow":"Hero","live":false})"},
      {"double hyphen", R"({"workflow":"a--b","live":false})"},
      {"both targets", R"({"workflow":"hero","file":"flow.yaml","live":false})"},
      {"function alone", R"({"function":"make","live":false})"},
      {"not a document", R"({"file":"flow.txt","live":false})"},
      {"dot segment", R"({"file":"../flow.yaml","live":false})"},
      {"empty inputs", R"({"workflow":"hero","inputs":[],"live":false})"},
      {"absolute input", R"({"workflow":"hero","inputs":["/etc/x.yaml"],"live":false})"},
      {"bad amount", R"({"workflow":"hero","max_usd":"2","live":false})"},
      {"tab in a path", "{\"file\":\"a\\tb.yaml\",\"live\":false}"},
      {"escape in a path", "{\"file\":\"a\\u001bb.yaml\",\"live\":false}"},
      {"C1 control", "{\"file\":\"a\\u0085b.yaml\",\"live\":false}"},
  };
  for (const auto& [name, text] : records) {
    auto record = core::parse_json(text);
    ASSERT_TRUE(record) << name;
    EXPECT_EQ(rebuild_run_command(p.dir.path(), "hero", repeat_started(*record), p.dir.path()), sentence) << name;
  }
  auto fine = core::parse_json(R"({"workflow":"hero","live":false})");
  // This record is sound, but without a project root there is nothing to resolve it against. An
  // empty event list gives the same sentence.
  EXPECT_EQ(rebuild_run_command(std::nullopt, "hero", repeat_started(*fine), p.dir.path()), sentence);
  EXPECT_EQ(rebuild_run_command(p.dir.path(), "hero", {}, p.dir.path()), sentence);
  // A workflow id is repeated only from inside the project that holds the run.
  testing::ScratchDir elsewhere;
  EXPECT_EQ(rebuild_run_command(p.dir.path(), "hero", repeat_started(*fine), elsewhere.path()), sentence);
  // A workflow id is no path, so the command from sub reads just as it does from the root.
  EXPECT_EQ(rebuild_run_command(p.dir.path(), "hero", repeat_started(*fine), p.dir / "sub"), kNext + "zezuv-ud run hero");
}

TEST(RepeatCommand, BuildersRepeatOnlyFromTheRoot) {
  Project p;
  RunArgs args;
  args.target = "build.py:make";
  auto record = record_for(args, p, p.dir.path());
  ASSERT_TRUE(record);
  // The target is split at the colon into a file and a function, and the command joins them again.
  EXPECT_EQ(core::compact_json(*record), R"({"file":"build.py","function":"make","live":false})");
  EXPECT_EQ(rebuild_run_command(p.dir.path(), "hero", repeat_started(*record), p.dir.path()),
            kNext + "zezuv-ud run build.py:make");
  // Unlike a plain file, a builder gets no ../ path from a subfolder. The sentence is printed
  // although the record is sound.
  EXPECT_EQ(rebuild_run_command(p.dir.path(), "hero", repeat_started(*record), p.dir / "sub"),
            kNext + "run hero again with the same inputs and options");
}

TEST(RepeatCommand, TheInvokerNamesTheProgram) {
  Project p;
  auto record = core::parse_json(R"({"workflow":"hero","live":false})");
  // The invoker is set once a process, so the line is built in a child of its own.
  auto built = zu::testing::run_in_child([&] {
    set_current_invoker(Invoker::Python);
    std::fputs(rebuild_run_command(p.dir.path(), "hero", repeat_started(*record), p.dir.path()).c_str(), stdout);
    // The text may still sit in the stream's buffer, so it is flushed before the child ends. The
    // flush gives 0 on success, which the parent expects as the status.
    return std::fflush(stdout);
  });
  EXPECT_EQ(built.status, 0);
  EXPECT_EQ(built.out, kNext + "python -m velto.zu run hero");
}

// The printed command, run by sh against a recorder named zezuv-ud, passes exactly the intended words.
TEST(RepeatCommand, TheShellRunsTheLineAsTheSameCommand) {
  testing::ScratchDir dir{"zu-repeat-sh"};
  // Each name has something that a shell or an option parser would treat specially: a space, an
  // apostrophe, a leading hyphen, a variable, a tilde, a semicolon, or a letter outside ASCII.
  const std::vector<std::string> names = {"a b.yaml", "it's.yaml", "-lead.yaml", "$HOME.yaml", "~tilde.yaml",
                                          "héro.yaml", "x;rm.yaml"};
  put_file(dir / "ve.veve", "zu: project/v1\n");
  fs::create_directories(dir / "bin");
  const fs::path argv_file = dir / "argv";
  put_file(dir / "bin/zezuv-ud", "#!/bin/sh\nfor w in \"$@\"; do printf '%s\\n' \"$w\"; done > '" +
                                     argv_file.string() + "'\n");
  ::chmod((dir / "bin/zezuv-ud").c_str(), 0755);
  for (const auto& name : names) {
    // The file is made twice, since the name is used both as the target in the root and as an
    // input in a folder whose own name has a space.
    put_file(dir / "in dir" / name, "");
    put_file(dir / name, "");
    core::JsonObject repeat;
    repeat.emplace("file", name);
    repeat.emplace("inputs", core::JsonList{core::JsonValue("in dir/" + name)});
    repeat.emplace("live", true);
    const std::string line = rebuild_run_command(dir.path(), "hero", repeat_started(core::JsonValue(std::move(repeat))), dir.path());
    // The assertion also guards the next step, which cuts the label off by its length to leave the
    // bare command.
    ASSERT_TRUE(line.starts_with(kNext + "zezuv-ud ")) << line << " " << name;
    const std::string command = line.substr(kNext.size());
    // The paths in the command are relative, so the script changes to the root first. The bin
    // folder leads the search path, so the recorder is found before an installed program of that
    // name.
    const std::string script = "cd '" + dir.path().string() + "' && PATH='" + (dir / "bin").string() + "':\"$PATH\" " + command;
    // Without this, a command that never reached the recorder could pass on the arguments left by
    // the previous name.
    fs::remove(argv_file);
    ::setenv("ZU_SCRIPT", script.c_str(), 1);
    // The script travels in a variable because an expanded value is not parsed again by the outer
    // shell. Only the inner one reads its quotes, as a terminal would.
    ASSERT_EQ(std::system("/bin/sh -c \"$ZU_SCRIPT\""), 0) << command;
    // Only the target can begin with a hyphen. The input begins with its folder's name, so it gets
    // no ./ even for -lead.yaml.
    const std::string first = name.front() == '-' ? "./" + name : name;
    EXPECT_EQ(slurp(argv_file), "run\n" + first + "\n--inputs\nin dir/" + name + "\n--live\n") << command;
  }
  ::unsetenv("ZU_SCRIPT");
  // A backslash is no plain relative path: the record cannot be trusted, so the sentence stands.
  core::JsonObject repeat;
  repeat.emplace("file", "back\\slash.yaml");
  repeat.emplace("live", false);
  EXPECT_EQ(rebuild_run_command(dir.path(), "hero", repeat_started(core::JsonValue(std::move(repeat))), dir.path()),
            kNext + "run hero again with the same inputs and options");
}

}  // namespace
}  // namespace zu::cli
