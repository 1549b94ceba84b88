// Encoded event values: the encoding of every kind of value, the strict decoding with its refusals,
// files checked against a store (a fake one, then the real content store), and the map builders.

#include <gtest/gtest.h>

#include <map>

#include "core/json/json.hpp"
#include "runtime/events/event_values.hpp"
#include "runtime/store/cache_lock.hpp"
#include "runtime/store/work_lock.hpp"
#include "scratch_dir.hpp"

namespace zu::runtime {
namespace {

using core::JsonValue;
using core::Value;

// Turns values into the one-member JSON objects an event holds (none, value, list, collection,
// file) and reads them back, asking a lookup about each file on the way. A file passes only if its
// entry is well formed, then if the lookup has that digest with that size, and last if the lookup
// can describe it; the tests tell these stages apart by their messages. Most decoding tests use a
// fake lookup filled by hand with this digest, and one repeats the main steps on a real store in a
// scratch directory. The last test covers the builders that turn lists of pairs into JSON objects.
const std::string kDigest = std::string(63, 'a') + "b";

class FakeLookup : public StoredFileLookup {
 public:
  std::map<std::string, std::uint64_t> sizes;
  std::optional<std::string> refuse;
  // Entries are kept even when the description is then refused, so a test can tell whether
  // decoding got that far. It is mutable because the overridden method is const.
  mutable std::vector<FileEntry> described;

  bool has_stored_file(std::string_view digest, std::uint64_t size) const override {
    // The size must match as well as the digest. The map has no lookup by string_view, hence the
    // conversion to a string.
    auto it = sizes.find(std::string(digest));
    return it != sizes.end() && it->second == size;
  }
  std::expected<core::FileRef, std::string> describe_stored_file(const FileEntry& entry) const override {
    described.push_back(entry);
    if (refuse) return std::unexpected(*refuse);
    core::FileRef f{entry.digest, entry.kind, entry.name, entry.key, "/store/" + entry.digest, {}, entry.size};
    return f;
  }
};

// Size 5 matches what the round trip test puts in its store. The path never reaches the encoded
// form, so a decoded file's path must have come from the lookup.
core::FileRef file(std::optional<std::string> key = std::nullopt) {
  return {kDigest, "image/png", "a.png", std::move(key), "/somewhere", {}, 5};
}

// Wraps a value in one-item lists: two levels around 1 give [[1]], and zero levels give the value
// back unchanged.
Value list_of(Value inner, std::size_t levels) {
  for (std::size_t i = 0; i < levels; ++i) {
    core::ValueList l;
    l.push_back(std::move(inner));
    inner = Value(std::move(l));
  }
  return inner;
}

// The extra text lands after size inside the file object, so it must begin with a comma, as in
// ,"key":"sub/x".
std::string file_json(const std::string& extra = "") {
  return R"({"file":{"digest":")" + kDigest + R"(","kind":"image/png","name":"a.png","size":5)" + extra + "}}";
}

TEST(EncodeEventValue, EachKindOfValueTakesItsForm) {
  core::ValueObject obj;
  obj.emplace("b", Value(1.5));
  obj.emplace("a", Value("x"));
  core::Collection coll;
  coll.entries.push_back({"front", Value(file())});
  coll.entries.push_back({"back", Value::missing()});
  struct Case {
    Value value;
    std::string json;
  };
  // The whole text is compared, so member order counts: b stays before a, as inserted. Null and
  // missing share one form, an empty file key is left out as if unset, 2.0 is written as 2, and a
  // failed value becomes a plain object under value.
  const std::vector<Case> cases = {
      {Value(), R"({"none":true})"},
      {Value::missing(), R"({"none":true})"},
      {Value(true), R"({"value":true})"},
      {Value(2.0), R"({"value":2})"},
      {Value("hi"), R"({"value":"hi"})"},
      {Value(obj), R"({"value":{"b":1.5,"a":"x"}})"},
      {Value(core::ValueList{Value(1.0), Value()}), R"({"list":[{"value":1},{"none":true}]})"},
      {Value(file()), file_json()},
      {Value(file("")), file_json()},
      {Value(file("sub/x")), file_json(R"(,"key":"sub/x")")},
      {Value(coll), R"({"collection":[["front",)" + file_json() + R"(],["back",{"none":true}]]})"},
      {Value::failed("boom"), R"({"value":{"failed":"boom"}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(core::compact_json(encode_event_value(c.value)), c.json);
}

TEST(EncodeEventValue, DeepPlainListsKeepTheOneLevelForm) {
  auto form = [](const Value& v) { return encode_event_value(v).as_object().begin()->first; };
  // The switch lies between 254 and 255 levels. Up to 254 a plain list is written item by item
  // under list; with one more, the whole nest goes under a single value, which is why the text
  // below has 255 brackets on each side.
  EXPECT_EQ(form(list_of(Value(1.0), 254)), "list");
  EXPECT_EQ(form(list_of(Value(1.0), 255)), "value");
  EXPECT_EQ(core::compact_json(encode_event_value(list_of(Value(1.0), 255))),
            R"({"value":)" + std::string(255, '[') + "1" + std::string(255, ']') + "}");
  // A file anywhere keeps the list form at every level.
  JsonValue deep = encode_event_value(list_of(Value(file()), 300));
  std::size_t levels = 0;
  const JsonValue* at = &deep;
  // Each turn goes down one list to its only item, so levels counts the nested list forms and the
  // loop ends at the file.
  while (at->find("list")) {
    ++levels;
    at = &at->find("list")->as_list()[0];
  }
  EXPECT_EQ(levels, 300u);
  EXPECT_NE(at->find("file"), nullptr);
}

TEST(DecodeEventValue, ReadsBackWhatWasEncoded) {
  FakeLookup store;
  store.sizes[kDigest] = 5;
  core::Collection coll;
  coll.entries.push_back({"k", Value(core::ValueList{Value(file("x")), Value("t")})});
  // At 260 levels the inner list is past the point where the form changes, so the round trip
  // covers both ways of writing a list.
  Value original(core::ValueList{Value(coll), Value(3.0), Value(), list_of(Value(2.0), 260)});
  auto decoded = decode_event_value(encode_event_value(original), store);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  // Compared as encoded text because the values themselves differ: the original file has the path
  // /somewhere, the decoded one the path the lookup gave.
  EXPECT_EQ(core::compact_json(encode_event_value(*decoded)), core::compact_json(encode_event_value(original)));
  const Value& f = decoded->as_list()[0].as_collection().entries[0].value.as_list()[0];
  ASSERT_TRUE(f.is_file());
  EXPECT_EQ(f.as_file().path, "/store/" + kDigest);
  EXPECT_EQ(f.as_file().key, "x");
}

TEST(DecodeEventValue, RefusesWhatIsNotEncodedOrNamesAFileItDoesNotDescribe) {
  FakeLookup store;
  store.sizes[kDigest] = 5;
  const std::string not_encoded = "an event holds a value that is not encoded";
  const std::string bad_file = "an event names a file it does not describe";
  const std::string base = R"({"digest":")" + kDigest + R"(","kind":"image/png","name":"a.png")";
  struct Case {
    std::string json;
    std::string error;
  };
  // The order follows the stages of decoding. A digest of 64 capital A's is already refused as a
  // description, while a well-formed entry of size 6 gets as far as the store, which holds 5. One
  // bad item is enough to refuse an entire list.
  const std::vector<Case> cases = {
      {"1", not_encoded},
      {"{}", not_encoded},
      {R"({"none":false})", not_encoded},
      {R"({"none":true,"value":1})", not_encoded},
      {R"({"nothing":true})", not_encoded},
      {R"({"list":{}})", not_encoded},
      {R"({"list":[{"value":1},{"none":1}]})", not_encoded},
      {R"({"collection":[["a",{"value":1},3]]})", not_encoded},
      {R"({"collection":[[1,{"value":1}]]})", not_encoded},
      {R"({"collection":{}})", not_encoded},
      {R"({"file":[]})", bad_file},
      {R"({"file":)" + base + R"(,"size":5,"extra":1}})", bad_file},
      {R"({"file":)" + base + R"(,"size":-1}})", bad_file},
      {R"({"file":)" + base + R"(,"size":3.5}})", bad_file},
      {R"({"file":)" + base + R"(,"size":"5"}})", bad_file},
      {R"({"file":)" + base + R"(}})", bad_file},
      {R"({"file":)" + base + R"(,"size":5,"key":7}})", bad_file},
      {R"({"file":{"digest":")" + std::string(64, 'A') + R"(","kind":"k","name":"n","size":5}})", bad_file},
      {R"({"file":{"digest":")" + kDigest + R"(","name":"n","size":5}})", bad_file},
      {R"({"file":)" + base + R"(,"size":6}})", "the file " + kDigest + " is not in the store"},
      {R"({"file":{"digest":")" + std::string(64, 'c') + R"(","kind":"k","name":"n","size":5}})",
       "the file " + std::string(64, 'c') + " is not in the store"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto parsed = core::parse_json(c.json);
    ASSERT_TRUE(parsed.has_value());
    auto decoded = decode_event_value(*parsed, store);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error(), c.error);
  }
  // One store serves all the cases, so a single request for a description would show up here. Each
  // refusal must come before that request.
  EXPECT_TRUE(store.described.empty());
}

TEST(DecodeEventValue, EdgeFormsOfFilesAndPlainValues) {
  FakeLookup store;
  store.sizes[kDigest] = 1;
  // 1.0 reads as the integer 1; an empty key is no key.
  auto f = decode_event_value(*core::parse_json(R"({"file":{"digest":")" + kDigest +
                                                R"(","kind":"json","name":"n","size":1.0,"key":""}})"),
                              store);
  ASSERT_TRUE(f.has_value()) << f.error();
  ASSERT_EQ(store.described.size(), 1u);
  EXPECT_EQ(store.described[0].key, std::nullopt);
  EXPECT_EQ(store.described[0].size, 1u);
  // A marker-shaped object under `value` stays a plain object.
  auto plain = decode_event_value(*core::parse_json(R"({"value":{"file":{"digest":"x"}}})"), store);
  ASSERT_TRUE(plain.has_value());
  EXPECT_TRUE(plain->is_object());
  // A missing value comes back as null.
  auto none = decode_event_value(encode_event_value(Value::missing()), store);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->is_null());
  // The store's own refusal is passed on.
  store.refuse = "the store's files/aa/x: no such file";
  auto refused = decode_event_value(*core::parse_json(file_json()), store);
  ASSERT_FALSE(refused.has_value());
  // The entry says size 5 while the store held 1, so the decoding just above stopped at the size
  // check. With 5 on both sides the description is reached, and its message must come through
  // unchanged.
  store.sizes[kDigest] = 5;
  refused = decode_event_value(*core::parse_json(file_json()), store);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "the store's files/aa/x: no such file");
}

TEST(DecodeEventValue, ChecksFilesAgainstTheRealStore) {
  zu::testing::ScratchDir dir;
  CacheLockTable locks({std::chrono::seconds(5), std::chrono::milliseconds(10)}, [](std::string_view) {});
  WorkLockTable work;
  // Both tables are declared before the store built from them, so they are destroyed after it, and
  // the scratch directory goes last.
  Store store(dir / "cache", locks, work);
  auto stored = store_bytes(store, "{\"a\":1}");
  ASSERT_TRUE(stored.has_value()) << stored.error().message();
  StoreFileLookup lookup(store);
  auto encoded = [&](std::uint64_t size) {
    return *core::parse_json(R"({"file":{"digest":")" + stored->digest + R"(","kind":"json","name":"a.json","size":)" +
                             std::to_string(size) + "}}");
  };
  auto decoded = decode_event_value(encoded(stored->size), lookup);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  ASSERT_TRUE(decoded->is_file());
  EXPECT_EQ(decoded->as_file().path, (dir / "cache" / stored_file_name(stored->digest)).string());
  ASSERT_TRUE(std::holds_alternative<JsonValue>(decoded->as_file().content));
  EXPECT_EQ(core::compact_json(std::get<JsonValue>(decoded->as_file().content)), R"({"a":1})");

  // The digest is right and the size is off by one, so the size alone must cause the refusal,
  // worded as with the fake lookup.
  auto wrong_size = decode_event_value(encoded(stored->size + 1), lookup);
  ASSERT_FALSE(wrong_size.has_value());
  EXPECT_EQ(wrong_size.error(), "the file " + stored->digest + " is not in the store");
}

TEST(MapFromEntries, KeepsFirstPlacesAndTakesLaterItems) {
  std::vector<std::pair<std::string, Value>> items = {{"b", Value(1.0)}, {"a", Value()}, {"b", Value("x")}};
  // The second b replaces the value 1 but keeps the first place, so b still comes before a.
  EXPECT_EQ(core::compact_json(JsonValue(encoded_value_map(items))), R"({"b":{"value":"x"},"a":{"none":true}})");
  EXPECT_EQ(core::compact_json(JsonValue(plain_value_map(items))), R"({"b":"x","a":null})");
  std::vector<std::pair<std::string, std::string>> routes = {{"image.generate", "m@p"}};
  EXPECT_EQ(core::compact_json(JsonValue(text_map(routes))), R"({"image.generate":"m@p"})");
}

}  // namespace
}  // namespace zu::runtime
