/*
 * Parses small JSON texts and passes each value, with a starting path, to check_reserved_markers,
 * which accepts it or refuses it with a message saying where the marker sits. One table holds both
 * outcomes, told apart by whether the expected message is empty.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/json/json.hpp"

namespace zu::core {
namespace {

TEST(ReservedMarkers, RefusesMarkerShapesWithTheirPath) {
  // 64 times 'a' makes `file` a marker; 63 of them, or 64 capital letters, do not.
  const std::string digest(64, 'a');
  struct Case {
    std::string json;
    std::string path;
    std::string message;  // empty: passes
  };
  // The value's type counts as well as the key: `missing` needs true, `failed` a text and
  // `collection` a list, while `pending` is refused with null and with a number. The path grows on
  // the way down: from `inputs.a`, the second list item gives `inputs.a[1]`. A marker is reported
  // before its contents are looked at, so a `collection` holding a `pending` is refused at `c`,
  // not deeper.
  const Case cases[] = {
      {R"([1,{"pending":0}])", "inputs.a",
       "inputs.a[1]: an object holding only `pending` in this shape is reserved for ZU's own values"},
      {R"({"a":{"missing":true,"b":1}})", "x", ""},
      {R"({"a":{"missing":true}})", "x",
       "x.a: an object holding only `missing` in this shape is reserved for ZU's own values"},
      {R"({"file":")" + digest + R"("})", "v",
       "v: an object holding only `file` in this shape is reserved for ZU's own values"},
      {R"({"file":")" + digest.substr(1) + R"("})", "v", ""},
      {R"({"file":")" + std::string(64, 'A') + R"("})", "v", ""},
      {R"({"failed":"why"})", "v",
       "v: an object holding only `failed` in this shape is reserved for ZU's own values"},
      {R"({"failed":1})", "v", ""},
      {R"({"missing":false})", "v", ""},
      {R"({"collection":[]})", "v",
       "v: an object holding only `collection` in this shape is reserved for ZU's own values"},
      {R"({"collection":{}})", "v", ""},
      {R"({"pending":null})", "v",
       "v: an object holding only `pending` in this shape is reserved for ZU's own values"},
      {R"({"Pending":null})", "v", ""},
      {R"({"pendings":null})", "v", ""},
      // A one-member object that is no marker is walked; keys go into the path unchanged.
      {R"({"wrap":{"a b":[[{"failed":"x"}]]}})", "in",
       "in.wrap.a b[0][0]: an object holding only `failed` in this shape is reserved for ZU's own values"},
      // The first refusal in insertion order wins.
      {R"({"z":{"pending":1},"a":{"pending":2}})", "p",
       "p.z: an object holding only `pending` in this shape is reserved for ZU's own values"},
      {R"([{"ok":[1,2]},"t",null,{"collection":[1]}])", "l",
       "l[3]: an object holding only `collection` in this shape is reserved for ZU's own values"},
      {R"({"collection":[{"pending":1}]})", "c",
       "c: an object holding only `collection` in this shape is reserved for ZU's own values"},
      {R"({"other":[{"pending":1}]})", "c",
       "c.other[0]: an object holding only `pending` in this shape is reserved for ZU's own values"},
      {"42", "n", ""},
  };
  for (const auto& c : cases) {
    auto v = parse_json(c.json);
    ASSERT_TRUE(v.has_value()) << c.json;
    auto r = check_reserved_markers(*v, c.path);
    if (c.message.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not read on
      // a result that holds a value.
      EXPECT_TRUE(r.has_value()) << c.json << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r.has_value()) << c.json;
      EXPECT_EQ(r.error().code, "reserved_marker");
      EXPECT_EQ(r.error().message, c.message);
    }
  }
}

}  // namespace
}  // namespace zu::core
