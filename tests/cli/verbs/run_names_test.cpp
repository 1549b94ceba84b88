// The shared rules of the run-folder verbs: run names, plain relative paths, canonical prefixes,
// digests in text and the digest of a take's file.

#include <gtest/gtest.h>
#include <unistd.h>

#include "cli/verbs/run_names.hpp"
#include "scratch_dir.hpp"

namespace zu::cli {
namespace {

namespace fs = std::filesystem;

// Checks the small text and path rules that the run-folder verbs share, mostly as tables of input
// and expected result. Names and relative paths are accepted or refused by form alone.
// Canonicalizing is tried on a real scratch folder with a symbolic link in it. Digest scanning and
// take lookup work on texts and parsed events built in memory, where the order of the records
// decides the answer.
TEST(RunNames, TheNameRule) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"a", true},          {"Hero", true},           {"9lives", true},     {"best-run_2", true},
      {std::string(64, 'x'), true}, {std::string(65, 'x'), false}, {"", false},  {"_x", false},
      {"-x", false},        {"a.b", false},           {"héro", false},      {"a b", false},
      {"a/b", false},
  };
  for (const auto& [name, ok] : cases) {
    auto checked = validate_run_name(name);
    EXPECT_EQ(checked.has_value(), ok) << name;
    if (!ok) {
      EXPECT_EQ(checked.error().message,
                "run names use 1–64 ASCII letters, digits, underscores or hyphens, beginning with a letter or digit");
    }
  }
}

TEST(RunNames, PlainRelativePaths) {
  // Empty parts, "." and ".." are refused wherever they stand, so a//b, a/ and a/.. all fail. A
  // part that merely begins with a dot, such as .hidden, is an ordinary name.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"hero.takes.yaml", true}, {"flows/hero.takes.yaml", true}, {"", false},  {"/abs", false},
      {"a//b", false},           {"a/./b", false},                {"../a", false}, {"a/..", false},
      {"a\\b", false},           {"a/", false},                   {".", false}, {".hidden/x", true},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(is_plain_relative_path(text), ok) << text;
}

TEST(RunNames, CanonicalizeExistingPrefix) {
  testing::ScratchDir dir;
  fs::create_directories(dir / "real/sub");
  fs::create_directory_symlink(dir / "real", dir / "link");
  // The part that exists, link/sub, is resolved to real/sub; new/deeper does not exist yet and is
  // appended as written.
  EXPECT_EQ(canonicalize_existing_prefix(dir / "link/sub/new/deeper"), dir / "real/sub/new/deeper");
  EXPECT_EQ(canonicalize_existing_prefix(dir / "link/sub/"), dir / "real/sub");
  EXPECT_EQ(canonicalize_existing_prefix(dir / "link"), dir / "real");
  // The ".." after a missing folder stays in place: nothing on disk says where it would lead, so
  // it is not folded away.
  EXPECT_EQ(canonicalize_existing_prefix(dir / "missing/../x"), dir / "missing/../x");
  // When not even the first part exists, a relative path stays relative; ./link/new below has an
  // existing start and comes back absolute.
  EXPECT_EQ(canonicalize_existing_prefix("no-such-first-component/x"), fs::path("no-such-first-component/x"));
  const fs::path cwd = fs::current_path();
  // The checks up to the restore are EXPECTs, which do not leave the test, so the old working
  // folder is put back even after a failure.
  fs::current_path(dir.path());
  EXPECT_EQ(canonicalize_existing_prefix("./link/new"), dir / "real/new");
  fs::current_path(cwd);
}

TEST(RunNames, ScanDigestsFindsExactRunsOf64) {
  const std::string d1(64, 'a'), d2 = std::string(63, '0') + "f";
  EXPECT_EQ(scan_digests(""), std::vector<std::string>{});
  // The letter x is no hex digit, so it ends a run just as punctuation does. Digests come back in
  // text order with repeats kept.
  EXPECT_EQ(scan_digests("x" + d1 + "\"," + d2 + "." + d1), (std::vector<std::string>{d1, d2, d1}));
  // A run of 65 gives nothing, not its first 64 characters: the whole unbroken run must be exactly
  // 64 long.
  EXPECT_EQ(scan_digests(std::string(65, 'a')), std::vector<std::string>{});
  EXPECT_EQ(scan_digests(std::string(63, 'a')), std::vector<std::string>{});
  // An uppercase A does not belong to a digest here, so it separates the two.
  EXPECT_EQ(scan_digests(d1 + "A" + d2), (std::vector<std::string>{d1, d2}));
  // There are 64 hex digits in total, but in two runs of 32, and runs are not joined.
  EXPECT_EQ(scan_digests(std::string(32, 'a') + "g" + std::string(32, 'a')), std::vector<std::string>{});
}

// The outputs are pasted in as raw JSON and the parse result is dereferenced unchecked, so callers
// must pass valid JSON.
core::JsonValue finished(std::string id, std::string path, std::string outputs) {
  return *core::parse_json(R"({"event":"node_finished","id":")" + id + R"(","path":")" + path +
                           R"(","outputs":)" + outputs + "}");
}

TEST(RunNames, FindTakeDigestReadsTheLastMatchingRecord) {
  const std::string d1(64, '1'), d2(64, '2'), d3(64, '3');
  auto file = [](const std::string& d) { return R"({"file":{"digest":")" + d + R"("}})"; };
  // The path itself contains a #, so the take number cannot be found by cutting an id at its first
  // #.
  const std::string step = "entity['a#b'].draw";
  std::vector<core::JsonValue> events = {
      finished(step + "#1", step, R"({"n":{"value":1},"image":)" + file(d1) + "}"),
      finished(step + "#2", step, R"({"image":)" + file(d2) + "}"),
      finished(step + "#1.2", step, R"({"image":)" + file(d3) + "}"),
      finished("other#2", "other", R"({"image":)" + file(d1) + "}"),
      finished("other#x", "other", R"({"image":)" + file(d3) + "}"),
      finished("other#1..2", "other", R"({"image":)" + file(d3) + "}"),
      finished("third#3", "third", R"({"image":)" + file(d1) + "}"),
      finished("third#3", "third", R"({"image":{"none":true}})"),
      finished("bad#1", "bad", R"({"image":{"file":{"digest":"ABC"}}})"),
  };
  EXPECT_EQ(find_take_digest(events, step, 1), d1);
  // The last number of an id is the take, so #1.2 counts as take 2 just like #2. Both records
  // match, and the later one, d3, wins.
  EXPECT_EQ(find_take_digest(events, step, 2), d3);
  // The ids other#x and other#1..2 are malformed and must be passed over; if either counted as
  // take 2, the answer would be d3.
  EXPECT_EQ(find_take_digest(events, "other", 2), d1);
  EXPECT_EQ(find_take_digest(events, "other", 1), std::nullopt);
  // The latest record of this take has no file, and that settles it: the earlier record with d1 is
  // not used instead.
  EXPECT_EQ(find_take_digest(events, "third", 3), std::nullopt);
  // ABC is not 64 lowercase hex digits, so the record yields no digest.
  EXPECT_EQ(find_take_digest(events, "bad", 1), std::nullopt);
  EXPECT_EQ(find_take_digest(events, "missing", 1), std::nullopt);
}

}  // namespace
}  // namespace zu::cli
