/*
 * Checks two sets of helpers: the fold that reduces an event log to the nodes whose finished state
 * still stands, and the functions that word rows of text output. The fold is run through a
 * one-call function and through a fold object fed event by event, and the two ways of taking its
 * results out must agree. Outputs pass through a converter supplied by the test, which lets a
 * single bad value show what happens to its event.
 */
#include <gtest/gtest.h>

#include "runtime/protocol/finished_outputs.hpp"
#include "runtime/protocol/verb_rows.hpp"
#include "support.hpp"

namespace zu::runtime {
namespace {

using core::JsonValue;
using test::json;

// Returns the list by value, because the parsed document it is taken from ends with this call.
std::vector<JsonValue> events(std::string_view text) { return json(text).as_list(); }

// Recorded values convert unless they are the text "bad".
std::optional<int> convert(const JsonValue& v) {
  if (v.is_text() && v.as_text() == "bad") return std::nullopt;
  // A value that is not an unsigned integer becomes 0 and still counts as converted, so only "bad"
  // can cause an event to be skipped.
  return v.is_u64() ? static_cast<int>(v.as_u64()) : 0;
}

// Collects the ids in iteration order, which lets the tests check order as well as membership.
std::vector<std::string> ids(const core::OrderedMap<FinishedNode<int>>& map) {
  std::vector<std::string> out;
  for (const auto& [id, node] : map) out.push_back(id);
  return out;
}

TEST(FinishedOutputs, KeepTheLastFinishedStateOfEachNode) {
  // Node a finishes and then starts again, which removes its finished state. Node b finishes
  // without outputs and is kept with an empty map.
  auto three = finished_outputs_from_events<int>(events(R"([
      {"id": "a", "event": "node_finished", "outputs": {"o": 1}},
      {"id": "b", "event": "node_finished"},
      {"id": "a", "event": "node_started"}])"),
                                                convert);
  EXPECT_EQ(ids(three), std::vector<std::string>{"b"});
  EXPECT_TRUE(three.at("b").outputs.empty());
  // Finishing again moves a node to the end: a, b, then a once more gives b, a. Outputs given as a
  // list drop the event for c, whereas facts given as a list merely leave a without facts. An id
  // that is not text and an unknown event name change nothing.
  auto moved = finished_outputs_from_events<int>(events(R"([
      {"id": "a", "event": "node_finished", "outputs": {"o": 1}},
      {"id": "b", "event": "node_finished", "facts": {"f": true}},
      {"id": "a", "event": "node_finished", "outputs": {"o": 2}, "facts": []},
      {"id": "b", "event": "node_finished", "outputs": {"o": "bad"}},
      {"id": "c", "event": "node_finished", "outputs": []},
      {"id": 3, "event": "node_failed"},
      {"id": "b", "event": "other"}])"),
                                                convert);
  EXPECT_EQ(ids(moved), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(moved.at("a").outputs.at("o"), 2);
  EXPECT_TRUE(moved.at("a").facts.empty());
  EXPECT_EQ(moved.at("b").facts.at("f"), JsonValue(true));  // the unconvertible event was skipped whole
  // A later skip or failure removes the node just as a restart does.
  auto failed = finished_outputs_from_events<int>(events(R"([
      {"id": "a", "event": "node_finished"}, {"id": "a", "event": "node_skipped"},
      {"id": "b", "event": "node_finished"}, {"id": "b", "event": "node_failed"}])"),
                                                 convert);
  EXPECT_TRUE(failed.empty());
}

// Events handed over whole keep what a copy keeps: the same nodes, outputs and facts, in the same order.
TEST(FinishedOutputs, AFoldOfEventsHandedOverKeepsWhatACopyKeeps) {
  // Mixes the cases that matter here: a restart, a second finish with new values, and an
  // unconvertible output whose facts must not replace the earlier ones.
  const std::vector<JsonValue> log = events(R"([
      {"id": "a", "event": "node_finished", "outputs": {"o": 1}, "facts": {"w": 640}},
      {"id": "b", "event": "node_finished", "facts": {"f": true}},
      {"id": "a", "event": "node_started"},
      {"id": "b", "event": "node_finished", "outputs": {"o": "bad"}, "facts": {"f": false}},
      {"id": "a", "event": "node_finished", "outputs": {"o": 2}, "facts": {"w": 320}}])");
  FinishedOutputsFold<int, decltype(&convert)> copied(&convert);
  FinishedOutputsFold<int, decltype(&convert)> handed(&convert);
  for (const JsonValue& event : log) {
    copied.fold(event);
    // Copies the event into a temporary, so this fold may take it apart while the log stays intact
    // for the other one.
    handed.fold(JsonValue(event));
  }
  EXPECT_EQ(handed.size(), 2u);
  auto kept = std::move(copied).take();
  std::vector<std::string> order;
  std::move(handed).drain([&](std::string&& id, FinishedNode<int>&& node) {
    // A failed ASSERT leaves only this lambda, so draining goes on with the next node.
    ASSERT_TRUE(kept.contains(id)) << id;
    EXPECT_EQ(node.outputs, kept.at(id).outputs) << id;
    EXPECT_EQ(node.facts, kept.at(id).facts) << id;
    // Moved last, because the checks above still use the id.
    order.push_back(std::move(id));
  });
  EXPECT_EQ(order, ids(kept));
  EXPECT_EQ(order, (std::vector<std::string>{"b", "a"}));
}

TEST(VerbRows, WordTheirParts) {
  EXPECT_EQ(format_two("input a", "no such file"), "input a: no such file");
  EXPECT_EQ(takes_row("draw", 3, std::nullopt), "draw  take 3");
  // The largest 32-bit take must be printed in full, without turning negative.
  EXPECT_EQ(takes_row("draw", 4294967295u, "kept"), "draw  take 4294967295  kept");
  const std::optional<std::string_view> keys[] = {"x", std::nullopt, "y", std::nullopt};
  std::vector<std::string> names;
  // An element without a key is named by its index in the whole list, so the second nameless one
  // is "3", not "2".
  for (std::size_t i = 0; i < std::size(keys); ++i) names.push_back(deliver_element_name(keys[i], i));
  EXPECT_EQ(names, (std::vector<std::string>{"x", "1", "y", "3"}));
  EXPECT_EQ(route_availability_text(RouteNoKey{"FAL_KEY"}), "no key (FAL_KEY)");
  EXPECT_EQ(route_availability_text(RouteNotInstalled{"blender"}), "not installed (blender)");
  // The wording has three steps: no contract gives the bare text, a named contract is put in
  // brackets, and a contract with an empty name is mentioned without one.
  EXPECT_EQ(route_availability_text(RouteNoAdapter{}), "no adapter");
  EXPECT_EQ(route_availability_text(RouteNoAdapter{true, "fal-birefnet"}), "no adapter (fal-birefnet)");
  EXPECT_EQ(route_availability_text(RouteNoAdapter{true, ""}), "no adapter for its contract");
  DoctorRow row = doctor_route_row("flux@fal", "image.generate", RouteServable{});
  EXPECT_EQ(row.label, "route");
  EXPECT_EQ(row.value, "flux@fal image.generate servable");
  EXPECT_EQ(doctor_route_row("m@p", "c", RouteNoAdapter{}).value, "m@p c no adapter");
  std::vector<std::pair<std::string, int>> entries{{"a", 1}, {"A", 2}, {"a", 3}, {"b", 4}};
  // Matching is exact and case-sensitive. Both "a" entries go, "A" stays, and the rest keep their
  // order.
  drop_matching_entries(entries, "a");
  EXPECT_EQ(entries, (std::vector<std::pair<std::string, int>>{{"A", 2}, {"b", 4}}));
}

}  // namespace
}  // namespace zu::runtime
