// The files a capability request names: file values the attempt was handed, collected once each in
// order; unknown digests and the engine's own marker shapes refused at their paths; everything else
// plain data.

#include <gtest/gtest.h>

#include "core/json/json.hpp"
#include "runtime/calls/request_files.hpp"

namespace zu::runtime {
namespace {

// Runs collect_request_files over a table of requests and compares either the digests it collects
// or the exact error message. The file table holds two digests, `a` and `b`; a third, `z`, is well
// formed but absent from it. Parsing uses `value()`, so a malformed test request throws and fails
// the test instead of passing as a refusal.
core::JsonValue request_json(std::string_view text) { return core::parse_json(text).value(); }

TEST(RequestFiles, WalksTheRequestByTheTable) {
  const std::string a(64, 'a'), b(64, 'b'), z(64, 'f');
  RunFileTable table;
  for (const auto& d : {a, b}) {
    core::FileRef ref;
    ref.digest = d;
    ref.kind = "image/png";
    ref.name = d.substr(0, 1) + ".png";
    table.insert_file_ref(ref);
  }
  // Makes the exact shape that counts as a file value: an object whose single member `file` holds
  // a digest.
  auto file = [](const std::string& d) { return R"({"file": ")" + d + R"("})"; };
  struct Case {
    std::string request;
    std::vector<std::string> files;  // digests collected, in order
    std::optional<std::string> failure;
  };
  // Shape decides each case. `missing` is reserved with true but plain with false, and a `file`
  // that is no digest is plain text. With a second member beside it, `z` is not looked up, yet the
  // walk still goes down and finds `b`. The list b, a, b followed by `image` a gives b, a: first
  // appearance in the request's own order. The last case is a file value at the root.
  const Case cases[] = {
      {R"({"a": [)" + file(z) + "]}", {}, "request.a[0] names the file " + z + ", which this run was not handed"},
      {R"({"x": {"missing": true}})", {}, "request.x: an object holding only `missing` in this shape is reserved for ZU's own values"},
      {R"({"x": {"missing": false}, "y": {"failed": 3}, "w": {"collection": {}}})", {}, std::nullopt},
      {R"({"p": {"pending": null}})", {}, "request.p: an object holding only `pending` in this shape is reserved for ZU's own values"},
      {R"({"x": {"file": "not a digest"}})", {}, std::nullopt},
      {R"({"x": {"file": ")" + z + R"(", "also": )" + file(b) + "}}", {b}, std::nullopt},
      {R"({"refs": [)" + file(b) + "," + file(a) + "," + file(b) + R"(], "image": )" + file(a) + "}", {b, a}, std::nullopt},
      {file(a), {a}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = collect_request_files(request_json(c.request), table);
    if (c.failure) {
      ASSERT_FALSE(got) << c.request;
      EXPECT_EQ(got.error().message, *c.failure);
      // A refusal yields no list, so there are no digests to compare.
      continue;
    }
    ASSERT_TRUE(got) << c.request << ": " << got.error().message;
    std::vector<std::string> digests;
    for (const auto& f : *got) digests.push_back(f.digest);
    EXPECT_EQ(digests, c.files) << c.request;
  }
}

}  // namespace
}  // namespace zu::runtime
