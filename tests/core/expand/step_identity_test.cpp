/*
 * Checks step_identity against a second way of reaching the same digest: identity_of_document
 * builds the identity as a JSON object of kind, type, inputs, routes and takes, and digests that.
 * Both get the same arguments, so a difference in key order, escaping or number format shows as
 * unequal digests. A separate test covers a value still pending, for which there is no identity.
 */
#include "core/expand/step_identity.hpp"

#include <gtest/gtest.h>

namespace zu::core {
namespace {

// The identity as the document it digests: built as a JSON object and written by the canonical writer.
std::string identity_of_document(std::string_view type, const ValueObject& with, const BoundRoutes& routes,
                                 const std::vector<std::uint32_t>& takes) {
  JsonObject with_json;
  for (const auto& [name, value] : with) with_json.insert_or_assign(name, value_to_json(value, false));
  JsonObject route_json;
  // Only the fingerprint goes in, which is why the tests can bind a null route.
  for (const auto& [capability, bound] : routes) route_json.insert_or_assign(capability, bound.fingerprint);
  // Takes keep the order they are given in, so {3, 1, 12} is not sorted.
  JsonList take_json;
  for (std::uint32_t t : takes) take_json.emplace_back(t);
  JsonObject identity;
  identity.insert_or_assign("kind", "zu-step-v1");
  identity.insert_or_assign("type", std::string(type));
  identity.insert_or_assign("with", std::move(with_json));
  identity.insert_or_assign("routes", std::move(route_json));
  identity.insert_or_assign("take", std::move(take_json));
  return digest_value(JsonValue(std::move(identity)));
}

TEST(StepIdentity, DigestsTheDocumentItNames) {
  FileRef file;
  file.digest = std::string(64, 'a');
  file.kind = "image/png";
  file.name = "tile.png";
  file.size = 12;
  ValueObject nested;
  nested.insert_or_assign("z", Value(1.5));
  nested.insert_or_assign("a", Value(ValueList{Value("x"), Value(nullptr), Value(true)}));
  struct Case {
    const char* name;
    ValueObject with;
    std::vector<std::uint32_t> takes;
  };
  const Case cases[] = {
      {"no values", {}, {1}},
      {"names out of order",
       {{"prompt", Value("tile \"1\"\n")}, {"background", Value("auto")}, {"vars", Value(ValueObject{})}},
       {1}},
      // UTF-16 order: U+FF5E sorts after U+1D49C's surrogates, though its UTF-8 bytes sort before them.
      {"names past the ASCII range",
       {{"\xef\xbd\x9e", Value(1.0)}, {"\xf0\x9d\x92\x9c", Value(2.0)}, {"e", Value(3.0)}},
       {2}},
      {"a file and nested values",
       {{"image", Value(file)}, {"settings", Value(nested)}, {"count", Value(-3.0)}},
       {1, 4}},
      {"several takes", {{"prompt", Value("p")}}, {3, 1, 12}},
  };
  BoundRoutes routes;
  // text.generate goes in before image.generate, the reverse of name order.
  routes.insert_or_assign("text.generate", BoundRoute{nullptr, std::string(64, 'b')});
  routes.insert_or_assign("image.generate", BoundRoute{nullptr, std::string(64, 'c')});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(step_identity("zu/image.generate@1.1", c.with, routes, c.takes),
              identity_of_document("zu/image.generate@1.1", c.with, routes, c.takes));
    // Every case is run without routes too, where the document has an empty routes object.
    EXPECT_EQ(step_identity("t", c.with, {}, c.takes), identity_of_document("t", c.with, {}, c.takes));
  }
}

TEST(StepIdentity, NoneWhileAValueWaits) {
  ValueObject with;
  // The pending prompt has an identity of its own, yet the step gets none: nullopt, not a digest
  // over the pending value.
  with.insert_or_assign("prompt", Value::pending(ValueIdentity{std::string(64, 'd'), PendingSet{"draw#1"}}));
  EXPECT_EQ(step_identity("t", with, {}, {1}), std::nullopt);
}

}  // namespace
}  // namespace zu::core
