// Step outputs: their JSON form, the conversions from and to values, and the walks over their files.

#include "runtime/store/step_output.hpp"

#include <gtest/gtest.h>

#include "store_test_support.hpp"

namespace zu::runtime {
namespace {

using core::JsonValue;
using core::Value;

// Checks that a step output survives the trip to JSON and back, that malformed JSON is refused
// with an exact message, and that runtime values turn into outputs and outputs into values.
// Outputs hold only file entries, so the step from output to value needs a store to supply path
// and content, and that test stores real bytes first. The other tests use a made-up digest and
// touch no store. The parsing helper here records a bad literal as a test failure and returns a
// default value instead of dereferencing an empty result.
JsonValue output_json(std::string_view text) {
  auto v = core::parse_json(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : JsonValue();
}

// Has the length and alphabet of a SHA-256 hex digest, so it passes as one although no bytes stand
// behind it. It must stay above kEntry, which is built from it during static initialisation.
const std::string kD = std::string(64, 'a');
const std::string kEntry = R"({"digest":")" + kD + R"(","kind":"image/png","name":"a.png","size":3})";

FileEntry entry(std::string name, std::optional<std::string> key = std::nullopt) {
  return FileEntry{kD, "image/png", std::move(name), std::move(key), 3};
}

TEST(StepOutputJson, NestedOutputsWriteAndReadBack) {
  // The key "x" appears twice and both a list and a collection are empty, so a reader that merged
  // keys or dropped empty containers would fail the comparison below.
  StepOutput nested = StepOutput::list({
      StepOutput::file(entry("a.png", "frames/0.png")),
      StepOutput::collection({{"x", StepOutput::none()},
                              {"x", StepOutput::list({StepOutput::file(entry("b.png"))})},
                              {"y", StepOutput::collection({})}}),
      StepOutput::list({}),
  });
  JsonValue written = step_output_to_json(nested);
  // Collections are written as [key, output] pairs, not as an object, which is what lets both "x"
  // items and their order survive. An entry without a key has no "key" member at all, rather than
  // a null one.
  EXPECT_EQ(core::canonical_json(written),
            R"({"list":[{"file":{"digest":")" + kD +
                R"(","key":"frames/0.png","kind":"image/png","name":"a.png","size":3}},{"collection":[["x",{"none":true}],["x",{"list":[{"file":{"digest":")" +
                kD + R"(","kind":"image/png","name":"b.png","size":3}}]}],["y",{"collection":[]}]]},{"list":[]}]})");
  auto back = step_output_from_json(written);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, nested);
  // The walk goes depth first in item order: a.png from the outer list, then b.png from the list
  // under the second "x".
  EXPECT_EQ(step_output_files(nested), (std::vector<FileEntry>{entry("a.png", "frames/0.png"), entry("b.png")}));
}

TEST(StepOutputJson, RefusalsNameTheFirstFault) {
  const std::string shape = R"(an output is one of {"file"}, {"collection"}, {"list"} or {"none": true}, not )";
  // An output object must have exactly one known member, so "file" beside "list" is refused
  // although each is valid alone. The message quotes the offending JSON shortened: 19 characters
  // up to the digest's opening quote plus 38 of its letters make 57, and the dots bring it to 60.
  // Faults deeper down are reported for the inner value alone, as with the 7 inside two lists.
  const std::pair<std::string, std::string> cases[] = {
      {"[1]", "an output is a list, not an object"},
      {"{}", shape + "{}"},
      {R"({"none":false})", shape + R"({"none":false})"},
      {R"({"none":null})", shape + R"({"none":null})"},
      {R"({"file":)" + kEntry + R"(,"list":[]})", shape + R"({"file":{"digest":")" + std::string(38, 'a') + "..."},
      {R"({"other":1})", shape + R"({"other":1})"},
      {R"({"collection":{}})", "the items of a collection output is an object, not a list"},
      {R"({"list":"x"})", "the items of a list output is text, not a list"},
      {R"({"collection":[[1,{"none":true}]]})", "an item of a collection output is [key, output], not [1,{\"none\":true}]"},
      {R"({"collection":[["k"]]})", R"(an item of a collection output is [key, output], not ["k"])"},
      {R"({"list":[{"none":true},{"list":[7]}]})", "an output is a number, not an object"},
      {R"({"file":{"digest":"x","kind":"k","name":"n","size":1}})", R"(the digest of a file entry is "x", not a digest)"},
  };
  for (const auto& [text, message] : cases) {
    auto read = step_output_from_json(output_json(text));
    ASSERT_FALSE(read.has_value()) << text;
    EXPECT_EQ(read.error(), message) << text;
  }
}

TEST(StepOutputJson, CollectionItemsAreKeyAndOutputPairs) {
  auto item = read_collection_item(core::parse_json(R"(["a",{"none":true}])").value());
  ASSERT_TRUE(item.has_value()) << item.error();
  EXPECT_EQ(item->key, "a");
  // One fault each: a pair without its output, a key that is not text, and an object in place of
  // the pair.
  for (const char* bad : {R"(["a"])", R"([1,{"none":true}])", R"({"a":1})"}) {
    auto refused = read_collection_item(core::parse_json(bad).value());
    ASSERT_FALSE(refused.has_value()) << bad;
    EXPECT_TRUE(refused.error().starts_with("an item of a collection output is [key, output], not ")) << refused.error();
  }
}

TEST(EncodeStepOutput, FilesListsAndCollectionsOnly) {
  core::FileRef file;
  file.digest = kD;
  file.kind = "image/png";
  file.name = "a.png";
  file.size = 3;
  // An empty key counts as no key: the expected entry below has none, while "part/1.png" set later
  // is kept.
  file.key = "";
  // Path and content have no place in a file entry, so the encoded output must equal one built
  // without them.
  file.path = "/somewhere/a.png";
  file.content = std::string("dropped");
  core::Collection collection;
  collection.entries.push_back({"k", Value(file)});
  collection.entries.push_back({"m", Value::missing()});
  Value value(core::ValueList{Value(file), Value(nullptr), Value(std::move(collection))});
  auto encoded = encode_step_output(value);
  ASSERT_TRUE(encoded.has_value()) << encoded.error();
  // Null and missing values both encode as none, so the difference between them is not kept.
  EXPECT_EQ(*encoded, StepOutput::list({StepOutput::file(entry("a.png")), StepOutput::none(),
                                        StepOutput::collection({{"k", StepOutput::file(entry("a.png"))},
                                                                {"m", StepOutput::none()}})}));
  file.key = "part/1.png";
  EXPECT_EQ(encode_step_output(Value(file))->as_file().key, "part/1.png");

  const std::pair<Value, std::string> refused[] = {
      {Value(true), "a boolean"},
      {Value(1.5), "a number"},
      {Value("text"), "text"},
      {Value(core::ValueObject{}), "an object"},
      {Value::failed("boom"), "a failed result"},
      {Value::pending(core::ValueIdentity{kD, {}}), "a pending value"},
      {Value::step(core::StepHandle{1}), "a step"},
  };
  // Each value is wrapped in a list to show that the refusal comes up from inside it and names the
  // element's kind, not the list's.
  for (const auto& [v, kind] : refused)
    EXPECT_EQ(encode_step_output(core::ValueList{v}).error(), "a step output is a file, a list or a collection, not " + kind);
}

TEST(StepOutputValue, FilesAreDescribedFromTheStore) {
  testing::StoreFixture f;
  auto stored = store_bytes(f.store, R"({"score": 3})");
  ASSERT_TRUE(stored.has_value());
  FileEntry report{stored->digest, "json", "report.json", "r/1.json", stored->size};
  StepOutput output = StepOutput::collection({{"one", StepOutput::file(report)}, {"two", StepOutput::none()}});
  auto value = step_output_value(output, f.store);
  ASSERT_TRUE(value.has_value()) << value.error().message();
  ASSERT_TRUE(value->is_collection());
  const auto& entries = value->as_collection().entries;
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].key, "one");
  const core::FileRef& file = entries[0].value.as_file();
  EXPECT_EQ(file.key, "r/1.json");
  EXPECT_EQ(file.path, digest_path(f.store, stored->digest)->string());
  // The content arrives parsed, so the space in the stored bytes does not matter to the
  // comparison.
  EXPECT_EQ(std::get<JsonValue>(file.content), output_json(R"({"score":3})"));
  EXPECT_TRUE(entries[1].value.is_null());

  // The digest is well formed but its bytes were never stored, so the failure comes from looking
  // up the file, and one such file inside a list fails the whole conversion.
  FileEntry gone{core::sha256_hex("gone"), "text/plain", "gone.txt", std::nullopt, 4};
  auto failed = step_output_value(StepOutput::list({StepOutput::file(gone)}), f.store);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().message().ends_with(": no such file"));
}

TEST(FileDigestsByPort, NumbersEachValuesFilesFromZero) {
  auto file = [](std::string digest) {
    core::FileRef f;
    f.digest = std::move(digest);
    return Value(std::move(f));
  };
  const std::string d1(64, '1'), d2(64, '2'), d3(64, '3');
  core::ValueObject inside;
  // Sits in an object inside the list under "a", after d1, so it becomes "a/1": numbering runs on
  // through nested values and starts again at 0 for "b". The text under "c" holds no file and adds
  // no entry.
  inside.insert({"deep", file(d2)});
  core::ValueObject with;
  with.insert({"b", file(d3)});
  with.insert({"a", Value(core::ValueList{file(d1), Value(std::move(inside))})});
  with.insert({"c", Value("no file here")});
  EXPECT_EQ(file_digests_by_port(with), (std::map<std::string, std::string>{{"a/0", d1}, {"a/1", d2}, {"b/0", d3}}));
}

}  // namespace
}  // namespace zu::runtime
