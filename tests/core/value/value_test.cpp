/*
 * Pins how values convert to and from JSON, become text, compare and copy, and how walks find
 * failures, steps and pending ids nested inside them. Most tests send a table of cases through one
 * function and compare exact results, using the small builders at the top. The functions treat
 * unresolved values differently: a step becomes null in value_to_json, an error in value_to_text
 * and no result in value_to_json_if_resolved. A change to one conversion can therefore break
 * callers that rely on another's rule.
 */
#include "core/value/value.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace zu::core {
namespace {

// Members keep the order given here, which the tests on member order and on the first failure
// found depend on.
Value obj(std::initializer_list<std::pair<std::string, Value>> members) {
  ValueObject o;
  for (const auto& [k, v] : members) o.emplace(k, v);
  return o;
}

// Pending values built without a digest share the same one, so a test that needs them told apart
// by digest must pass its own. The ids come out sorted, whatever order they are given in.
Value pending_on(std::initializer_list<std::string> ids, std::string digest = std::string(64, 'a')) {
  return Value::pending(ValueIdentity{std::move(digest), PendingSet(ids.begin(), ids.end())});
}

// Files built without a digest share one and so compare equal whatever their names. Content and
// path stay unset, and a test that needs content adds it.
FileRef file_named(std::string name, std::string digest = std::string(64, 'd')) {
  FileRef f;
  f.digest = std::move(digest);
  f.kind = "text/plain";
  f.name = std::move(name);
  return f;
}

// Repeated keys are kept as separate entries, and the verdicts stay empty.
Collection collection_of(std::initializer_list<CollectionEntry> entries) {
  Collection c;
  c.entries = entries;
  return c;
}

JsonValue parsed(std::string_view text) {
  auto r = parse_json(text);
  // EXPECT is used because ASSERT can only stand in a function returning void. After a failed
  // parse the test goes on with a default JsonValue.
  EXPECT_TRUE(r) << text << ": " << r.error().message;
  return r ? *r : JsonValue();
}

TEST(ValueFromJson, Kinds) {
  // The sign of negative zero is dropped on the way in. Only signbit shows this, since -0.0 == 0.0
  // holds.
  const Value neg_zero = value_from_json(JsonValue::float_unchecked(-0.0));
  ASSERT_TRUE(neg_zero.is_number());
  EXPECT_FALSE(std::signbit(neg_zero.as_number()));
  // Numbers are held as doubles: 2^64 - 1 has no exact double and rounds up to 2^64.
  EXPECT_EQ(value_from_json(std::numeric_limits<std::uint64_t>::max()).as_number(), 18446744073709551616.0);
  EXPECT_EQ(value_from_json(-7).as_number(), -7.0);

  // Objects shaped like the markers that value_to_json writes stay plain objects, so turning a
  // value into JSON and back does not restore a file or a missing value.
  const Value file_shaped = value_from_json(parsed(R"({"file":")" + std::string(64, 'a') + R"("})"));
  EXPECT_TRUE(file_shaped.is_object());
  EXPECT_TRUE(value_from_json(parsed(R"({"missing":true})")).is_object());

  const Value v = value_from_json(parsed(R"({"b":[1,"x",null,true],"a":{}})"));
  ASSERT_TRUE(v.is_object());
  ASSERT_EQ(v.as_object().size(), 2u);
  EXPECT_EQ(v.as_object().begin()->first, "b");
  const auto& list = v.find("b")->as_list();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[1].as_text(), "x");
  EXPECT_TRUE(list[2].is_null());
  EXPECT_TRUE(list[3].as_bool());
  // Round trip keeps member order.
  EXPECT_EQ(json_text_in_order(value_to_json_plain(v)), R"({"b":[1,"x",null,true],"a":{}})");
}

TEST(ValueToJson, NumbersAndMarkers) {
  struct Case {
    Value value;
    std::string want;  // json_text_in_order of the converted value
  };
  const std::string d(64, 'd');
  const Case cases[] = {
      {3.0, "3"},
      {-3.0, "-3"},
      {-0.0, "0"},
      {9007199254740992.0, "9007199254740992"},
      {9007199254740994.0, "9007199254740994"},  // a float, written in full digits
      {1.5, "1.5"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {Value::step({4}), "null"},
      {Value(file_named("a.txt")), R"({"file":")" + d + R"("})"},
      {Value::missing(), R"({"missing":true})"},
      {Value::failed("it broke"), R"({"failed":"it broke"})"},
      {Value(collection_of({{"k2", 1}, {"k1", Value::missing()}})),
       R"({"collection":[["k2",1],["k1",{"missing":true}]]})"},
      {ValueList{nullptr, "t", false}, R"([null,"t",false])"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_text_in_order(value_to_json(c.value, false)), c.want) << c.want;
  // The text in the table cannot show the JSON kind. 3.0 becomes an unsigned integer and -3.0 a
  // signed one, while 9007199254740994, the next double after 2^53, stays a float although it
  // prints without a fraction.
  EXPECT_TRUE(value_to_json(3.0, false).is_u64());
  EXPECT_TRUE(value_to_json(-3.0, false).is_i64());
  EXPECT_TRUE(value_to_json(9007199254740994.0, false).is_f64());
}

TEST(ValueToJson, PendingByFlagAndNesting) {
  const Value p = pending_on({"b", "a"}, std::string(64, 'e'));
  // The flag chooses what stands for a pending value: false writes its sorted ids, true its
  // digest.
  EXPECT_EQ(json_text_in_order(value_to_json(p, false)), R"({"pending":["a","b"]})");
  EXPECT_EQ(json_text_in_order(value_to_json(p, true)), R"({"pending":")" + std::string(64, 'e') + R"("})");
  // The pending value lies inside an object, a list and a collection, so the flag has to be passed
  // down through each of them. The plain form writes ids, as with the flag false.
  const Value nested = obj({{"x", ValueList{Value(collection_of({{"k", p}}))}}});
  EXPECT_EQ(json_text_in_order(value_to_json(nested, true)),
            R"({"x":[{"collection":[["k",{"pending":")" + std::string(64, 'e') + R"("}]]}]})");
  EXPECT_EQ(json_text_in_order(value_to_json_plain(nested)),
            R"({"x":[{"collection":[["k",{"pending":["a","b"]}]]}]})");

  // A pending value or a step at any depth leaves no result. A missing value counts as resolved
  // and is written as its marker.
  EXPECT_FALSE(value_to_json_if_resolved(nested));
  EXPECT_FALSE(value_to_json_if_resolved(ValueList{1, Value::step({1})}));
  ASSERT_TRUE(value_to_json_if_resolved(ValueList{1, Value::missing()}));
  EXPECT_EQ(json_text_in_order(*value_to_json_if_resolved(ValueList{1, Value::missing()})),
            R"([1,{"missing":true}])");
}

TEST(ValueFromF64, RefusesNonFinite) {
  // Non-finite numbers are refused here, whereas value_to_json turns them into null.
  EXPECT_FALSE(value_from_f64(std::nan("")));
  EXPECT_FALSE(value_from_f64(-std::numeric_limits<double>::infinity()));
  ASSERT_TRUE(value_from_f64(-0.0));
  EXPECT_FALSE(std::signbit(value_from_f64(-0.0)->as_number()));
}

TEST(ValueToText, Table) {
  FileRef plain = file_named("a.txt");
  FileRef text_file = file_named("b.txt");
  text_file.content = std::string("held text");
  FileRef json_file = file_named("c.json");
  json_file.kind = "json";
  // Here z comes before a on purpose: a file's JSON content is written in its own member order,
  // while an object value in the table below comes out with sorted keys.
  json_file.content = parsed(R"({"z":1,"a":[true]})");
  struct Case {
    Value value;
    std::string want;
  };
  // Null and missing both give empty text on their own, but inside a list a missing value is
  // written as its marker. A file gives its held content if it has any, otherwise "sha256:" and
  // its digest.
  const Case cases[] = {
      {nullptr, ""},
      {Value::missing(), ""},
      {true, "true"},
      {2.0, "2"},
      {0.1, "0.1"},
      {"as is", "as is"},
      {Value(plain), "sha256:" + std::string(64, 'd')},
      {Value(text_file), "held text"},
      {Value(json_file), R"({"z":1,"a":[true]})"},
      {ValueList{1, Value::missing()}, R"([1,{"missing":true}])"},
      {obj({{"b", 1}, {"a", 2}}), R"({"a":2,"b":1})"},
      {Value::failed("no"), R"({"failed":"no"})"},
      {pending_on({"y", "x"}), R"({"pending":["x","y"]})"},
  };
  for (const auto& c : cases) {
    const auto t = value_to_text(c.value);
    ASSERT_TRUE(t) << c.want;
    EXPECT_EQ(*t, c.want);
  }
  // A step is an error even inside a list, where value_to_json would write null for it.
  EXPECT_EQ(value_to_text(ValueList{1, Value::step({2})}).error(), kStepHint);
  EXPECT_EQ(value_to_text(Value::step({2})).error(),
            "this names a step; take its result, e.g. .outputs.image or .facts.verdict");
}

TEST(ValueRepr, Table) {
  struct Case {
    Value value;
    std::string want;
  };
  // The notation is Python's for plain values. Text holding a single quote is put in double quotes
  // instead, as in "it's". A file shows as its name alone, and pending values and steps show
  // neither ids nor numbers.
  const Case cases[] = {
      {nullptr, "None"},
      {true, "True"},
      {false, "False"},
      {1.5, "1.5"},
      {"it's", "\"it's\""},
      {"", "''"},
      {ValueList{nullptr, 1.5}, "[None, 1.5]"},
      {obj({{"k", "v"}, {"n", ValueList{}}}), "{'k': 'v', 'n': []}"},
      {Value(file_named("dir/photo.png")), "'dir/photo.png'"},
      {Value::missing(), "MISSING"},
      {Value::failed("bad 'x'"), "Failed(\"bad 'x'\")"},
      {Value(collection_of({{"a", 1}, {"b", Value::missing()}})), "Collection('a': 1, 'b': MISSING)"},
      {pending_on({"x"}), "Pending"},
      {Value::step({0}), "step"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_repr(c.value), c.want);
}

TEST(InstanceKeyText, Table) {
  EXPECT_EQ(instance_key_text(true).value(), "true");
  EXPECT_EQ(instance_key_text(2.0).value(), "2");
  EXPECT_EQ(instance_key_text(2.5).value(), "2.5");
  EXPECT_EQ(instance_key_text("cat").value(), "cat");
  // A file is keyed by its stem: "shots/photo.final.png" loses the folder and the last extension
  // only, leaving "photo.final".
  EXPECT_EQ(instance_key_text(Value(file_named("shots/photo.final.png"))).value(), "photo.final");
  EXPECT_EQ(instance_key_text(Value::step({1})).error(), kStepHint);
  struct Case {
    Value value;
    std::string_view kind;
  };
  // These kinds are refused with the kind named in the message. A step is checked apart, above,
  // because it gets the step hint instead.
  const Case refused[] = {
      {nullptr, "NoneType"},          {ValueList{}, "list"},          {obj({}), "dict"},
      {Value::missing(), "_Missing"}, {Value::failed("x"), "Failed"}, {Value(Collection{}), "Collection"},
      {pending_on({"a"}), "Pending"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(instance_key_text(c.value).error(),
              "an instance key is text or a number, not " + std::string(c.kind));
  }
}

TEST(FileStem, Table) {
  struct Case {
    std::string name, want;
  };
  // The stem comes from the last path component that is not empty or a single dot: "dir/a.b/"
  // gives "a.b" and then "a", and "a/./" gives "a". A leading dot starts no extension, so ".env"
  // stays whole, and so does "notes." with nothing after its dot. When no component is left, as in
  // "./.", the stem is empty.
  const Case cases[] = {
      {"photo.final.png", "photo.final"},
      {".env", ".env"},
      {"dir/a.b/", "a"},
      {"notes.", "notes."},
      {"dir/x.mp4", "x"},
      {"a/./", "a"},
      {"./.", ""},
      {"", ""},
      {"/", ""},
      {"plain", "plain"},
      {"a/b.tar.gz", "b.tar"},
  };
  for (const auto& c : cases) EXPECT_EQ(file_stem(file_named(c.name)), c.want) << c.name;
  // The key is set beside the name and does not replace it.
  const FileRef keyed = file_ref_with_key(file_named("a.png"), "k7");
  EXPECT_EQ(keyed.key, "k7");
  EXPECT_EQ(keyed.name, "a.png");
}

TEST(Walks, FindKindsAtAnyDepthButNotInsideFiles) {
  // The failure "first" lies below a list, an object and a collection, yet it is found before the
  // shallower "second", because the walk finishes member "a" before it goes on to "c".
  const Value deep =
      obj({{"a", ValueList{1, obj({{"b", Value(collection_of({{"k", Value::failed("first")}}))}})}},
           {"c", Value::failed("second")},
           {"d", pending_on({"z", "y"})},
           {"e", ValueList{pending_on({"y", "x"})}}});
  EXPECT_EQ(first_failure(deep), "first");
  EXPECT_TRUE(value_has_failed(deep));
  EXPECT_TRUE(value_has_pending(deep));
  EXPECT_TRUE(value_has_pending_or_step(deep));
  EXPECT_FALSE(value_has_step(deep));
  // The set starts with an id of its own to show that collecting adds to what is there. The id y
  // occurs in two pending values and ends up in the set once.
  PendingSet ids{"w"};
  collect_pending_ids(deep, ids);
  EXPECT_EQ(ids, (PendingSet{"w", "x", "y", "z"}));

  FileRef json_file = file_named("f.json");
  // The file's content looks like a failure marker, but it is data: the walks do not enter it.
  json_file.content = parsed(R"({"failed":"not a value"})");
  const Value plain = ValueList{Value(json_file), "t", obj({{"n", nullptr}})};
  EXPECT_FALSE(first_failure(plain));
  EXPECT_FALSE(value_has_failed(plain));
  EXPECT_FALSE(value_has_pending_or_step(plain));
  EXPECT_TRUE(value_has_step(Value(collection_of({{"k", Value::step({3})}}))));
  EXPECT_TRUE(value_has_pending_or_step(ValueList{Value::step({3})}));
  EXPECT_EQ(first_failure(Value::failed("self")), "self");
}

TEST(ValuesEqual, Table) {
  struct Case {
    Value a, b;
    bool equal;
  };
  // The first two share a digest under different names and count as equal; the first and third
  // share a name but not a digest and do not.
  FileRef one = file_named("one.png", std::string(64, '1'));
  FileRef renamed = file_named("other-name.png", std::string(64, '1'));
  FileRef other = file_named("one.png", std::string(64, '2'));
  // Numbers compare without tolerance, and NaN and infinity equal null, the same null that
  // value_to_json writes for them. True is not 1. Lists compare in order, objects without regard
  // to it. Pending values compare by their ids alone: {a, b} under two different digests is equal.
  // A step on its own equals only a step with the same content.
  const Case cases[] = {
      {2.0, 2, true},
      {0.0, -0.0, true},
      {1.0, 1.0000001, false},
      {std::nan(""), nullptr, true},
      {std::nan(""), std::nan(""), true},
      {std::numeric_limits<double>::infinity(), nullptr, true},
      {nullptr, nullptr, true},
      {"a", "a", true},
      {"a", "A", false},
      {true, 1, false},
      {ValueList{1, 2}, ValueList{1, 2}, true},
      {ValueList{1, 2}, ValueList{2, 1}, false},
      {obj({{"a", 1}, {"b", 2}}), obj({{"b", 2}, {"a", 1}}), true},
      {obj({{"a", 1}}), obj({{"a", 1}, {"b", 2}}), false},
      {Value(one), Value(renamed), true},
      {Value(one), Value(other), false},
      {Value::missing(), Value::missing(), true},
      {Value::missing(), nullptr, false},
      {Value::failed("x"), Value::failed("x"), true},
      {Value::failed("x"), Value::failed("y"), false},
      {pending_on({"a", "b"}, std::string(64, '1')), pending_on({"b", "a"}, std::string(64, '2')), true},
      {pending_on({"a"}), pending_on({"b"}), false},
      {Value::step({1}), Value::step({1}), true},
      {Value::step({1}), Value::step({2}), false},
      {Value::step({1}), nullptr, false},
      {nullptr, Value::step({1}), false},
      {Value::step({1}), "steps.one", false},
      // A Step inside a list is not compared as a step: it reads as null there.
      {ValueList{Value::step({1})}, ValueList{nullptr}, true},
      {Value(collection_of({{"k", 1}})), Value(collection_of({{"k", 1.0}})), true},
      {Value(collection_of({{"k", 1}})), Value(collection_of({{"j", 1}})), false},
  };
  for (const auto& c : cases) {
    // Each pair is tried both ways round, so a rule that handles a kind only on the left side
    // fails.
    EXPECT_EQ(values_equal(c.a, c.b), c.equal) << value_repr(c.a) << " vs " << value_repr(c.b);
    EXPECT_EQ(values_equal(c.b, c.a), c.equal) << value_repr(c.b) << " vs " << value_repr(c.a);
  }
}

TEST(JsonTextInOrder, KeepsMemberOrderAndCanonicalScalars) {
  EXPECT_EQ(json_text_in_order(parsed(R"({"b":1,"a":2})")), R"({"b":1,"a":2})");
  EXPECT_EQ(json_text_in_order(JsonList{}), "[]");
  EXPECT_EQ(json_text_in_order(JsonObject{}), "{}");
  // Each object in this text has a single member, so member order cannot matter and the output can
  // be held against canonical_json, which checks escapes and number forms.
  EXPECT_EQ(json_text_in_order(parsed(R"(["q\"", "\u0001", 1.0, 1e21, {"z": {"y": null}}])")),
            canonical_json(parsed(R"(["q\"", "\u0001", 1.0, 1e21, {"z": {"y": null}}])")));
  // The starting "x" must survive: the writer appends to the string and does not clear it.
  std::string out = "x";
  write_json_in_order(out, parsed(R"({"k":[1,{"b":true,"a":false}]})"));
  EXPECT_EQ(out, R"(x{"k":[1,{"b":true,"a":false}]})");
}

TEST(Value, CopiesAreDeep) {
  Collection c = collection_of({{"k", ValueList{1}}});
  c.verdicts.emplace("k", static_cast<std::int8_t>(-1));
  Value original(std::move(c));
  Value copy = original;
  // The change is made inside a list inside an entry, so a copy that shared any of these levels
  // would show it in the original. The copy's list grows to two items while the original's stays
  // at one.
  copy.as_collection().entries[0].value.as_list().push_back(2);
  copy.as_collection().verdicts["k"] = 0;
  EXPECT_EQ(original.as_collection().entries[0].value.as_list().size(), 1u);
  EXPECT_EQ(original.as_collection().verdicts.at("k"), -1);

  Value f(file_named("a"));
  Value g = f;
  g.as_file().name = "b";
  EXPECT_EQ(f.as_file().name, "a");
}

TEST(CollectionPosition, FirstEqualKey) {
  // The key "a" stands at positions 0 and 2, and the first is the one returned. An unknown key or
  // an empty list of entries gives no position.
  const Collection c = collection_of({{"a", 1}, {"b", 2}, {"a", 3}});
  EXPECT_EQ(collection_position(c.entries, "a"), 0u);
  EXPECT_EQ(collection_position(c.entries, "b"), 1u);
  EXPECT_FALSE(collection_position(c.entries, "c"));
  EXPECT_FALSE(collection_position({}, "a"));
}

TEST(EmptySchemas, TwoSeparateEmptyObjects) {
  EXPECT_TRUE(empty_items_schema().is_object());
  EXPECT_TRUE(empty_items_schema().as_object().empty());
  EXPECT_TRUE(empty_member_schema().as_object().empty());
  // Both schemas are empty, so only their addresses tell them apart. Each function has to return a
  // reference to one lasting object: the two must differ, and calling the same one again must give
  // the same address.
  EXPECT_NE(&empty_items_schema(), &empty_member_schema());
  EXPECT_EQ(&empty_items_schema(), &empty_items_schema());
}

}  // namespace
}  // namespace zu::core
