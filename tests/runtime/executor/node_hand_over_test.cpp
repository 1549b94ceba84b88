// The run params of a node: inputs staged by port shape, params lowered with their files listed by
// pointer, the work folder, resources and tools, and the refusals before anything is sent.

#include <gtest/gtest.h>

#include "runtime/executor/node_hand_over.hpp"
#include "step_rig.hpp"

namespace zu::testing {
namespace {

using core::JsonValue;

// Discards its lines, for tests that check what is handed over and not what is logged.
class QuietLines final : public rt::LineSink {
 public:
  void write_line(std::string_view) override {}
};

// One project node with a single-file port, an optional list port and an optional keyed port, plus
// four declared params. Tests change the context where they need to and call hand() to see the
// resulting run params.
class HandOver : public ::testing::Test {
 protected:
  HandOver() {
    auto spec = std::make_shared<core::NodeSpec>();
    spec->name = "n";
    spec->inputs.insert({"image", *core::parse_port_type("image")});
    spec->inputs.insert({"frames", *core::parse_port_type("image[]?")});
    spec->inputs.insert({"images", *core::parse_port_type("image{}?")});
    for (const char* p : {"style", "prompt", "schema", "n"}) spec->params.insert({p, JsonValue(core::JsonObject{})});
    context_.id = "s#1";
    context_.path = "s";
    context_.step = "s";
    context_.take = {1};
    context_.uses = "nodes/n.py#n";
    context_.type_identity = "nodes/n.py#n@1";
    context_.node_type = spec;
    context_.body = rt::StepBody{rt::StepBody::Project{"nodes/n.py", "n"}};
    a_ = rig_.stored_file("aaa", "a.png");
    // Named a.jpg on purpose beside a.png: both have the stem "a", which the keyed-port case
    // relies on.
    b_ = rig_.stored_file("bbb", "a.jpg", "image/jpeg");
  }
  // Replaces the inputs and leaves the rest of the context as it is, so tools, resources or a body
  // set earlier in a test still apply. The file table is shared as well and gathers the files of
  // successive calls.
  std::expected<JsonValue, std::string> hand(core::ValueObject with) {
    context_.with = std::move(with);
    auto params = rt::hand_values_to_node(context_, "run-1", rig_.root() / "work", rig_.store(), table_, lines_);
    if (!params) return std::unexpected(params.error());
    auto value = rt::run_params_to_value(*params);
    return *value;
  }
  static core::Value file(const core::FileRef& f) { return core::Value(f); }
  // Turns a staged port into short text, using the first three characters of each digest: one file
  // gives "abc", a list "abc,def", a collection "x=abc,y=def". A collection is staged as a list of
  // key and file pairs, which keeps its order and allows a key to occur twice.
  std::string digests(const JsonValue& staged) {
    std::string out;
    auto one = [&](const JsonValue& ref) { out += (out.empty() ? "" : ",") + ref.as_object().at("digest").as_text().substr(0, 3); };
    if (staged.as_object().count("list")) {
      for (const auto& r : staged.as_object().at("list").as_list()) one(r);
    } else if (staged.as_object().count("collection")) {
      for (const auto& pair : staged.as_object().at("collection").as_list()) {
        out += (out.empty() ? "" : ",") + pair.as_list()[0].as_text() + "=";
        out += pair.as_list()[1].as_object().at("digest").as_text().substr(0, 3);
      }
    } else {
      one(staged);
    }
    return out;
  }

  StepRig rig_;
  rt::InstanceContext context_;
  rt::RunFileTable table_;
  QuietLines lines_;
  core::FileRef a_, b_;
};

// Each case holds either the staged ports or the exact refusal. Several leave out `image`, which
// is not optional, and still succeed, so an absent input is not refused at this step.
TEST_F(HandOver, InputsByPortShape) {
  core::Collection keyed;
  keyed.entries.push_back({"x", file(a_)});
  keyed.entries.push_back({"y", file(b_)});
  std::string da = a_.digest.substr(0, 3), db = b_.digest.substr(0, 3);
  struct Case {
    const char* what;
    core::ValueObject with;
    std::string expected;  // port: staged digests, or the refusal
  };
  // Two cases need care. In the list with a skipped item, the missing value at index 0 is left out
  // but still counted, so the number 3 is reported as frames[2]. In the list given to a keyed
  // port, a.png and a.jpg both get the key "a", and both entries are kept.
  std::vector<Case> cases = {
      {"one file", {{"image", file(a_)}}, "image:" + da},
      {"absent values are not handed", {{"image", core::Value::failed("x")}, {"frames", core::Value(nullptr)}}, ""},
      {"a list port given one file", {{"frames", file(a_)}}, "frames:" + da},
      {"a list port given a collection drops the keys", {{"frames", core::Value(keyed)}}, "frames:" + da + "," + db},
      {"list items skipped but counted",
       {{"frames", core::Value(core::ValueList{core::Value::missing(), file(a_), core::Value(3)})}},
       "input frames[2] is a number, not a file"},
      {"a keyed port keys a list by stem", {{"images", core::Value(core::ValueList{file(a_), file(b_)})}},
       "images:a=" + da + ",a=" + db},
      {"a keyed port given one file", {{"images", file(a_)}}, "input images takes a keyed collection of files, not a file"},
      {"one file port given a list", {{"image", core::Value(core::ValueList{})}}, "input image takes one file, not a list"},
      {"a list port given text", {{"frames", core::Value("t")}}, "input frames takes a list of files, not text"},
  };
  for (const auto& c : cases) {
    auto params = hand(c.with);
    std::string got;
    // Ports are joined with ';', so a call that hands over nothing leaves an empty string, as the
    // absent-values case expects.
    if (params) {
      for (const auto& [port, staged] : params->as_object().at("inputs").as_object())
        got += (got.empty() ? "" : ";") + port + ":" + digests(staged);
    } else {
      got = params.error();
    }
    EXPECT_EQ(got, c.expected) << c.what;
  }
  // Every file handed over is in the table, by digest.
  EXPECT_TRUE(table_.lookup_run_file(a_.digest));
  EXPECT_TRUE(table_.lookup_run_file(b_.digest));
}

TEST_F(HandOver, ParamsLoweredWithTheirFilesByPointer) {
  // For a project node, a text file is replaced by its content and a JSON file by its parsed
  // value, while the image below stays a file.
  core::FileRef text = rig_.stored_file("a prompt", "p.txt", "text/plain");
  core::FileRef schema = rig_.stored_file(R"({"type":"object"})", "s.json", "json");
  core::ValueObject style;
  // The key holds both characters that JSON Pointer escapes: '~' becomes "~0" and '/' becomes
  // "~1", which gives "/style/a~1b~0c/0" for the first list item.
  style.insert({"a/b~c", core::Value(core::ValueList{file(a_), core::Value::missing()})});
  auto params = hand({{"style", core::Value(style)}, {"prompt", file(text)}, {"schema", file(schema)},
                      {"undeclared", core::Value(1)}});
  ASSERT_TRUE(params) << params.error();
  const auto& object = params->as_object();
  // The image and the missing value both appear as null; what tells them apart is param_files,
  // which lists the image alone. The setting "undeclared" is dropped because the spec does not
  // name it.
  EXPECT_EQ(core::canonical_json(object.at("params")),
            R"({"prompt":"a prompt","schema":{"type":"object"},"style":{"a/b~c":[null,null]}})");
  const auto& files = object.at("param_files").as_object();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files.begin()->first, "/style/a~1b~0c/0");
  EXPECT_EQ(files.begin()->second.as_object().at("digest").as_text(), a_.digest);
  EXPECT_EQ(object.at("body"), *core::parse_json(R"({"path":"nodes/n.py","attribute":"n"})"));

  // The pending value sits inside a list, and the refusal names the whole setting, not the
  // position in it.
  auto pending = hand({{"prompt", core::Value(core::ValueList{core::Value::pending({std::string(64, 'a'), {"x#1"}})})}});
  EXPECT_EQ(pending.error(), "setting prompt holds a pending value, which a body cannot be given");
}

// A built-in lays files out (a package of a JSON result and a text): it gets them as files, not
// their contents.
TEST_F(HandOver, ABuiltinGetsTextAndJsonFilesByReference) {
  core::FileRef text = rig_.stored_file("free to use", "LICENSE.txt", "text/plain");
  core::FileRef notes = rig_.stored_file(R"({"seamless":true})", "notes.json", "json");
  context_.uses = "zu/package@1";
  context_.body = rt::StepBody{rt::StepBody::Builtin{"zu/package@1"}};
  core::ValueObject files;
  files.insert({"LICENSE.txt", file(text)});
  files.insert({"notes.json", file(notes)});
  files.insert({"icon.png", file(a_)});
  auto params = hand({{"style", core::Value(files)}});
  ASSERT_TRUE(params) << params.error();
  // Canonical JSON sorts its keys, so icon.png comes before notes.json here, while param_files
  // below keeps the order in which the files were inserted.
  EXPECT_EQ(core::canonical_json(params->as_object().at("params")),
            R"({"style":{"LICENSE.txt":null,"icon.png":null,"notes.json":null}})");
  std::string handed;
  for (const auto& [pointer, ref] : params->as_object().at("param_files").as_object())
    handed += pointer + "=" + ref.as_object().at("kind").as_text() + ";";
  EXPECT_EQ(handed, "/style/LICENSE.txt=text/plain;/style/notes.json=json;/style/icon.png=image/png;");
  EXPECT_TRUE(table_.lookup_run_file(notes.digest));
  EXPECT_TRUE(table_.lookup_run_file(text.digest));
}

// A tool without a path is handed over as null rather than left out, so the node can tell that it
// was asked for and not found.
TEST_F(HandOver, ToolsResourcesAndBodies) {
  context_.tools.insert({"magick", std::nullopt});
  context_.tools.insert({"ffmpeg", std::filesystem::path("/usr/bin/ffmpeg")});
  context_.resources.insert({"fonts/a.ttf", rig_.root() / "fonts" / "a.ttf"});
  auto params = hand({});
  ASSERT_TRUE(params);
  EXPECT_EQ(core::canonical_json(params->as_object().at("tools")), R"({"ffmpeg":"/usr/bin/ffmpeg","magick":null})");
  EXPECT_EQ(params->as_object().at("resources").as_object().at("fonts/a.ttf").as_text(),
            (rig_.root() / "fonts" / "a.ttf").string());
  EXPECT_EQ(params->as_object().at("run_id"), JsonValue("run-1"));
  // The byte 0xff cannot occur in UTF-8, and JSON text has to be UTF-8, so the path is refused by
  // the name of its resource instead of being altered.
  context_.resources.insert({"bad", std::filesystem::path("/tmp/\xff")});
  EXPECT_EQ(hand({}).error(), "the resource bad is not at a UTF-8 path, which a node host cannot be handed");

  // A fresh table, so that the lookup after the refusal reflects that call alone and not files
  // staged by earlier ones.
  rt::RunFileTable untouched;
  rt::InstanceContext paid = StepRig::context("image.generate");
  paid.with = {{"references", core::Value(core::ValueList{file(a_)})}};
  auto refused = rt::hand_values_to_node(paid, "run-2", rig_.root(), rig_.store(), untouched, lines_);
  EXPECT_EQ(refused.error(), "zu/image.generate@1 has no body a node host runs");
  EXPECT_FALSE(untouched.lookup_run_file(a_.digest));  // refused before any file was staged
  rt::InstanceContext builtin = StepRig::context("files.copy");
  auto handed = rt::hand_values_to_node(builtin, "run-3", rig_.root(), rig_.store(), untouched, lines_);
  ASSERT_TRUE(handed);
  // The body is a variant; for a built-in it holds the versioned name and no source path.
  EXPECT_EQ(std::get<rt::BuiltinBody>(handed->body).builtin, "zu/files.copy@1");
}

}  // namespace
}  // namespace zu::testing
