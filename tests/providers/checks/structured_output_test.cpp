// Structured output: the schema from the call, its check, and the one reported violation.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "providers/checks/answer_checks.hpp"
#include "providers/checks/structured_output.hpp"
#include "test_calls.hpp"

namespace zu::providers {
namespace {

using core::JsonValue;

// value() throws when the text does not parse, so a mistyped literal ends the test at once instead
// of being checked as some other value.
JsonValue structured_json(std::string_view text) { return core::parse_json(text).value(); }

// Owns a temporary folder with one file for each kind of schema and offers them to calls by key. A
// call carries the paths and not the contents, so the object must stay alive while a call is being
// read; the destructor removes the folder.
class SchemaFiles {
 public:
  SchemaFiles() {
    // mkdtemp replaces the six X's in place, so the name must be a writable array and not a
    // pointer to a literal. dir_ has to be set before the first add, which builds its paths from
    // it.
    char name[] = "/tmp/zu-structured-XXXXXX";
    dir_ = ::mkdtemp(name);
    add("object", R"({"type": "object", "required": ["a"]})");
    add("array", "[1, 2]");
    add("text", "not json");
    add("empty", "");
  }
  ~SchemaFiles() { std::filesystem::remove_all(dir_); }
  runtime::CallInput call(const JsonValue& request) const {
    runtime::CallInput call = testing::call_input("structured.generate");
    call.request = request;
    call.files = files_;
    return call;
  }

 private:
  // Writes the file and registers it under the same key that a {"file": key} marker uses. The
  // temporary stream closes at the end of its statement, so the text is on disk before any call
  // reads it.
  void add(const std::string& key, std::string_view text) {
    std::ofstream(dir_ / key) << text;
    files_.emplace(key, runtime::CallFile{key, "file", 0, dir_ / key});
  }
  std::filesystem::path dir_;
  runtime::CallFiles files_;
};

TEST(ReadStructuredSchema, InlineOrFromAFile) {
  SchemaFiles files;
  struct Case {
    const char* request;
    const char* error;  // null: read
  };
  // An object counts as a file marker only if "file" is a string. An unknown key and an empty file
  // give the same message, while "array" parses but is no object and "text" does not parse at all.
  // A schema given as a bare string is treated like one that is absent.
  for (const Case& c : std::initializer_list<Case>{
           {R"({"schema": {"type": "string"}})", nullptr},
           {R"({"schema": {"file": "object"}})", nullptr},
           {R"({"schema": {"file": 7}})", nullptr},  // not a marker: an inline schema
           {R"({"schema": {"file": "missing"}})", "schema has no bytes to send"},
           {R"({"schema": {"file": "empty"}})", "schema has no bytes to send"},
           {R"({"schema": {"file": "array"}})", "a structured call's schema is a JSON object"},
           {R"({"schema": {"file": "text"}})", "a structured call's schema is not a JSON file"},
           {R"({"schema": "object"})", "structured.generate needs schema"},
           {R"({})", "structured.generate needs schema"},
       }) {
    JsonValue request = structured_json(c.request);
    auto r = read_structured_schema(files.call(request));
    if (c.error == nullptr)
      EXPECT_TRUE(r.has_value() && r->is_object()) << c.request;
    else
      EXPECT_EQ(r.error(), c.error) << c.request;
  }
}

TEST(CheckStructuredSchema, Draft202012WithFormatsAsAnnotations) {
  // "thing" is not one of the type names JSON Schema allows, so the schema itself is refused
  // before any value is checked against it.
  EXPECT_EQ(check_structured_schema(structured_json(R"({"type": "thing"})")).error(),
            "a structured call's schema is not a JSON Schema (draft 2020-12)");
  auto with_format = check_structured_schema(structured_json(R"({"type": "string", "format": "email"})"));
  ASSERT_TRUE(with_format.has_value());
  // The text is no e-mail address and is still valid: "format" describes the value and does not
  // restrict it.
  EXPECT_TRUE(with_format->is_valid(structured_json(R"("not an address")")));
}

// Runs the whole reading of a structured answer: the request gives the schema, and data becomes
// the answer's JSON, whose "json" member is the value to check. The answer has no file outputs.
std::expected<void, std::string> answer(const SchemaFiles& files, std::string_view request, std::string_view data,
                                        const core::Redactor& redactor = {}) {
  JsonValue req = structured_json(request);
  return read_structured_json(files.call(req), testing::answer_of({}, structured_json(data)), redactor);
}

TEST(ReadStructuredJson, OneViolationAtTheFirstLocation) {
  SchemaFiles files;
  // The schema "x" is also wrong, but a missing or null value is reported first. Once a value is
  // there, as in the third case, the schema's error comes through.
  EXPECT_EQ(answer(files, R"({"schema": "x"})", R"({"other": 1})").error(), "the answer holds no json value");
  EXPECT_EQ(answer(files, R"({"schema": "x"})", "null").error(), "the answer holds no json value");
  EXPECT_EQ(answer(files, R"({"schema": "x"})", R"({"json": 1})").error(), "structured.generate needs schema");
  EXPECT_TRUE(answer(files, R"({"schema": {"file": "object"}})", R"({"json": {"a": 1}})").has_value());

  auto root = answer(files, R"({"schema": {"type": "object"}})", R"({"json": []})");
  ASSERT_FALSE(root.has_value());
  EXPECT_TRUE(root.error().starts_with("the answer: ")) << root.error();

  const char* items = R"({"schema": {"type": "object", "properties": {"items": {"type": "array", "items": {"type": "integer"}}}}})";
  std::string list = R"({"json": {"items": [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, "ten", 11, "two"]}})";
  // Turns the integer at index 2 into the string "2", so that indexes 2, 10 and 12 all break the
  // schema. Compared as text, "10" would come before "2"; the expected items/2 shows that
  // positions are ordered as numbers.
  list.replace(list.find("2, 3"), 1, "\"2\"");
  auto positions = answer(files, items, list);
  ASSERT_FALSE(positions.has_value());
  EXPECT_TRUE(positions.error().starts_with("items/2: ")) << positions.error();

  // The root's own error comes before any below it.
  const char* both = R"({"schema": {"type": "object", "minProperties": 3, "properties": {"items": {"type": "array", "items": {"type": "integer"}}}}})";
  // One property is fewer than the three required, and items/0 is not an integer either, so both
  // the root and a place below it fail.
  auto first = answer(files, both, R"({"json": {"items": ["x"]}})");
  ASSERT_FALSE(first.has_value());
  EXPECT_TRUE(first.error().starts_with("the answer: ")) << first.error();
  // Positions order before names at the same depth, names bytewise.
  const char* mixed = R"({"schema": {"type": "object", "properties": {"b": {"type": "string"}, "a": {"type": "string"}}}})";
  // Both values are wrong and "b" stands first in the answer and in the schema, so reporting "a"
  // shows that the names are sorted.
  auto names = answer(files, mixed, R"({"json": {"b": 1, "a": 2}})");
  ASSERT_FALSE(names.has_value());
  EXPECT_TRUE(names.error().starts_with("a: ")) << names.error();
}

TEST(ReadStructuredJson, TheMessageIsRedactedAndCut) {
  SchemaFiles files;
  core::Redactor redactor = core::new_redactor({core::share_text("SECRETKEY123")});
  std::string key;
  while (key.size() < 600) key += "name of it ";
  std::string request = R"({"schema": {"type": "object", "properties": {")" + key +
                        R"(": {"const": "x"}}, "additionalProperties": {"type": "string"}}})";
  // The key is 55 repeats of 11 characters, 605 in all. The message opens with the location, so a
  // cut at 500 falls inside the key and leaves nothing of the reason, nor is an ellipsis added.
  auto cut = answer(files, request, R"({"json": {")" + key + R"(": 1}})");
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error(), key.substr(0, 500));

  // Here the secret is a property name, so it enters the message through the location. The last
  // check also rules out a second copy in the text after it.
  const char* named = R"({"schema": {"type": "object", "properties": {"SECRETKEY123": {"type": "string"}}}})";
  auto redacted = answer(files, named, R"({"json": {"SECRETKEY123": 1}})", redactor);
  ASSERT_FALSE(redacted.has_value());
  EXPECT_TRUE(redacted.error().starts_with("[redacted]: ")) << redacted.error();
  EXPECT_EQ(redacted.error().find("SECRETKEY123"), std::string::npos);
}

}  // namespace
}  // namespace zu::providers
