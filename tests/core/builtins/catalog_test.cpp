#include "core/builtins/catalog.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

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

std::string ports_cell(const PortMap& ports) {
  if (ports.empty()) return "-";
  std::vector<std::string> parts;
  for (const auto& [name, type] : ports) parts.push_back(name + " " + format_port_type(type));
  return fmt::format("{}", fmt::join(parts, "; "));
}

// A param schema in the table's words, member by member in their order.
std::string params_cell(const JsonObject& params) {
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
        words.push_back("template");
      } else if (keyword == "x-zu-optional" && value == JsonValue(true)) {
        words.push_back("optional");
      } else {
        words.push_back("unexpected " + keyword);
      }
    }
    parts.push_back(fmt::format("{} {}", name, fmt::join(words, ", ")));
  }
  return fmt::format("{}", fmt::join(parts, "; "));
}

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

std::string row(const BuiltinType& t) {
  return fmt::format("{} | {} | {} | {} | {} | {} | {}", t.uses, t.spec.capability.value_or("-"), body_text(t.body),
                     t.spec.judge ? "yes" : "no", ports_cell(t.spec.inputs), params_cell(t.spec.params),
                     ports_cell(t.spec.outputs));
}

TEST(BuiltinCatalog, ListsExactlyTheCatalogTypes) {
  const std::vector<std::string_view> expected = {
      R"(zu/image.generate@1 | image.generate | capability | no | references image[]? | prompt string, template; size string, optional; background one of opaque, transparent, auto, default "auto"; vars object, default {} | image image/png)",
      R"(zu/image.edit@1 | image.edit | capability | no | image image; mask image?; references image[]? | prompt string, template; size string, optional; background one of opaque, transparent, auto, default "auto"; vars object, default {} | image image/png)",
      R"(zu/structured.generate@1 | structured.generate | capability | no | schema json; context file[]? | prompt string, template; system string, template, optional; vars object, default {}; matte string, default "#ffffff"; max_tokens integer, optional | json json)",
      R"(zu/video.generate@1 | video.generate | capability | no | first_frame image?; last_frame image? | prompt string, template; duration number, optional; resolution string, optional; aspect_ratio string, optional | video video/mp4)",
      R"(zu/speech.generate@1 | speech.generate | capability | no | - | text string; voice string; stability number, optional; language_code string, optional; max_chars integer, optional | audio audio)",
      R"(zu/sound.generate@1 | sound.generate | capability | no | - | prompt string, template; duration number, optional; prompt_influence number, optional; loop boolean, default false | audio audio)",
      R"(zu/music.generate@1 | music.generate | capability | no | - | prompt string, template; duration number, optional | audio audio)",
      R"(zu/mesh.generate@1 | mesh.generate | capability | no | views image{} | face_limit integer, optional; quad boolean, default false; texture boolean, default true; pbr boolean, default false | model model)",
      R"(zu/mesh.rig@1 | mesh.rig | capability | no | model model | rig_type string, default "biped"; skeleton string, default "mixamo"; allow_negative_check boolean, default false | model model/gltf-binary)",
      R"(zu/background.remove@1 | background.remove | capability | no | image image | - | image image/png)",
      R"(zu/vision.annotate@1 | vision.annotate | capability | no | image image?; images image[]? | prompt string, template; shapes array, default ["point", "points", "box"]; fields object, default {}; grounding one of grid, native, default "grid"; vars object, default {} | annotations annotations)",
      R"(zu/vision.review@1 | vision.review | capability | yes | image image?; images image[]?; feedback annotations? | question string, optional, template; criteria array, optional; report one of annotations, verdict, default "annotations"; review_size integer, optional; vars object, default {} | annotations annotations?; mask image/png?)",
      R"(zu/structured.review@1 | structured.review | capability | yes | subject json; rubric text?; context file[]? | question string, optional; criteria array, optional | -)",
      R"(zu/image.check_alpha@1 | - | python | yes | image image | expect one of transparent, opaque, default "transparent" | -)",
      R"(zu/image.check_size@1 | - | python | yes | image image | width integer, optional; height integer, optional | -)",
      R"(zu/audio.check_duration@1 | - | none | yes | audio audio | min_s number, optional; max_s number, optional | -)",
      R"(zu/image.resize@1 | - | python | no | image image | longest_side integer, optional; width integer, optional; height integer, optional | image image/png)",
      R"(zu/image.crop@1 | - | python | no | image image; region annotations? | box array, optional; padding number, default 0 | image image/png)",
      R"(zu/image.pad@1 | - | python | no | image image | width integer; height integer | image image/png)",
      R"(zu/image.compose@1 | - | none | no | layers image[] | width integer; height integer | image image/png)",
      R"(zu/image.key@1 | - | none | no | image image | color string, default "#00ff00" | image image/png)",
      R"(zu/image.mirror_repeat@1 | - | python | no | image image | axis one of x, y, xy, default "x" | image image/png)",
      R"(zu/image.sheet@1 | - | none | no | image image?; images image{}? | columns integer; rows integer, optional | image image/png?; cells image{}?)",
      R"(zu/image.contact_sheet@1 | - | none | no | images image[] | columns integer, default 4 | image image/png)",
      R"(zu/video.probe@1 | - | none | no | video video | - | report json)",
      R"(zu/video.frames@1 | - | none | no | video video | count integer, default 8 | frames image[])",
      R"(zu/video.encode@1 | - | none | no | frames image[] | fps number, default 12 | video video/mp4)",
      R"(zu/audio.normalize@1 | - | none | no | audio audio | loudness_lufs number, default -16 | audio audio)",
      R"(zu/audio.trim@1 | - | none | no | audio audio | start_s number, default 0; end_s number, optional | audio audio)",
      R"(zu/audio.concat@1 | - | none | no | clips audio[] | gap_s number, default 0 | audio audio)",
      R"(zu/audio.mix@1 | - | none | no | clips audio{} | timeline array | audio audio)",
      R"(zu/annotations.mask@1 | - | none | no | annotations annotations; image image | tags array, optional | mask image/png)",
      R"(zu/annotations.filter@1 | - | none | no | annotations annotations | tags array | annotations annotations)",
      R"(zu/select@1 | - | engine | no | - | first_of array | value file?)",
      R"(zu/json.merge@1 | - | python | no | documents json[] | - | json json)",
      R"(zu/package@1 | - | python | no | - | files object; manifest object, default {} | files file{}; manifest json)",
      R"(zu/files.copy@1 | - | python | no | file file | - | file file)",
  };
  const auto& catalog = builtin_catalog();
  ASSERT_EQ(catalog.size(), expected.size());
  for (std::size_t i = 0; i < catalog.size(); ++i) {
    const BuiltinType& t = catalog[i];
    EXPECT_EQ(row(t), expected[i]);
    EXPECT_EQ(t.spec.name, t.name);
    EXPECT_EQ(t.major, 1u) << t.uses;
    EXPECT_EQ(t.spec.version, 1u) << t.uses;
    EXPECT_TRUE(t.spec.calls.empty() && t.spec.resources.empty() && t.spec.tools.empty()) << t.uses;
    EXPECT_EQ(t.spec.retry, RetryMode::Service) << t.uses;
    EXPECT_FALSE(t.spec.view) << t.uses;
  }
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
  const std::pair<std::string_view, std::string_view> expected[] = {
      {"zu/image.check_alpha@1", "Judge whether a picture is transparent where it should be, or fully opaque."},
      {"zu/image.check_size@1", "Judge a picture's size against the width and height asked for."},
      {"zu/image.resize@1", "Scale a picture to fit: by its longest side, or to a width and height."},
      {"zu/image.crop@1", "Cut a box out of a picture: ``box`` as [x0, y0, x1, y1] from 0 to 1, padded."},
      {"zu/image.pad@1", "Centre a picture on a transparent canvas of the asked size."},
      {"zu/image.mirror_repeat@1", "Reflect a picture onto itself along x, y or both, so its edges repeat exactly."},
      {"zu/select@1", "zu/select: the first candidate that exists and was not rejected."},
      {"zu/json.merge@1", "Merge JSON objects in order; a later key wins."},
      {"zu/package@1",
       "Lay results out as a folder by destination path, beside a manifest written in YAML.\n"
       "\n"
       "A destination with ``{key}`` takes a keyed collection, one file per key; any other takes\n"
       "one value. A missing value (a step that did not run) leaves its file out."},
      {"zu/files.copy@1", "Pass one file through unchanged: a stable name for something other steps made."},
  };
  std::size_t described = 0;
  for (const auto& t : builtin_catalog()) {
    if (!t.spec.description) continue;
    ASSERT_LT(described, std::size(expected)) << t.uses;
    EXPECT_EQ(t.uses, expected[described].first);
    EXPECT_EQ(*t.spec.description, expected[described].second);
    ++described;
  }
  EXPECT_EQ(described, std::size(expected));
}

TEST(BuiltinCatalog, BuiltOnceAndFoundByNameAndMajor) {
  EXPECT_EQ(&builtin_catalog(), &builtin_catalog());
  const BuiltinType* select = find_builtin_type("select", 1);
  ASSERT_TRUE(select);
  EXPECT_EQ(select->uses, "zu/select@1");
  EXPECT_EQ(select->body, BodyKind::Engine);
  EXPECT_EQ(find_builtin_type("select", 2), nullptr);
  EXPECT_EQ(find_builtin_type("image", 1), nullptr);
  EXPECT_EQ(find_builtin_type("image.generate", 1)->spec.capability, "image.generate");
}

// A catalog text of the given entries, each a small JSON object laid over a valid entry; a member
// whose value is the text "<absent>" is left out.
std::string catalog(std::initializer_list<std::string_view> patches, std::string_view kind = "zu-std-catalog-v1") {
  JsonList types;
  for (std::string_view patch : patches) {
    JsonObject entry = parse_json(R"({"uses": "zu/a.b@1", "name": "a.b", "major": 1, "version": 1,
        "inputs": {}, "params": {}, "outputs": {}, "judge": false, "capability": null, "calls": {},
        "resources": [], "tools": [], "view": null, "retry": "service", "body": "none"})")->as_object();
    const JsonValue overlay = parse_json(patch).value();
    for (const auto& [k, v] : overlay.as_object()) {
      if (v == JsonValue("<absent>"))
        entry.erase(k);
      else
        entry.insert_or_assign(k, v);
    }
    types.push_back(JsonValue(std::move(entry)));
  }
  JsonObject doc;
  doc.insert_or_assign("kind", kind);
  doc.insert_or_assign("types", JsonValue(std::move(types)));
  return compact_json(JsonValue(std::move(doc)));
}

TEST(CatalogFromText, Refusals) {
  struct Case {
    std::string text;
    std::string_view message;
  };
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
    EXPECT_EQ(read.error(), c.message) << c.text;
  }
}

TEST(CatalogFromText, TheRecordsAreStrict) {
  // Every refusal of the record reader names the member at fault; the wording beyond that is ours.
  struct Case {
    std::string text;
    std::string_view starts;
  };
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
