// Request files of a call, and the member kinds of capability requests.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/json/json.hpp"
#include "providers/wire/capabilities.hpp"
#include "providers/wire/request_files.hpp"
#include "test_calls.hpp"

namespace zu::providers {
namespace {

using core::JsonValue;

// The text must be valid JSON, because the value is taken without a check.
JsonValue json(std::string_view text) { return core::parse_json(text).value(); }

// Owns a scratch directory and a table of call files that point into it. The object must live as
// long as the calls it makes, since the destructor deletes the files they refer to.
class Files {
 public:
  Files() {
    // mkdtemp replaces the X letters in place, so the name has to be a writable array and not a
    // pointer to a literal.
    char name[] = "/tmp/zu-wire-XXXXXX";
    dir_ = ::mkdtemp(name);
    // The temporary stream closes at the end of the statement, so the text is on disk before a
    // test reads it.
    std::ofstream(dir_ / "schema.json") << R"({"type": "object"})";
    // Opening the stream is enough to create a file of no bytes.
    std::ofstream(dir_ / "empty.json");
    // The key "gone" gets a table entry but no file on disk, which separates finding a file in the
    // call from reading it.
    for (auto [key, name] : {std::pair{"s1", "schema.json"}, {"e1", "empty.json"}, {"gone", "missing.json"}})
      files_.emplace(key, runtime::CallFile{key, "file", 0, dir_ / name});
  }
  ~Files() { std::filesystem::remove_all(dir_); }
  // Request and table travel together because a member like {"file": "s1"} is just a key, looked
  // up among the files of the same call.
  runtime::CallInput call(const JsonValue& request) const {
    runtime::CallInput call = testing::call_input("structured.generate");
    call.request = request;
    call.files = files_;
    return call;
  }

 private:
  std::filesystem::path dir_;
  runtime::CallFiles files_;
};

// Sending a file takes two steps: request_file_bytes finds the entry that a member names, and
// read_request_file loads its content. Either step can fail with the same message.
TEST(RequestFiles, ResolveAndRead) {
  Files files;
  JsonValue request = json(R"({"schema": {"file": "s1"}, "empty": {"file": "e1"}, "gone": {"file": "gone"},
      "two": {"file": "s1", "x": 1}, "number": {"file": 3}, "unknown": {"file": "zz"}, "text": "s1"})");
  runtime::CallInput call = files.call(request);
  auto schema = request_file_bytes(call, call.member("schema"), "schema");
  ASSERT_TRUE(schema.has_value());
  EXPECT_EQ((*schema)->digest, "s1");
  EXPECT_EQ(read_request_file(**schema, "schema").value(), R"({"type": "object"})");
  // In turn: an extra member beside "file", a key that is not text, a key missing from the table,
  // bare text where an object is needed, and a member the request does not have.
  for (const char* member : {"two", "number", "unknown", "text", "absent"})
    EXPECT_EQ(request_file_bytes(call, call.member(member), "schema").error(), "schema has no bytes to send") << member;
  // Both entries resolve, because the disk is first touched on reading. An empty file then fails
  // just like a missing one.
  for (const char* member : {"empty", "gone"}) {
    auto file = request_file_bytes(call, call.member(member), "image");
    ASSERT_TRUE(file.has_value());
    // The message begins with the label given by the caller, here "image", and not with the name
    // of the request member.
    EXPECT_EQ(read_request_file(**file, "image").error(), "image has no bytes to send") << member;
  }
}

TEST(MemberKind, MatchesAndWords) {
  // The value is JSON text, so a row can tell 7 from 7.0 and from "7".
  struct Case {
    MemberKind kind;
    const char* value;
    bool matches;
  };
  // A whole number is judged by its value and not by how it is written: 7.0 and 1e300 match, 7.25
  // does not. A file is an object whose single member "file" holds text, and one bad item fails a
  // whole list or map, while an empty one matches. JsonFileOrObject accepts objects that are not
  // file references, such as {"type": "object"}.
  for (const Case& c : std::initializer_list<Case>{
           {MemberKind::Text, R"("a")", true},
           {MemberKind::Text, "1", false},
           {MemberKind::Number, "-1.5", true},
           {MemberKind::WholeNumber, "7", true},
           {MemberKind::WholeNumber, "7.0", true},
           {MemberKind::WholeNumber, "-3", true},
           {MemberKind::WholeNumber, "7.25", false},
           {MemberKind::WholeNumber, R"("7")", false},
           {MemberKind::WholeNumber, "1e300", true},
           {MemberKind::Bool, "false", true},
           {MemberKind::Bool, "0", false},
           {MemberKind::Object, "{}", true},
           {MemberKind::Object, "[]", false},
           {MemberKind::List, "[]", true},
           {MemberKind::File, R"({"file": "a"})", true},
           {MemberKind::File, R"({"file": "a", "x": 1})", false},
           {MemberKind::File, R"({"file": 3})", false},
           {MemberKind::File, R"({"path": "a"})", false},
           {MemberKind::FileList, "[]", true},
           {MemberKind::FileList, R"([{"file": "a"}, {"file": "b"}])", true},
           {MemberKind::FileList, R"([{"file": "a"}, 3])", false},
           {MemberKind::FilesByName, "{}", true},
           {MemberKind::FilesByName, R"({"front": {"file": "a"}})", true},
           {MemberKind::FilesByName, R"({"front": "a"})", false},
           {MemberKind::JsonFileOrObject, R"({"file": "a"})", true},
           {MemberKind::JsonFileOrObject, R"({"type": "object"})", true},
           {MemberKind::JsonFileOrObject, R"("a")", false},
       })
    EXPECT_EQ(member_kind_matches(c.kind, json(c.value)), c.matches)
        << member_kind_words(c.kind) << " " << c.value;
  // The largest unsigned value does not fit a signed 64-bit integer, so the two extremes together
  // need both integer forms to be accepted.
  EXPECT_TRUE(member_kind_matches(MemberKind::WholeNumber, JsonValue(UINT64_MAX)));
  EXPECT_TRUE(member_kind_matches(MemberKind::WholeNumber, JsonValue(INT64_MIN)));
  EXPECT_EQ(member_kind_words(MemberKind::WholeNumber), "a whole number");
  EXPECT_EQ(member_kind_words(MemberKind::JsonFileOrObject), "a JSON file or object");
  EXPECT_EQ(member_kind_words(MemberKind::Bool), "true or false");
}

}  // namespace
}  // namespace zu::providers
