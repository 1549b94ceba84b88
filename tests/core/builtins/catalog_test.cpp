/*
 * Compares the built-in catalog with the file it is read from, then tries catalog_from_text on
 * small made-up catalogs. For the first part, row() renders a loaded type and file_rows() renders
 * the raw JSON of the file in the same words, so the two lists must match line by line. For the
 * second, catalog() lays patches over a valid entry, so that a case shows just what it changes.
 * Between them, the table of engine bodies is held against the catalog's engine types.
 */
#include "core/builtins/catalog.hpp"
#include "core/builtins/engine_bodies.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace zu::core {
namespace {

// Values as the catalog's table writes them: texts in double quotes, lists with ", ".
std::string cell_value(const JsonValue& v) {
  if (v.is_text()) return "\"" + v.as_text() + "\"";
  if (v.is_list()) {
    std::vector<std::string> items;
    for (const auto& item : v.as_list()) items.push_back(cell_value(item));
    return fmt::format("[{}]", fmt::join(items, ", "));
  }
  if (v.is_object() && v.as_object().empty()) return "{}";
  return compact_json(v);
}

// Ports keep the order of the map, and a type without any shows a dash, as in the file's rows.
std::string ports_cell(const PortMap& ports) {
  if (ports.empty()) return "-";
  std::vector<std::string> parts;
  for (const auto& [name, type] : ports) parts.push_back(name + " " + format_port_type(type));
  return fmt::format("{}", fmt::join(parts, "; "));
}

// A param schema in the table's words, member by member in their order.
std::string params_cell(const JsonObject& params) {
  // Used for both sides of the comparison, on the loaded spec and on the raw JSON, so a difference
  // in a row comes from the data and not from the wording.
  if (params.empty()) return "-";
  std::vector<std::string> parts;
  for (const auto& [name, schema] : params) {
    std::vector<std::string> words;
    for (const auto& [keyword, value] : schema.as_object()) {
      if (keyword == "type") {
        words.push_back(value.as_text());
      } else if (keyword == "enum") {
        std::vector<std::string> items;
        for (const auto& item : value.as_list()) items.push_back(item.as_text());
        words.push_back(fmt::format("one of {}", fmt::join(items, ", ")));
      } else if (keyword == "default") {
        words.push_back("default " + cell_value(value));
      } else if (keyword == "x-zu-template" && value == JsonValue(true)) {
        // Asks for the value true, so a flag written as false ends in the last branch and shows up
        // as unexpected.
        words.push_back("template");
      } else if (keyword == "x-zu-optional" && value == JsonValue(true)) {
        words.push_back("optional");
      } else {
        // Writes the keyword without its value.
        words.push_back("unexpected " + keyword);
      }
    }
    parts.push_back(fmt::format("{} {}", name, fmt::join(words, ", ")));
  }
  return fmt::format("{}", fmt::join(parts, "; "));
}

// The words must be those of the file's body member, because file_rows copies that member
// unchanged.
std::string_view body_text(BodyKind body) {
  switch (body) {
    case BodyKind::Capability: return "capability";
    case BodyKind::Python: return "python";
    case BodyKind::Engine: return "engine";
    case BodyKind::None: return "none";
    case BodyKind::Project: return "project";
  }
  return "?";
}

// The columns must stay in the same order as in file_rows, since the two texts are compared whole.
std::string row(const BuiltinType& t) {
  return fmt::format("{} | {} | {} | {} | {} | {} | {}", t.uses, t.spec.capability.value_or("-"), body_text(t.body),
                     t.spec.judge ? "yes" : "no", ports_cell(t.spec.inputs), params_cell(t.spec.params),
                     ports_cell(t.spec.outputs));
}

// The catalog file's rows in the same words, read with nothing but the JSON reader, so the catalog
// reader is checked against the file it reads rather than against a copy of its rows.
JsonValue catalog_file() {
  // The path is joined by the compiler from two adjacent literals, so ZU_SOURCE_DIR has to be
  // defined as a string literal.
  std::ifstream in(ZU_SOURCE_DIR "/src/core/builtins/catalog.json", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto doc = parse_json(text);
  EXPECT_TRUE(doc) << "the catalog file does not read";
  // After a failed read the callers still get an object with a list of types, so they run to the
  // end and the mismatch in size is reported.
  return doc ? *std::move(doc) : parse_json(R"({"types": []})").value();
}

std::vector<std::string> file_rows() {
  // Kept in a local because the loop walks a list inside it; before C++23, a temporary in the
  // loop's own line would be destroyed before the first step.
  const JsonValue doc = catalog_file();
  std::vector<std::string> rows;
  // The file gives port types as plain texts, so they are copied as they are. The comparison thus
  // also requires format_port_type to give back the file's own spelling.
  const auto ports = [](const JsonValue& v) {
    std::vector<std::string> parts;
    for (const auto& [name, type] : v.as_object()) parts.push_back(name + " " + type.as_text());
    return parts.empty() ? std::string("-") : fmt::format("{}", fmt::join(parts, "; "));
  };
  for (const auto& t : doc.as_object().at("types").as_list()) {
    const JsonObject& row = t.as_object();
    // Null in the file becomes a dash, the same mark that row() gives a spec without a capability.
    const JsonValue& capability = row.at("capability");
    rows.push_back(fmt::format("{} | {} | {} | {} | {} | {} | {}", row.at("uses").as_text(),
                               capability.is_null() ? "-" : capability.as_text(), row.at("body").as_text(),
                               row.at("judge").as_bool() ? "yes" : "no", ports(row.at("inputs")),
                               params_cell(row.at("params").as_object()), ports(row.at("outputs"))));
  }
  return rows;
}

// The descriptions the catalog file gives, by uses text, in its order.
std::vector<std::pair<std::string, std::string>> file_descriptions() {
  const JsonValue doc = catalog_file();
  std::vector<std::pair<std::string, std::string>> described;
  for (const auto& t : doc.as_object().at("types").as_list()) {
    // A member that is missing and one that is null both count as no description.
    const JsonValue* description = t.find("description");
    if (description && !description->is_null())
      described.emplace_back(t.as_object().at("uses").as_text(), description->as_text());
  }
  return described;
}

TEST(BuiltinCatalog, ListsExactlyTheCatalogTypes) {
  const std::vector<std::string> expected = file_rows();
  const auto& catalog = builtin_catalog();
  // Stops the test on a mismatch, because the loop indexes both lists by the same position.
  ASSERT_EQ(catalog.size(), expected.size());
  for (std::size_t i = 0; i < catalog.size(); ++i) {
    const BuiltinType& t = catalog[i];
    EXPECT_EQ(row(t), expected[i]);
    EXPECT_EQ(t.spec.name, t.name);
    // The rows do not show the members checked from here on, so they are held to one fixed value
    // for the whole catalog.
    EXPECT_EQ(t.major, 1u) << t.uses;
    EXPECT_EQ(t.spec.version, 1u) << t.uses;
    EXPECT_TRUE(t.spec.calls.empty() && t.spec.resources.empty() && t.spec.tools.empty()) << t.uses;
    EXPECT_EQ(t.spec.retry, RetryMode::Service) << t.uses;
    EXPECT_FALSE(t.spec.view) << t.uses;
  }
  // Counts by the enum's own numbers, so the order of its values matters here. The four counts,
  // 13, 9, 1 and 14, make 37 types.
  std::size_t by_body[4] = {};
  for (const auto& t : catalog) ++by_body[static_cast<int>(t.body)];
  EXPECT_EQ(by_body[0], 13u);
  EXPECT_EQ(by_body[1], 9u);
  EXPECT_EQ(by_body[2], 1u);
  EXPECT_EQ(by_body[3], 14u);
  // The numeric defaults are integers, not fractions.
  EXPECT_TRUE(find_builtin_type("audio.normalize", 1)->spec.params.at("loudness_lufs").find("default")->is_i64());
  EXPECT_TRUE(find_builtin_type("image.contact_sheet", 1)->spec.params.at("columns").find("default")->is_u64());
}

TEST(BuiltinCatalog, TenTypesCarryADescription) {
  const auto expected = file_descriptions();
  // Fixes the number itself, since comparing with the file alone would accept a description lost
  // from both.
  ASSERT_EQ(expected.size(), 10u);
  std::size_t described = 0;
  for (const auto& t : builtin_catalog()) {
    if (!t.spec.description) continue;
    // Guards the index when the catalog describes more types than the file.
    ASSERT_LT(described, std::size(expected)) << t.uses;
    EXPECT_EQ(t.uses, expected[described].first);
    EXPECT_EQ(*t.spec.description, expected[described].second);
    ++described;
  }
  // The loop cannot notice a catalog that describes fewer types than the file, so the total is
  // checked at the end.
  EXPECT_EQ(described, std::size(expected));
}

TEST(BuiltinCatalog, BuiltOnceAndFoundByNameAndMajor) {
  // Equal addresses show that both calls return one object, so pointers into the catalog stay good
  // between calls.
  EXPECT_EQ(&builtin_catalog(), &builtin_catalog());
  const BuiltinType* select = find_builtin_type("select", 1);
  ASSERT_TRUE(select);
  EXPECT_EQ(select->uses, "zu/select@1");
  EXPECT_EQ(select->body, BodyKind::Engine);
  // Name and major must both match in full: another major finds nothing, and neither does image,
  // which is just the start of longer names.
  EXPECT_EQ(find_builtin_type("select", 2), nullptr);
  EXPECT_EQ(find_builtin_type("image", 1), nullptr);
  EXPECT_EQ(find_builtin_type("image.generate", 1)->spec.capability, "image.generate");
}

TEST(EngineBodies, EveryEngineTypeOfTheCatalogHasARowAndEveryRowIsOne) {
  std::size_t engine_types = 0;
  for (const auto& t : builtin_catalog()) {
    // Compares two truths, so it fails for an engine type without a row as well as for a row that
    // names a type of another body.
    EXPECT_EQ(engine_body_named(t.name).has_value(), t.body == BodyKind::Engine) << t.uses;
    if (t.body == BodyKind::Engine) ++engine_types;
  }
  // Each engine type was found to have a row, so equal counts leave none over for a name outside
  // the catalog.
  EXPECT_EQ(engine_types, std::size(kEngineBodies));
  EXPECT_EQ(engine_body_named("select"), EngineBody::Select);
  // A longer name that begins with a known one must not match.
  EXPECT_EQ(engine_body_named("select.first"), std::nullopt);
}

// A catalog text of the given entries, each a small JSON object laid over a valid entry; a member
// whose value is the text "<absent>" is left out.
std::string catalog(std::initializer_list<std::string_view> patches, std::string_view kind = "zu-std-catalog-v1") {
  JsonList types;
  for (std::string_view patch : patches) {
    // Valid as it stands, so the patch {} gives an entry that is accepted, and two of them give a
    // duplicate.
    JsonObject entry = parse_json(R"({"uses": "zu/a.b@1", "name": "a.b", "major": 1, "version": 1,
        "inputs": {}, "params": {}, "outputs": {}, "judge": false, "capability": null, "calls": {},
        "resources": [], "tools": [], "view": null, "retry": "service", "body": "none"})")->as_object();
    const JsonValue overlay = parse_json(patch).value();
    // A patch replaces a member whole and does not merge into it: a patch for inputs sets all the
    // inputs of the entry.
    for (const auto& [k, v] : overlay.as_object()) {
      if (v == JsonValue("<absent>"))
        entry.erase(k);
      else
        entry.insert_or_assign(k, v);
    }
    types.push_back(JsonValue(std::move(entry)));
  }
  JsonObject doc;
  // The kind is set from the argument as given, so an empty one yields a document whose kind is an
  // empty text.
  doc.insert_or_assign("kind", kind);
  doc.insert_or_assign("types", JsonValue(std::move(types)));
  return compact_json(JsonValue(std::move(doc)));
}

TEST(CatalogFromText, Refusals) {
  struct Case {
    std::string text;
    std::string_view message;
  };
  // The uses text has to be zu/, the name, @ and the major: with the name a.b and major 1,
  // zu/a.b@2 is told to be zu/a.b@1. A capability body without a capability and a capability under
  // another body get the same message, whether the member is null or left out. Duplicates are
  // found even when another entry stands between them.
  const Case cases[] = {
      {catalog({R"({"uses": "zu/image.gen@1", "name": "image.generate"})"}),
       "zu/image.gen@1 should be zu/image.generate@1"},
      {catalog({R"({"uses": "zu/a.b@2"})"}), "zu/a.b@2 should be zu/a.b@1"},
      {catalog({"{}", R"({"uses": "zu/c@1", "name": "c"})", "{}"}), "zu/a.b@1 is declared twice"},
      {catalog({R"({"body": "capability"})"}), "zu/a.b@1: a capability body and a capability come together"},
      {catalog({R"({"body": "capability", "capability": "<absent>"})"}),
       "zu/a.b@1: a capability body and a capability come together"},
      {catalog({R"({"body": "python", "capability": "image.generate"})"}),
       "zu/a.b@1: a capability body and a capability come together"},
      {catalog({R"({"body": "script"})"}), "zu/a.b@1: script is not a body kind"},
      {catalog({R"({"inputs": {"image": "img"}})"}),
       "zu/a.b@1: port kind 'img' is not one of [annotations, audio, file, image, json, model, text, video]"},
      {catalog({R"({"body": "capability", "capability": "x", "calls": {"x": 1}})"}),
       "zu/a.b@1: a.b: a capability type is its own one call"},
      {catalog({"{}"}, "zu-std-catalog-v2"), "its kind is zu-std-catalog-v2, not zu-std-catalog-v1"},
      {catalog({"{}"}, ""), "its kind is , not zu-std-catalog-v1"},
      // Checks run reference, duplicate, body, spec: the first one failed is reported.
      {catalog({"{}", R"({"body": "script", "inputs": {"Bad": "image"}})"}), "zu/a.b@1 is declared twice"},
      {catalog({R"({"body": "script", "inputs": {"Bad": "image"}})"}), "zu/a.b@1: script is not a body kind"},
      {"{\"kind\": \"zu-std-catalog-v1\", \"types\": [}", "line 1: not a JSON value"},
  };
  for (const auto& c : cases) {
    const auto read = catalog_from_text(c.text);
    ASSERT_FALSE(read) << c.text;
    // Compares the whole message, so the entry's name in front of it is checked as well.
    EXPECT_EQ(read.error(), c.message) << c.text;
  }
}

TEST(CatalogFromText, TheRecordsAreStrict) {
  // Every refusal of the record reader names the member at fault; the wording beyond that is ours.
  struct Case {
    std::string text;
    std::string_view starts;
  };
  // The path in a message counts entries from 0 and goes down to the member at fault, as in
  // types.0.inputs.image. The major 4294967296 is one more than 32 unsigned bits hold, so it is
  // refused and not wrapped round to 0.
  const Case cases[] = {
      {catalog({R"({"calls": "<absent>"})"}), "types.0: missing member calls"},
      {catalog({R"({"extra": 1})"}), "types.0: unknown member 'extra'"},
      {catalog({R"({"judge": "no"})"}), "types.0.judge: expected true or false"},
      {catalog({R"({"major": 4294967296})"}), "types.0.major: expected a whole number"},
      {catalog({R"({"major": -1})"}), "types.0.major: expected a whole number"},
      {catalog({R"({"retry": "later"})"}), "types.0.retry: 'later' is not one of service, engine"},
      {catalog({R"({"inputs": {"image": 1}})"}), "types.0.inputs.image: expected a text"},
      {catalog({R"({"tools": [1]})"}), "types.0.tools.0: expected a text"},
      {catalog({R"({"description": 3})"}), "types.0.description: expected a text or null"},
      {R"({"kind": "zu-std-catalog-v1"})", "the document: missing member types"},
      {R"({"kind": "zu-std-catalog-v1", "types": [], "more": 1})", "the document: unknown member 'more'"},
      // A malformed entry is reported before a wrong kind.
      {catalog({R"({"judge": 1})"}, "other"), "types.0.judge: expected true or false"},
  };
  for (const auto& c : cases) {
    const auto read = catalog_from_text(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_TRUE(read.error().starts_with(c.starts)) << read.error();
  }
}

TEST(CatalogFromText, OptionalMembersReadAsNone) {
  // The first entry leaves out three members that may be missing, unlike calls, whose absence is
  // refused above. The second sets the view and the capability and asks for the other retry mode,
  // which shows that given values are kept.
  const auto read = catalog_from_text(catalog({R"({"description": "<absent>", "capability": "<absent>", "view": "<absent>"})",
                                               R"({"uses": "zu/c@1", "name": "c", "view": "card", "retry": "engine",
                                                  "body": "capability", "capability": "image.edit"})"}));
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->size(), 2u);
  EXPECT_FALSE((*read)[0].spec.description);
  EXPECT_FALSE((*read)[0].spec.capability);
  EXPECT_FALSE((*read)[0].spec.view);
  EXPECT_EQ((*read)[1].spec.view, "card");
  EXPECT_EQ((*read)[1].spec.retry, RetryMode::Engine);
  EXPECT_EQ((*read)[1].body, BodyKind::Capability);
  EXPECT_EQ((*read)[1].spec.capability, "image.edit");
}

}  // namespace
}  // namespace zu::core
