/*
 * Checks how many calls of each capability call_counts gives for a node's spec and arguments.
 * Counts are flattened to one text, so their order is compared too.
 */
#include "core/builtins/call_counts.hpp"

#include <gtest/gtest.h>

namespace zu::core {
namespace {

NodeSpec spec_with_calls(std::optional<std::string_view> capability, std::string_view calls_json) {
  TypeSpec d;
  d.name = "sheet.draw";
  d.params = parse_json(R"({"count": {"type": "integer", "minimum": 1, "maximum": 8},
                            "rounds": {"type": "integer", "minimum": 1, "maximum": 2.5}})")->as_object();
  // The calls are set just for a spec without a capability; with one, calls_json is ignored and
  // the capability counts as a single call.
  if (!capability) d.calls = parse_json(calls_json)->as_object();
  auto spec = build_node_spec(d, capability);
  EXPECT_TRUE(spec) << spec.error();
  return spec ? std::move(*spec) : NodeSpec();
}

ValueObject arguments(std::string_view json) { return value_from_json(*parse_json(json)).as_object(); }

std::string counts_text(const NameMap<std::uint32_t>& counts) {
  std::string out;
  for (const auto& [capability, n] : counts) out += capability + "=" + std::to_string(n) + " ";
  return out;
}

TEST(CallCounts, CapabilityTypesCallOnce) {
  const NodeSpec spec = spec_with_calls("image.generate", "{}");
  EXPECT_EQ(counts_text(call_counts(spec, arguments(R"({"count": 5})"))), "image.generate=1 ");
}

TEST(CallCounts, FixedAndParamCounts) {
  const NodeSpec spec =
      spec_with_calls(std::nullopt, R"({"image.generate": "count", "vision.review": 2, "image.edit": "rounds"})");
  struct Case {
    std::string_view arguments, counts;
  };
  // A count that is missing, negative, fractional or a text falls back to the param's maximum, 8.
  // For rounds the maximum of 2.5 is cut to 2. Zero stands although it is below the minimum, and
  // 1e12 is held at 4294967295, the largest 32-bit count.
  const Case cases[] = {
      {R"({"count": 3, "rounds": 1})", "image.generate=3 vision.review=2 image.edit=1 "},
      {R"({"count": 2.5})", "image.generate=8 vision.review=2 image.edit=2 "},
      {R"({"count": "3"})", "image.generate=8 vision.review=2 image.edit=2 "},
      {R"({"count": -1})", "image.generate=8 vision.review=2 image.edit=2 "},
      {R"({})", "image.generate=8 vision.review=2 image.edit=2 "},
      {R"({"count": 0})", "image.generate=0 vision.review=2 image.edit=2 "},
      {R"({"count": 1e12})", "image.generate=4294967295 vision.review=2 image.edit=2 "},
  };
  for (const auto& c : cases) EXPECT_EQ(counts_text(call_counts(spec, arguments(c.arguments))), c.counts) << c.arguments;
  // No declared calls means an empty map, not entries of zero.
  EXPECT_TRUE(call_counts(spec_with_calls(std::nullopt, "{}"), {}).empty());
}

}  // namespace
}  // namespace zu::core
