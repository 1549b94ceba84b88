// The nodes listing over the carried catalog: order, marks, detail rows and when routes are read.

#include <gtest/gtest.h>

#include <algorithm>

#include "cli/verbs/nodes/nodes_verb.hpp"

namespace zu::cli {
namespace {

// Collects the lines that `list_node_types` emits and counts how often it asks for the route
// table. `list` runs the listing over the built-in catalog with two callbacks, one that hands out
// a prepared table and one that keeps each line, and returns both findings together. The tests
// compare these for the full listing, for one type with and without routes, and for an unknown
// type. The failing route table needs a direct call, because `list` expects success.
struct Listing {
  std::vector<std::string> lines;
  int route_reads = 0;
};

// Without a type the whole catalog is listed. The table is handed out as a copy on each read, so
// the count is the only thing a read changes.
Listing list(const std::optional<std::string>& type, core::RouteTable table = {}) {
  Listing out;
  auto result = list_node_types(
      core::builtin_catalog(), type,
      [&]() -> core::Result<core::RouteTable> {
        ++out.route_reads;
        return table;
      },
      [&](std::string_view line) { out.lines.emplace_back(line); });
  EXPECT_TRUE(result);
  return out;
}

core::Route route(std::string capability, std::string model, std::string provider) {
  core::Route r;
  r.capability = std::move(capability);
  r.model = std::move(model);
  r.provider = std::move(provider);
  return r;
}

TEST(NodesVerb, AllTypesSortedWithMarksAndNoRouteRead) {
  const Listing all = list(std::nullopt);
  EXPECT_EQ(all.lines.size(), core::builtin_catalog().size());
  EXPECT_EQ(all.route_reads, 0);
  std::vector<std::pair<std::string, std::uint32_t>> keys;
  for (const auto& line : all.lines) {
    // The first word has the form zu/name@version. For zu/image.resize@1 the @ is at index 15, so
    // 12 characters from index 3 give image.resize, and the rest gives 1. The version is compared
    // as a number, since as text 10 would sort before 2.
    const std::string uses = line.substr(0, line.find(' '));
    const auto at = uses.rfind('@');
    keys.emplace_back(uses.substr(3, at - 3), static_cast<std::uint32_t>(std::stoul(uses.substr(at + 1))));
  }
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  for (const auto& line : all.lines) {
    // Index 34 must hold a space in every line, with at least one character after it. The length
    // is asserted first so that the index is within the line.
    ASSERT_GE(line.size(), 36u) << line;
    EXPECT_EQ(line[34], ' ') << line;
  }
  // The match is dereferenced at once, so the name must be one that the catalog lists.
  const auto find = [&](std::string_view uses) {
    return *std::find_if(all.lines.begin(), all.lines.end(), [&](const auto& l) { return l.starts_with(uses); });
  };
  EXPECT_TRUE(find("zu/vision.review@1").ends_with(" judge"));
  EXPECT_TRUE(find("zu/image.generate@1").ends_with(" paid"));
  EXPECT_TRUE(find("zu/image.resize@1").ends_with(" free"));
  EXPECT_TRUE(find("zu/image.contact_sheet@1").ends_with(" free, no implementation"));
  EXPECT_TRUE(find("zu/audio.check_duration@1").ends_with(" judge, no implementation"));
  EXPECT_TRUE(find("zu/select@1").ends_with(" free"));
}

TEST(NodesVerb, OneTypeByNameOrUsesWithRoutes) {
  core::RouteTable table;
  // The routes go in as zeta, then alpha, and must come out sorted as alpha@fal, zeta@openai. The
  // image.edit route belongs to another capability and must not appear.
  table.put(route("image.generate", "zeta", "openai"));
  table.put(route("image.generate", "alpha", "fal"));
  table.put(route("image.edit", "other", "fal"));
  const Listing by_name = list("image.generate", table);
  const Listing by_uses = list("zu/image.generate@1", table);
  EXPECT_EQ(by_name.lines, by_uses.lines);
  ASSERT_GE(by_name.lines.size(), 2u);
  EXPECT_TRUE(by_name.lines.front().starts_with("zu/image.generate@1 "));
  EXPECT_EQ(by_name.lines.back(), "  routes  alpha@fal, zeta@openai");
  EXPECT_EQ(by_name.route_reads, 1);
  const bool has_setting = std::any_of(by_name.lines.begin(), by_name.lines.end(),
                                       [](const auto& l) { return l.starts_with("  setting "); });
  EXPECT_TRUE(has_setting);

  // An empty table still gives a routes row, while image.resize gives none and never asks for the
  // table.
  const Listing none = list("image.generate");
  EXPECT_EQ(none.lines.back(), "  routes  none installed");
  const Listing resize = list("image.resize");
  EXPECT_EQ(resize.route_reads, 0);
  for (const auto& l : resize.lines) EXPECT_FALSE(l.starts_with("  routes")) << l;
  // An unknown type is no error here: `list` expects success, and no line is emitted.
  EXPECT_TRUE(list("no.such.type").lines.empty());
}

TEST(NodesVerb, RouteTableFailureEndsTheListing) {
  std::vector<std::string> lines;
  auto result = list_node_types(
      core::builtin_catalog(), std::string("image.generate"),
      []() -> core::Result<core::RouteTable> { return core::fail(core::ErrorClass::Routes, "bad table"); },
      [&](std::string_view line) { lines.emplace_back(line); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "bad table");
  // Lines emitted before the routes were asked for stay with the caller, so output may exist
  // although the call failed.
  EXPECT_FALSE(lines.empty());
}

}  // namespace
}  // namespace zu::cli
