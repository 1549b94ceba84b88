/*
 * Pins how reader errors and paths are turned into text for people. Error texts are first given
 * directly to humanize_json_error, then produced by the protocol readers from small JSON
 * documents, so a reader whose wording drifts away from what the function recognises fails here
 * too. The path half compares relative_path, which is given plain strings, with
 * relative_path_text, which is tried on real folders and a link that the PathText fixture makes
 * and removes around its test. The absolute_path cases use the current directory and need no
 * files.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/json/json.hpp"
#include "runtime/host/wording.hpp"
#include "runtime/protocol/agent.hpp"
#include "runtime/protocol/file_ref.hpp"
#include "runtime/protocol/planning.hpp"
#include "runtime/protocol/session.hpp"
#include "runtime/protocol/type_spec.hpp"

namespace zu::runtime {
namespace {

namespace fs = std::filesystem;

TEST(HumanizeJsonError, WordsTheReadersTexts) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"invalid type: integer `5`, expected a string at line 1 column 5", "it holds the number 5 where text belongs"},
      {"invalid type: string \"abc\", expected struct TypeSpec", "it holds the text \"abc\" where an object belongs"},
      {"invalid type: boolean `true`, expected a map", "it holds true where an object belongs"},
      {"invalid type: floating point `1.5`, expected u64", "it holds the number 1.5 where a whole number belongs"},
      {"invalid type: null, expected string or map", "it holds null where string or map belongs"},
      {"invalid type: sequence, expected struct variant X::Y", "it holds a list where an object belongs"},
      {"invalid type: map, expected a sequence", "it holds an object where a list belongs"},
      {"invalid type: integer `1`, expected unit", "it holds the number 1 where null belongs"},
      {"invalid type: Option value, expected f64", "it holds null where a number belongs"},
      {"invalid type: string \"x\", expected a tuple of size 2", "it holds the text \"x\" where a list belongs"},
      {"invalid type: string \"x\", expected enum Mode", "it holds the text \"x\" where one of the values it takes belongs"},
      {"invalid type: bytes, expected a boolean", "it holds bytes where true or false belongs"},
      {"invalid value: integer `-1`, expected u64", "it holds the number -1 where a whole number belongs"},
      {"invalid value: map, expected map with a single key", "it holds an object where map with a single key belongs"},
      {"invalid type: no expectation here", "invalid type: no expectation here"},
      {"missing field `sdk_version`", "it has no sdk_version"},
      {"missing field `id`", "it has no id"},
      {"unknown field `extra`, expected `protocol` or `host`", "extra is not one of its fields"},
      {"unknown field `loose`", "loose is not one of its fields"},
      {"unknown variant `Engine`, expected `service` or `engine`", "Engine is not one of the values it takes"},
      {"duplicate field `name`", "it names name twice"},
      {"invalid length 1, expected struct InitializeResult with 2 elements", "it holds the wrong number of items"},
      {"data did not match any variant of untagged enum ModuleDescription", "it has none of the shapes ZU reads there"},
      {"a decline is true", "a decline is true"},
      {"short `x`", "short x"},
      {" at line 3 column 9", ""},
      {"trailing at line 3", "trailing at line 3"},
      {"expected `,` or `}` at line 1 column 7", "expected , or }"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(humanize_json_error(text), expected) << text;
}

// The readers' own refusals, run through the wording as callers show them.
TEST(HumanizeJsonError, WordsTheProtocolReadersRefusals) {
  // The text must be valid JSON, because the parse result is dereferenced unchecked. A reader that
  // accepts the value gives "read", so an unexpected success shows up as a plain mismatch.
  auto refusal = [](auto read, std::string_view text) {
    auto r = read(*core::parse_json(text));
    return r ? std::string("read") : humanize_json_error(r.error());
  };
  EXPECT_EQ(refusal(initialize_result_from_value, R"(["zu-node-protocol-v1"])"), "it holds the wrong number of items");
  // The host is a list of three here and an object in the next case. The refusal names the extra
  // member, not the list.
  EXPECT_EQ(refusal(initialize_result_from_value, R"({"protocol": "p", "host": ["a", "b", "c"], "extra": 1})"),
            "extra is not one of its fields");
  EXPECT_EQ(refusal(initialize_result_from_value, R"({"protocol": "p", "host": {"language": "a", "version": "b"}})"),
            "it has no sdk_version");
  EXPECT_EQ(refusal(type_spec_from_value, R"("draw")"), "it holds the text \"draw\" where an object belongs");
  EXPECT_EQ(refusal(retry_mode_from_value, R"("Engine")"), "Engine is not one of the values it takes");
  // A module with both an error and a types member fits neither shape, so the answer is about the
  // whole value and names no field.
  EXPECT_EQ(refusal(read_describe_result, R"({"modules": [{"path": "m", "error": "e", "types": []}], "builtins": []})"),
            "it has none of the shapes ZU reads there");
  EXPECT_EQ(refusal(agent_check_result_from_value, "{}"), "it has no refusal");
  EXPECT_EQ(refusal(file_ref_from_value, R"(["d", "k", -1])"), "it holds the number -1 where a whole number belongs");
}

// Gives one folder two spellings, root_/base and root_/link, so that a path written through the
// link can be compared with the real base. The process id in the name keeps test processes running
// at the same time out of each other's folders.
class PathText : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("zu-wording-" + std::to_string(::getpid()));
    fs::create_directories(root_ / "base" / "sub");
    fs::create_directory_symlink(root_ / "base", root_ / "link");
  }
  // remove_all deletes the link itself and does not follow it, so base is removed once, as a
  // folder of its own.
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(PathText, RelativeTextsGoThroughLinksOnlyWhenTheFoldersExist) {
  EXPECT_EQ(relative_path_text(root_ / "base" / "sub" / "a.png", root_ / "base"), "sub/a.png");
  // The common part is /home/p, so two steps up leave sub/proj before .venv/bin/python is added.
  EXPECT_EQ(relative_path("/home/p/.venv/bin/python", "/home/p/sub/proj"), "../../.venv/bin/python");
  EXPECT_EQ(relative_path("/home/p", "/home/p"), ".");
  EXPECT_EQ(relative_path("/home/p/a", "/home/p/"), "a");
  EXPECT_EQ(relative_path("/x/y", "/home/p"), "../../x/y");
  // For the base itself the text is the full path, where relative_path above answers ".".
  EXPECT_EQ(relative_path_text(root_ / "base", root_ / "base"), (root_ / "base").string());
  EXPECT_EQ(relative_path_text(root_ / "link" / "sub" / "a.png", root_ / "base"), "sub/a.png");
  // The folder link/gone does not exist, so the link is not resolved and the path is shown whole,
  // although link leads to the base.
  EXPECT_EQ(relative_path_text(root_ / "link" / "gone" / "a.png", root_ / "base"),
            (root_ / "link" / "gone" / "a.png").string());
  // The byte ff is not valid UTF-8 and comes out as the replacement character U+FFFD, whose bytes
  // are ef bf bd.
  EXPECT_EQ(relative_path_text(fs::path("/elsewhere/\xff.png"), root_), "/elsewhere/\xef\xbf\xbd.png");
}

// A bare name, an empty path and "a/" have fewer than two components and come back unchanged; an
// absolute path does as well.
TEST(AbsolutePath, JoinsOnlyPathsOfSeveralComponents) {
  fs::path cwd = fs::current_path();
  EXPECT_EQ(absolute_path("python3"), fs::path("python3"));
  EXPECT_EQ(absolute_path(""), fs::path(""));
  EXPECT_EQ(absolute_path("/usr/bin/python3"), fs::path("/usr/bin/python3"));
  EXPECT_EQ(absolute_path("a/"), fs::path("a/"));
  EXPECT_EQ(absolute_path(".venv/bin/python"), cwd / ".venv" / "bin" / "python");
  EXPECT_EQ(absolute_path("./python"), cwd / "python");
  // Doubled slashes and "." go, while ".." stays, since dropping "b/.." would change the meaning
  // if b were a link. The closing slash is kept too, and the expected path needs it because path
  // equality compares components and a trailing slash adds an empty one.
  EXPECT_EQ(absolute_path("a//./b/../c/"), fs::path((cwd / "a" / "b" / ".." / "c").string() + "/"));
}

}  // namespace
}  // namespace zu::runtime
