// The deep copy in the writer's number forms.

#include <cmath>

#include <gtest/gtest.h>

#include "core/json/json.hpp"

namespace zu::core {
namespace {

// Builds a nested value holding a NaN and an infinity, takes a copy through to_json_value and
// reads it as compact text, where both come out as null and the members keep their insertion
// order.
TEST(ToJsonValue, KeepsOrderAndNormalisesNumbers) {
  JsonObject inner;
  inner.insert_or_assign("z", JsonValue(std::int64_t{-3}));
  inner.insert_or_assign("a", JsonValue::float_unchecked(std::nan("")));
  JsonObject outer;
  outer.insert_or_assign("b", JsonValue(std::move(inner)));
  outer.insert_or_assign("a", JsonValue(JsonList{JsonValue(std::uint64_t{5}), JsonValue::float_unchecked(2.5),
                                                 JsonValue::float_unchecked(INFINITY), JsonValue("t"), JsonValue(true)}));
  const JsonValue copy = to_json_value(JsonValue(std::move(outer)));
  EXPECT_EQ(compact_json(copy), R"({"b":{"z":-3,"a":null},"a":[5,2.5,null,"t",true]})");
  // The text 5 would look the same for a float, so the kinds are checked as well.
  EXPECT_TRUE(copy.find("a")->as_list()[0].is_u64());
  EXPECT_TRUE(copy.find("b")->find("z")->is_i64());
}

}  // namespace
}  // namespace zu::core
