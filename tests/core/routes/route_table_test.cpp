/*
 * Checks how route tables are merged, searched, digested and read from a project's files. Tables
 * start as inline YAML that table_of parses, and rows flattens a table to text, so one comparison
 * covers order, key and low price together. The project tests also write small YAML files into a
 * temporary folder, which the fixture makes before each test and removes after it, and read them
 * back over a base table.
 */
#include "core/routes/route_table.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "core/routes/project_routes.hpp"
#include "core/routes/route_reader.hpp"
#include "core/yaml/loader.hpp"

namespace zu::core {
namespace {

// Goes from YAML text to document, then from document to table. A table that is refused is
// recorded as a failure with its reason and replaced by an empty one, so the caller goes on and
// may report further mismatches.
RouteTable table_of(std::string_view routes_yaml) {
  auto doc = load_yaml(routes_yaml, "test");
  EXPECT_TRUE(doc);
  auto table = read_route_table(*doc);
  EXPECT_TRUE(table) << (table ? "" : table.error());
  return table ? std::move(*table) : RouteTable();
}

// "capability route low" per entry, in table order.
std::vector<std::string> rows(const RouteTable& table) {
  // Prices are compared in micros, so usd: 1 in the YAML shows up here as 1000000.
  std::vector<std::string> out;
  for (const auto& [key, route] : table)
    out.push_back(key.capability + " " + key.route + " " + std::to_string(route.price.low.micros));
  return out;
}

TEST(MergeRouteTable, LaterEntryWinsInTheFirstPlace) {
  RouteTable table = table_of(R"(routes:
  - {capability: a, route: x@p, price: {usd: 1}}
  - {capability: b, route: x@p, price: {usd: 2}}
)");
  // The key is capability plus route. a x@p already stands first, so the merged price of 4
  // replaces 1 in that place, while the new key c goes to the end.
  merge_route_table(table, table_of(R"(routes:
  - {capability: c, route: x@p, price: {usd: 3}}
  - {capability: a, route: x@p, price: {usd: 4}}
)"));
  EXPECT_EQ(rows(table), (std::vector<std::string>{"a x@p 4000000", "b x@p 2000000", "c x@p 3000000"}));

  // Two entries of one key in one merge: one entry, the later one, where the first stood.
  RouteTable t2 = table_of("routes: [{capability: z, route: y@p, price: {}}]");
  auto more = table_of(R"(routes:
  - {capability: a, route: x@p, price: {usd: 5}}
  - {capability: b, route: x@p, price: {usd: 6}}
)");
  std::vector<Route> entries = more.take_routes();
  // The copy has the key of the first entry but gets a low price of 7 micros, so the list holds a
  // at 5000000, b, then a at 7.
  entries.push_back(entries[0]);
  entries.back().price.low = Usd{7};
  // z was there before and stays first; a joins at the position of its first entry and takes the
  // price of its second.
  merge_route_entries(t2, std::move(entries));
  EXPECT_EQ(rows(t2), (std::vector<std::string>{"z y@p 0", "a x@p 7", "b x@p 6000000"}));
}

TEST(FindRouteEntry, LooksUpTheWholeTextAndWordsRefusals) {
  const RouteTable table = table_of(R"(routes:
  - {capability: image.generate, route: a@p, price: {}}
  - {capability: image.generate, route: B@p, price: {}}
  - {capability: image.generate, route: x@y@z, price: {}}
  - {capability: image.edit, route: e@p, price: {}}
)");
  // The split is at the last @, so x@y@z has the model x@y.
  const auto found = find_route_entry(table, "image.generate", "x@y@z");
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)->model, "x@y");
  EXPECT_EQ(find_route_entry(table, "image.generate", "gpt@").error(), "a route is model@provider, not 'gpt@'");
  // e@p exists, but under image.edit, so for image.generate it is unknown. The list is sorted by
  // byte value, which puts B@p before a@p although the table holds a@p first.
  EXPECT_EQ(find_route_entry(table, "image.generate", "e@p").error(),
            "no route e@p serves image.generate (known routes: B@p, a@p, x@y@z)");
  EXPECT_EQ(find_route_entry(table, "video.generate", "a@p").error(),
            "no route a@p serves video.generate (known routes: none)");
  EXPECT_EQ(routes_for_capability(table, "image.generate"), (std::vector<std::string>{"B@p", "a@p", "x@y@z"}));
  const auto routes = routes_of_capability(table, "image.edit");
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_EQ(routes[0]->model, "e");
  // Capabilities match as whole names; image does not find image.generate or image.edit.
  EXPECT_TRUE(routes_of_capability(table, "image").empty());
}

TEST(RouteDigest, ContractEntersPriceAndFeaturesDoNot) {
  const RouteTable table = table_of(R"(routes:
  - {capability: c, route: m@p, price: {usd: 1}, contract: {adapter_behavior: 1}}
  - {capability: d, route: m@p, price: {usd: 2}, features: [alpha], concurrency: 3, contract: {adapter_behavior: 1}}
  - {capability: c, route: n@p, price: {usd: 1}, contract: {adapter_behavior: '1'}}
)");
  // The two copies below start equal to this route, so whether their digest moves depends only on
  // the members changed.
  const Route& one = *table.find("c", "m@p");
  Route priced = one;
  priced.price.high = Usd{9'000'000};
  priced.features.insert("mask");
  priced.max_input_pictures = 4;
  EXPECT_EQ(route_digest(one), route_digest(priced));
  Route text_contract = one;
  // The contracts differ only in JSON type, the number 1 against the text '1', and that is enough
  // for another digest.
  text_contract.contract = table.find("c", "n@p")->contract;
  EXPECT_NE(route_digest(one), route_digest(text_contract));
  EXPECT_NE(route_digest(one), route_digest(*table.find("d", "m@p")));  // the capability enters
  // Spells out the digested object member by member. Renaming a member, changing the kind text or
  // adding a field to the digest fails here, even where the comparisons above would still hold.
  JsonObject identity;
  identity.insert_or_assign("kind", "zu-route-v1");
  identity.insert_or_assign("capability", "c");
  identity.insert_or_assign("model", "m");
  identity.insert_or_assign("provider", "p");
  identity.insert_or_assign("contract", one.contract);
  EXPECT_EQ(route_digest(one), digest_value(JsonValue(std::move(identity))));
}

class ProjectRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes that run at the same time out of each
    // other's folders.
    root_ = std::filesystem::temp_directory_path() /
            ("zu-project-routes-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A killed run leaves its folder behind and process ids are reused, so old files are cleared
    // first.
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "tables");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  void write(std::string_view name, std::string_view routes) {
    // The stream is a temporary and closes at the end of the statement, so the text is written out
    // before a test reads it. Callers pass only list items, indented to sit under routes.
    std::ofstream(root_ / name) << "zu: routes/v1\nroutes:\n" << routes;
  }
  std::filesystem::path root_;
};

TEST_F(ProjectRoutesTest, BaseThenProjectTablesThenExtraFiles) {
  const RouteTable base = table_of(R"(routes:
  - {capability: a, route: x@p, price: {usd: 1}}
  - {capability: b, route: x@p, price: {usd: 2}}
)");
  write("tables/one.yaml", "  - {capability: b, route: x@p, price: {usd: 3}}\n  - {capability: c, route: x@p, price: {usd: 4}}\n");
  write("two.yaml", "  - {capability: c, route: x@p, price: {usd: 5}}\n");
  write("extra.yaml", "  - {capability: a, route: x@p, price: {usd: 6}}\n");
  // One path is relative to the project root, the other absolute; both must be found.
  const std::vector<std::string> tables = {"tables/one.yaml", (root_ / "two.yaml").string()};

  const auto plain = read_project_route_tables(root_, tables, base, {});
  ASSERT_TRUE(plain) << plain.error().message;
  // Later sources win in place: b goes from 2 to 3 through one.yaml, c from 4 to 5 through
  // two.yaml, and a keeps its base price.
  EXPECT_EQ(rows(*plain), (std::vector<std::string>{"a x@p 1000000", "b x@p 3000000", "c x@p 5000000"}));

  // Any extra file leaves the base table out.
  const RouteTableFile extra[] = {{root_ / "extra.yaml", "extra.yaml"}};
  const auto with_extra = read_project_route_tables(root_, tables, base, extra);
  ASSERT_TRUE(with_extra) << with_extra.error().message;
  // Without the base, b and c come first from the project tables, and a is new when the extra file
  // is merged, so it stands last.
  EXPECT_EQ(rows(*with_extra), (std::vector<std::string>{"b x@p 3000000", "c x@p 5000000", "a x@p 6000000"}));
  EXPECT_EQ(rows(*read_project_route_tables(root_, {}, base, extra)), (std::vector<std::string>{"a x@p 6000000"}));
}

TEST_F(ProjectRoutesTest, FirstFailingFileEndsTheWork) {
  write("bad.yaml", "  - {capability: a, route: x@p, price: {low_usd: 2, high_usd: 1}}\n");
  // The first file has its low price above its high one and the second does not exist. Getting the
  // message of the first shows that files are read in list order up to the first failure.
  const std::vector<std::string> tables = {"bad.yaml", "absent.yaml"};
  const auto refused = read_project_route_tables(root_, tables, RouteTable(), {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "bad.yaml: routes.0.price: a price is a non-negative range, low to high");
  const std::vector<std::string> absent = {"absent.yaml"};
  EXPECT_EQ(read_project_route_tables(root_, absent, RouteTable(), {}).error().message, "absent.yaml: no such file");
  // The second member is the label that opens the message, in place of the full path.
  const RouteTableFile extra[] = {{root_ / "bad.yaml", "--routes bad.yaml"}};
  EXPECT_EQ(read_project_route_tables(root_, {}, RouteTable(), extra).error().message,
            "--routes bad.yaml: routes.0.price: a price is a non-negative range, low to high");
}

}  // namespace
}  // namespace zu::core
