/*
 * Checks the way from YAML text to a route table, and the exact refusal text at each stage.
 * read_route_table is the reader alone: it works on a parsed document and stops at the first
 * failing check. route_table_from_document puts the schema in front of it and prefixes a label to
 * messages, and read_route_table_file adds loading from disk. The error class tells the stages
 * apart: Io for a file that is not there, Document for a schema refusal, Routes for a refusal by
 * the reader.
 */
#include "core/routes/route_reader.hpp"

#include <cmath>
#include <fstream>

#include <gtest/gtest.h>

#include "core/yaml/loader.hpp"

namespace zu::core {
namespace {

// Bad YAML records a failure and gives a default JsonValue, so a typing mistake in a test's own
// text shows up here as well as in the checks that follow.
JsonValue yaml(std::string_view text) {
  auto v = load_yaml(text, "test");
  EXPECT_TRUE(v) << (v ? "" : yaml_error_text(v.error()));
  return v ? std::move(*v) : JsonValue();
}

// The reader alone, as a document that skipped the schema meets it.
std::string reader_refusal(std::string_view routes_yaml) {
  // An accepted table comes back as a marker text that matches no expected message, so a missing
  // refusal shows up as a plain string mismatch.
  const auto table = read_route_table(yaml(routes_yaml));
  return table ? "(accepted)" : table.error();
}

// Splitting at the last @ lets a model name contain one: a@b@c is model a@b at provider c. An
// empty part on either side is refused, and so is a text with no @.
TEST(SplitRoute, AtTheLastAt) {
  const auto parts = split_route("a@b@c");
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->model, "a@b");
  EXPECT_EQ(parts->provider, "c");
  for (std::string_view bad : {"@b", "a@", "ab", "@", ""})
    EXPECT_EQ(split_route(bad).error(), "a route is model@provider, not '" + std::string(bad) + "'");
}

// Messages are compared whole, so both the path and the wording are pinned. The path is built from
// the position in the list, counted from 0, and the member names down to the value at fault.
TEST(ReadRouteTable, EntryRefusals) {
  struct Case {
    std::string_view yaml, message;
  };
  // Shape errors inside a price carry the path of the member, such as routes.0.price.unit, while
  // rules across members are reported on routes.0.price. A tier needs both ends, low_usd being
  // looked up first, so a tier that is just 3 is reported as missing low_usd. A tier with its ends
  // swapped, 1.5 to 1.2, gets the outside-the-range message although both numbers lie within 1 to
  // 2. The concurrency of 4294967296 is 2 to the power of 32, one more than an unsigned 32-bit
  // integer holds. A route may repeat under another capability, since the two together form the
  // key.
  const Case cases[] = {
      {"routes: {}", "routes: not a list"},
      {"routes: [3]", "routes.0: not an object"},
      {"routes: [{route: m@p, price: {}}]", "routes.0.capability: missing, or not text"},
      {"routes: [{capability: 1, route: m@p, price: {}}]", "routes.0.capability: missing, or not text"},
      {"routes: [{capability: c}]", "routes.0.route: missing, or not text"},
      {"routes: [{capability: c, route: m@}]", "routes.0.route: a route is model@provider, not 'm@'"},
      {"routes: [{capability: c, route: m@p}]", "routes.0.price: missing"},
      {"routes: [{capability: c, route: m@p, price: 1}]", "routes.0.price: not an object"},
      {"routes: [{capability: c, route: m@p, price: {usd: 0.0000001}}]",
       "routes.0.price.usd: 1e-7 has more than 6 decimal places"},
      {"routes: [{capability: c, route: m@p, price: {high_usd: 'x'}}]",
       "routes.0.price.high_usd: 'x' is not an amount of US dollars"},
      {"routes: [{capability: c, route: m@p, price: {unit: minute}}]",
       "routes.0.price.unit: not call, second or 1k_chars"},
      {"routes: [{capability: c, route: m@p, price: {unit: 1}}]", "routes.0.price.unit: not call, second or 1k_chars"},
      {"routes: [{capability: c, route: m@p, price: {max_units: '3'}}]", "routes.0.price.max_units: not a number"},
      {"routes: [{capability: c, route: m@p, price: {by: 1}}]", "routes.0.price.by: not text"},
      {"routes: [{capability: c, route: m@p, price: {tiers: []}}]", "routes.0.price.tiers: not an object"},
      {"routes: [{capability: c, route: m@p, price: {by: size, tiers: {big: {low_usd: 1}}}}]",
       "routes.0.price.tiers.big.high_usd: missing"},
      {"routes: [{capability: c, route: m@p, price: {by: size, tiers: {big: 3}}}]",
       "routes.0.price.tiers.big.low_usd: missing"},
      {"routes: [{capability: c, route: m@p, price: {low_usd: -0.5}}]",
       "routes.0.price: a price is a non-negative range, low to high"},
      {"routes: [{capability: c, route: m@p, price: {low_usd: 2, high_usd: 1}}]",
       "routes.0.price: a price is a non-negative range, low to high"},
      {"routes: [{capability: c, route: m@p, price: {unit: second, usd: 1}}]",
       "routes.0.price: a length-priced route declares the most units one call carries"},
      {"routes: [{capability: c, route: m@p, price: {unit: 1k_chars, usd: 1, max_units: 0}}]",
       "routes.0.price: a length-priced route declares the most units one call carries"},
      {"routes: [{capability: c, route: m@p, price: {usd: 1, by: size}}]",
       "routes.0.price: a tiered price names the setting it is priced by, and its tiers"},
      {"routes: [{capability: c, route: m@p, price: {usd: 1, by: size, tiers: {}}}]",
       "routes.0.price: a tiered price names the setting it is priced by, and its tiers"},
      {"routes: [{capability: c, route: m@p, price: {usd: 1, tiers: {a: {low_usd: 1, high_usd: 1}}}}]",
       "routes.0.price: a tiered price names the setting it is priced by, and its tiers"},
      {"routes: [{capability: c, route: m@p, price: {low_usd: 1, high_usd: 2, by: s, tiers: {a: {low_usd: 0.5, high_usd: 1}}}}]",
       "routes.0.price: price tier a lies outside the route's range"},
      {"routes: [{capability: c, route: m@p, price: {low_usd: 1, high_usd: 2, by: s, tiers: {a: {low_usd: 1, high_usd: 3}}}}]",
       "routes.0.price: price tier a lies outside the route's range"},
      {"routes: [{capability: c, route: m@p, price: {low_usd: 1, high_usd: 2, by: s, tiers: {a: {low_usd: 1.5, high_usd: 1.2}}}}]",
       "routes.0.price: price tier a lies outside the route's range"},
      {"routes: [{capability: c, route: m@p, price: {}, features: [a, 1]}]", "routes.0.features: not a list of text"},
      {"routes: [{capability: c, route: m@p, price: {}, features: a}]", "routes.0.features: not a list of text"},
      {"routes: [{capability: c, route: m@p, price: {}, contract: []}]", "routes.0.contract: not an object"},
      {"routes: [{capability: c, route: m@p, price: {}, concurrency: 0}]",
       "routes.0.concurrency: not a whole number of at least 1"},
      {"routes: [{capability: c, route: m@p, price: {}, concurrency: 4294967296}]",
       "routes.0.concurrency: not a whole number of at least 1"},
      {"routes: [{capability: c, route: m@p, price: {}, max_input_pictures: 1.5}]",
       "routes.0.max_input_pictures: not a whole number of at least 1"},
      {"routes: [{capability: c, route: m@p, price: {}, requests_per_minute: -3}]",
       "routes.0.requests_per_minute: not a whole number of at least 1"},
      {"routes: [{capability: c, route: m@p, price: {}, requests_per_minute: '3'}]",
       "routes.0.requests_per_minute: not a whole number of at least 1"},
      // The first failing check wins: a bad price is met before bad features.
      {"routes: [{capability: c, route: m@p, price: {low_usd: 2, high_usd: 1}, features: 3}]",
       "routes.0.price: a price is a non-negative range, low to high"},
      {"routes: [{capability: c, route: m@p, price: {}}, {capability: d, route: m@p, price: {}}, "
       "{capability: c, route: m@p, price: {usd: 1}}]",
       "routes.2: m@p is declared twice for c"},
      // Every entry is read before any is keyed.
      {"routes: [{capability: c, route: m@p, price: {}}, {capability: c, route: m@p, price: {}}, 7]",
       "routes.2: not an object"},
  };
  // The YAML text is printed with a mismatch, because many cases share the same message.
  for (const auto& c : cases) EXPECT_EQ(reader_refusal(c.yaml), c.message) << c.yaml;
}

// The first entry sets every optional member, the second uses the single usd price, and the third
// has an empty price to show the defaults.
TEST(ReadRouteTable, ReadsEveryMember) {
  const auto table = read_route_table(yaml(R"(
routes:
  - capability: video.generate
    route: wan/3@nq
    price: {low_usd: 0.05, high_usd: 0.2, unit: second, max_units: 30.5, by: resolution,
            tiers: {720p: {low_usd: 0.1, high_usd: 0.2}, 480p: {low_usd: 0.05, high_usd: 0.05}}}
    features: [b, a, a]
    max_input_pictures: 2
    concurrency: 1
    requests_per_minute: 150
    contract: {adapter: nq-video, adapter_behavior: 1}
  - capability: image.generate
    route: m@p
    price: {usd: 0.5}
  - capability: image.generate
    route: n@p
    price: {}
)"));
  ASSERT_TRUE(table) << table.error();
  ASSERT_EQ(table->size(), 3u);
  // The table keeps document order: video.generate comes first here, although image.generate would
  // sort before it.
  const Route& video = table->begin()->second;
  EXPECT_EQ(video.capability, "video.generate");
  // The slash is an ordinary part of the model name; only the @ separates wan/3 from nq.
  EXPECT_EQ(video.model, "wan/3");
  EXPECT_EQ(video.provider, "nq");
  EXPECT_EQ(video.price.low, Usd{50'000});
  EXPECT_EQ(video.price.high, Usd{200'000});
  EXPECT_EQ(video.price.unit, PriceUnit::Second);
  ASSERT_TRUE(video.price.max_units);
  // The limit is kept as an exact decimal, not a binary fraction: 30.5 becomes mantissa 305 with
  // scale 1.
  EXPECT_TRUE(video.price.max_units->mantissa == 305);
  EXPECT_EQ(video.price.max_units->scale, 1u);
  EXPECT_EQ(video.price.by, "resolution");
  ASSERT_EQ(video.price.tiers.size(), 2u);
  EXPECT_EQ(video.price.tiers.begin()->first, "720p");  // document order
  EXPECT_EQ(video.price.tiers.at("480p"), (PriceTier{Usd{50'000}, Usd{50'000}}));
  // The repeated a collapses in the set. The reader accepts the repeat, while the schema, tested
  // further down, refuses it.
  EXPECT_EQ(video.features, (std::set<std::string, std::less<>>{"a", "b"}));
  EXPECT_EQ(video.max_input_pictures, 2u);
  EXPECT_EQ(video.concurrency, 1u);
  EXPECT_EQ(video.requests_per_minute, 150u);
  EXPECT_EQ(compact_json(video.contract), R"({"adapter":"nq-video","adapter_behavior":1})");

  // find takes the capability and the whole model@provider text. A lone usd of 0.5 sets both ends
  // of the range to 500'000 micro-dollars.
  const Route* flat = table->find("image.generate", "m@p");
  ASSERT_TRUE(flat);
  EXPECT_EQ(flat->price.low, Usd{500'000});
  EXPECT_EQ(flat->price.high, Usd{500'000});
  EXPECT_FALSE(flat->price.max_units);
  EXPECT_TRUE(flat->features.empty());
  // A missing contract reads as an empty object, not as null, whereas a missing concurrency stays
  // an empty optional.
  EXPECT_EQ(compact_json(flat->contract), "{}");
  EXPECT_FALSE(flat->concurrency);
  // An empty price is valid: it costs 0 at both ends and is charged per call.
  const Route* free = table->find("image.generate", "n@p");
  ASSERT_TRUE(free);
  EXPECT_EQ(free->price.low, Usd{0});
  EXPECT_EQ(free->price.high, Usd{0});
  EXPECT_EQ(free->price.unit, PriceUnit::Call);
}

// The reader treats a missing routes member as no routes, but refuses one that is present and not
// a list. The schema is stricter and refuses a document without the member.
TEST(ReadRouteTable, NoRoutesMemberIsAnEmptyTable) {
  const auto table = read_route_table(yaml("zu: routes/v1"));
  ASSERT_TRUE(table);
  EXPECT_TRUE(table->empty());
}

// Calls value() without a check, so it is only for numbers that number_from_f64 accepts.
JsonValue number(double x) { return number_from_f64(x).value(); }

TEST(ReadSignedUsd, NegativeAmountsReadNegated) {
  EXPECT_EQ(read_signed_usd(number(-0.5), "p").value(), Usd{-500'000});
  EXPECT_EQ(read_signed_usd(JsonValue(-2), "p").value(), Usd{-2'000'000});
  EXPECT_EQ(read_signed_usd(number(0.25), "p").value(), Usd{250'000});
  EXPECT_EQ(read_signed_usd(number(-0.0000001), "p").error(), "p: 1e-7 has more than 6 decimal places");
  EXPECT_EQ(read_signed_usd(JsonValue(true), "p").error(), "p: True is not an amount of US dollars");
  // float_unchecked puts the infinity straight into the value, so that the reader itself has to
  // refuse it.
  EXPECT_EQ(read_signed_usd(JsonValue::float_unchecked(INFINITY), "p").error(), "p: inf is not a number ZU can hold");
  // 1e20 dollars would be 1e26 micro-dollars, far beyond the roughly 9.2e18 that a signed 64-bit
  // integer can hold.
  EXPECT_EQ(read_signed_usd(number(1e20), "p").error(), "p: 100000000000000000000 is too large an amount of US dollars");
}

// Swapped price ends and repeated routes are rules that compare values with each other. These
// documents pass the schema, and the reader then refuses them with class Routes. The label given
// by the caller, here builtin, comes before the path in the message.
TEST(RouteTableFromDocument, SchemaFirstThenReader) {
  struct Case {
    std::string_view yaml, message;
    ErrorClass error_class;
  };
  const Case cases[] = {
      // A reader refusal, after the schema passed, names the table.
      {"zu: routes/v1\nroutes: [{capability: c, route: m@p, price: {low_usd: 2, high_usd: 1}}]",
       "builtin: routes.0.price: a price is a non-negative range, low to high", ErrorClass::Routes},
      {"zu: routes/v1\nroutes: [{capability: c, route: m@p, price: {}}, {capability: c, route: m@p, price: {}}]",
       "builtin: routes.1: m@p is declared twice for c", ErrorClass::Routes},
  };
  for (const auto& c : cases) {
    const auto table = route_table_from_document(yaml(c.yaml), "builtin");
    ASSERT_FALSE(table) << c.yaml;
    EXPECT_EQ(table.error().message, c.message);
    EXPECT_EQ(table.error().error_class, c.error_class);
  }
  // The same call on a valid document, so that the refusals above cannot come from a function that
  // refuses everything.
  const auto ok = route_table_from_document(yaml("zu: routes/v1\nroutes: [{capability: c, route: m@p, price: {usd: 1}}]"), "x");
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->size(), 1u);
}

// Among the rules covered are the required zu and routes members, no unknown members, lower-case
// names, usd not combined with low_usd or high_usd, by and tiers given together, and no repeated
// or empty features.
TEST(RouteTableFromDocument, TheSchemaStatesTheFormat) {
  // Each document breaks one rule of the format that only the schema states.
  const std::string_view broken[] = {
      "routes: []",
      "zu: routes/v1",
      "zu: routes/v1\nroutes: []\nextra: 1",
      "zu: routes/v1\nroutes: [{capability: Image, route: m@p, price: {}}]",
      "zu: routes/v1\nroutes: [{capability: c, route: m@P, price: {}}]",
      "zu: routes/v1\nroutes: [{capability: c, route: m@p, price: {}, other: 1}]",
      "zu: routes/v1\nroutes: [{capability: c, route: m@p, price: {usd: 1, low_usd: 1}}]",
      "zu: routes/v1\nroutes: [{capability: c, route: m@p, price: {usd: 1, high_usd: 1}}]",
      "zu: routes/v1\nroutes: [{capability: c, route: m@p, price: {usd: -1}}]",
      "zu: routes/v1\nroutes: [{capability: c, route: m@p, price: {unit: second, usd: 1}}]",
      "zu: routes/v1\nroutes: [{capability: c, route: m@p, price: {unit: minute}}]",
      "zu: routes/v1\nroutes: [{capability: c, route: m@p, price: {by: size}}]",
      "zu: routes/v1\nroutes: [{capability: c, route: m@p, price: {tiers: {a: {low_usd: 0, high_usd: 0}}}}]",
      "zu: routes/v1\nroutes: [{capability: c, route: m@p, price: {by: size, tiers: {}}}]",
      "zu: routes/v1\nroutes: [{capability: c, route: m@p, price: {by: s, tiers: {a: {low_usd: 0}}}}]",
      "zu: routes/v1\nroutes: [{capability: c, route: m@p, price: {by: s, tiers: {a: {low_usd: 0, high_usd: 0, x: 1}}}}]",
      "zu: routes/v1\nroutes: [{capability: c, route: m@p, price: {unit: second, max_units: 0}}]",
      "zu: routes/v1\nroutes: [{capability: c, route: m@p, price: {}, features: [a, a]}]",
      "zu: routes/v1\nroutes: [{capability: c, route: m@p, price: {}, features: ['']}]",
      "zu: routes/v1\nroutes: [{capability: c, route: m@p, price: {}, concurrency: 0}]",
      "zu: routes/v1\nroutes: [{capability: c, route: m@p, price: {}, contract: 3}]",
  };
  // The reader would refuse some of these too, such as a concurrency of 0. Class Document shows
  // that the schema was asked first; swapping the two stages would turn those cases into class
  // Routes.
  for (std::string_view text : broken) {
    const auto table = route_table_from_document(yaml(text), "t.yaml");
    ASSERT_FALSE(table) << text;
    // The schema's own wording is not pinned. It is printed on failure, and only the class and the
    // label in front are checked.
    EXPECT_EQ(table.error().error_class, ErrorClass::Document) << text << "\n" << table.error().message;
    EXPECT_TRUE(table.error().message.starts_with("t.yaml: ")) << table.error().message;
  }
  // A document with every optional entry member set must pass, which guards against a schema that
  // is too strict. When a member is added to the format, it belongs here as well as in the
  // reader's own test.
  const auto full = route_table_from_document(yaml(R"(
zu: routes/v1
routes:
  - capability: speech.generate
    route: eleven_v3@elevenlabs
    price: {low_usd: 0.001, high_usd: 0.05, unit: 1k_chars, max_units: 5}
    features: [audio_tags]
    max_input_pictures: 1
    concurrency: 2
    requests_per_minute: 60
    contract: {adapter: x}
)"), "t.yaml");
  EXPECT_TRUE(full) << full.error().message;
}

// Gives each test its own folder on disk, with a tables folder inside, and removes it afterwards.
class RouteFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep tests apart when several run at once, whether
    // in one process or in many.
    dir_ = std::filesystem::temp_directory_path() /
           ("zu-route-file-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted run with the same process id may have left. The tables folder is
    // made here because opening an ofstream does not create missing folders.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "tables");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // name is relative to dir_, and any folder in it must already exist. The full path is returned
  // for the reader to open.
  std::filesystem::path write(std::string_view name, std::string_view text) {
    const auto path = dir_ / name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a test reads the file back.
    std::ofstream(path) << text;
    return path;
  }
  std::filesystem::path dir_;
};

// The path is used to open the file and the second argument to name it in messages, so the
// temporary folder does not appear in any expected text.
TEST_F(RouteFileTest, LabelsEveryRefusal) {
  const auto good = write("tables/a.yaml", "zu: routes/v1\nroutes: [{capability: c, route: m@p, price: {usd: 1}}]\n");
  const auto table = read_route_table_file(good, "tables/a.yaml");
  ASSERT_TRUE(table) << table.error().message;
  EXPECT_EQ(table->size(), 1u);

  // This file passes the schema and fails in the reader, so the label stands before the same
  // message that the reader gives on its own, and the class is Routes.
  const auto reader = write("tables/video.yaml",
                            "zu: routes/v1\nroutes: [{capability: c, route: m@p, price: {low_usd: 2, high_usd: 1}}]\n");
  const auto refused = read_route_table_file(reader, "tables/video.yaml");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "tables/video.yaml: routes.0.price: a price is a non-negative range, low to high");
  EXPECT_EQ(refused.error().error_class, ErrorClass::Routes);

  // A file of another kind gets a message about its first line instead of a list of schema errors.
  const auto header = write("tables/h.yaml", "zu: workflow/v1\nroutes: []\n");
  EXPECT_EQ(read_route_table_file(header, "tables/h.yaml").error().message,
            "tables/h.yaml: a routes file starts with zu: routes/v1");
  // Nothing was written under this name. The missing file comes back as an ordinary error of class
  // Io, and the message again uses the label.
  const auto missing = read_route_table_file(dir_ / "tables/none.yaml", "tables/none.yaml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "tables/none.yaml: no such file");
  EXPECT_EQ(missing.error().error_class, ErrorClass::Io);
}

}  // namespace
}  // namespace zu::core
