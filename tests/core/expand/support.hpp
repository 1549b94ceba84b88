/*
 * Builds the inputs of an expansion from YAML and keeps them in one PlanFixture, whose expand()
 * passes raw pointers to them on to expand_workflow. load_case fills a fixture from a parsed case
 * document, and the fixture's lookup answers from maps the test fills before it turns to the
 * built-in catalog. Default routes reach a lookup only through its constructor, so changing them
 * replaces the lookup and leaves earlier views of the fixture stale. The YAML and route text
 * readers record a test failure on bad input and go on with an empty value.
 */
#pragma once
// What the expansion tests share: a small workflow loaded from YAML text, a lookup of the built-in
// catalog with project files and project types of the test's own, and a plan made of them.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/builtins/builtin_routes.hpp"
#include "core/expand/expand.hpp"
#include "core/expand/planning.hpp"
#include "core/expand/type_lookup.hpp"
#include "core/project/workflow_document.hpp"
#include "core/routes/route_reader.hpp"
#include "core/spec/node_spec.hpp"
#include "core/yaml/loader.hpp"

namespace zu::core::testing {

// ZU_FIXTURES_DIR has to be defined when a test is compiled. Being inline, the path is one object
// however many test files include this header.
inline const std::filesystem::path kExpandFixtures = std::filesystem::path(ZU_FIXTURES_DIR) / "expand";

inline JsonValue yaml(std::string_view text) {
  auto v = load_yaml(text, "test.yaml");
  // ASSERT_TRUE cannot be used in a function that returns a value, so the failure is recorded and
  // the caller gets a default JsonValue.
  EXPECT_TRUE(v) << (v ? "" : yaml_error_text(v.error()));
  return v ? std::move(*v) : JsonValue();
}

// A workflow document as the loader gives it, labelled flows/<id>.yaml.
inline std::shared_ptr<LoadedWorkflow> workflow_of(const JsonValue& value) {
  auto loaded = std::make_shared<LoadedWorkflow>();
  const JsonValue* id = value.find("id");
  // An id that is absent or not text gives flows/x.yaml, so two such workflows share a label and a
  // path.
  loaded->label = "flows/" + (id && id->is_text() ? id->as_text() : std::string("x")) + ".yaml";
  loaded->path = "/project/" + loaded->label;
  loaded->value = value;
  auto document = read_workflow_document(value, loaded->label);
  EXPECT_TRUE(document) << (document ? "" : document.error().message);
  // The document pointer is set even when reading fails, so code that follows it finds an empty
  // document and not null.
  loaded->document = std::make_shared<WorkflowDocument>(document ? std::move(*document) : WorkflowDocument{});
  return loaded;
}

inline std::shared_ptr<LoadedWorkflow> workflow_text(std::string_view text) { return workflow_of(yaml(text)); }

// The registry over the built-in catalog with no node host, and the project files and project node
// types the test declares.
class TestLookup : public NodeTypeLookup {
 public:
  explicit TestLookup(DefaultRouteMap routes = {})
      : registry_("/project", {}, {}, std::move(routes)), catalog_(registry_, host_) {}

  // The test's maps win over the catalog, and a name held in several maps resolves as a type
  // first, then a workflow, then a failure. The counter rises on each call, also on repeats and
  // failures.
  UsesResolution resolve_uses(std::string_view uses) override {
    ++resolutions;
    if (auto it = types.find(std::string(uses)); it != types.end()) return it->second;
    if (auto it = workflows.find(std::string(uses)); it != workflows.end()) return it->second;
    if (auto it = failures.find(std::string(uses)); it != failures.end()) return it->second;
    return catalog_.resolve_uses(uses);
  }
  std::expected<FileRef, std::string> project_file_ref(std::string_view text) override {
    // The refusal comes before the map, so an entry of files that starts with a slash cannot be
    // reached here. The check for empty text keeps front() valid.
    if (!text.empty() && text.front() == '/') {
      return std::unexpected(std::string("an absolute path is not a project file; write it as ./<path> inside the project"));
    }
    if (auto it = files.find(std::string(text)); it != files.end()) return it->second;
    return std::unexpected(std::string("no such file"));
  }
  // Reads the same map as project_file_ref but lets absolute paths through. The kind goes into the
  // message and is not compared with the kind of the entry found.
  std::expected<FileRef, std::string> input_file_ref(std::string_view text, std::string_view kind) override {
    if (auto it = files.find(std::string(text)); it != files.end()) return it->second;
    return std::unexpected(fmt::format("no input file {} ({})", text, kind));
  }
  std::optional<std::string> route_for_capability(std::string_view capability) override {
    return catalog_.route_for_capability(capability);
  }

  // A project node type declared by a spec of the test's own.
  void add_type(const std::string& uses, const TypeSpec& declaration, std::string identity = "") {
    auto spec = build_node_spec(declaration, std::nullopt);
    // A refused spec leaves this method only; the calling test goes on, with types unchanged.
    ASSERT_TRUE(spec) << spec.error();
    auto type = std::make_shared<NodeType>();
    type->uses = uses;
    // Without an identity of its own, a type named ./nodes/a gets ./nodes/a@1. The source digest
    // below is the same for each added type, so it does not tell two of them apart.
    type->identity = identity.empty() ? uses + "@1" : identity;
    type->origin = ProjectOrigin{"nodes/test.py", declaration.name};
    type->source = SourceDigests{{{"nodes/test.py", std::string(64, 'a')}}, {}};
    type->spec = std::make_shared<const NodeSpec>(std::move(*spec));
    type->body = BodyKind::Project;
    types[uses] = std::move(type);
  }

  std::map<std::string, std::shared_ptr<const NodeType>> types;
  std::map<std::string, std::shared_ptr<const LoadedWorkflow>> workflows;
  std::map<std::string, ErrorRecord> failures;
  std::map<std::string, FileRef> files;
  int resolutions = 0;

 private:
  // Members are built in the order of their declaration, and catalog_ is given the other two, so
  // it has to stay last.
  NodeRegistry registry_;
  NoNodeHost host_;
  RegistryLookup catalog_;
};

// A route table read from a routes/v1 text.
inline RouteTable routes_of(std::string_view text) {
  auto table = route_table_from_text(text, "test routes");
  EXPECT_TRUE(table) << (table ? "" : table.error());
  return table ? std::move(*table) : RouteTable{};
}

// The fixture route table shared by the expansion tests.
inline const RouteTable& fixture_routes() {
  // The file is read once per process, on the first call, so a parse failure is reported in the
  // test that happens to call first.
  static const RouteTable table = [] {
    auto value = read_yaml_file(kExpandFixtures / "routes.yaml", "routes.yaml");
    EXPECT_TRUE(value);
    auto text_table = route_table_from_document(*value, "routes.yaml");
    EXPECT_TRUE(text_table) << (text_table ? "" : text_table.error().message);
    return text_table ? std::move(*text_table) : RouteTable{};
  }();
  return table;
}

class NoCache : public ResultCache {
 public:
  // No instance counts as having a stored result, whatever ran before.
  bool holds_result(const Instance&) override { return false; }
};

// Everything one plan is made from, kept alive together.
struct PlanFixture {
  std::shared_ptr<LoadedWorkflow> workflow;
  ValueObject inputs;
  Project project = default_project();
  std::unique_ptr<TestLookup> lookup = std::make_unique<TestLookup>();
  // A copy, so a test may change its routes without touching the shared table.
  RouteTable routes = fixture_routes();
  TakesMap takes;
  KnownResults known;

  // Makes a new lookup around the routes and carries the test's four maps over. The count of
  // resolutions is not carried and starts again at 0.
  void set_routes(DefaultRouteMap defaults) {
    auto fresh = std::make_unique<TestLookup>(std::move(defaults));
    fresh->types = lookup->types;
    fresh->workflows = lookup->workflows;
    fresh->failures = lookup->failures;
    fresh->files = lookup->files;
    lookup = std::move(fresh);
  }

  // The view owns nothing: the fixture must outlive it and stay where it is, and set_routes must
  // not run in between. The workflow pointer is null until a workflow has been set.
  ExpansionInputs inputs_view() const {
    return ExpansionInputs{workflow.get(), &inputs, &project, lookup.get(), &routes, &takes, &known};
  }
  Result<ExpandedGraph> expand() const { return expand_workflow(inputs_view()); }
};

// Everything the case gives planning besides the workflow.
inline void load_case(const JsonValue& doc, const std::filesystem::path& file, PlanFixture& f) {
  auto member = [](const JsonValue& v, std::string_view name) { return v.find(name); };
  // A case must have a workflow; the other members may be absent.
  f.workflow = workflow_of(*member(doc, "workflow"));
  if (const JsonValue* inputs = member(doc, "inputs")) {
    for (const auto& [name, value] : inputs->as_object())
      f.inputs.insert_or_assign(name, value_from_json(value));
  }
  if (const JsonValue* routes = member(doc, "routes")) {
    DefaultRouteMap defaults;
    for (const auto& [capability, route] : routes->as_object())
      defaults.insert_or_assign(capability, route.as_text());
    f.set_routes(std::move(defaults));
  }
  if (const JsonValue* files = member(doc, "files")) {
    for (const auto& [text, entry] : files->as_object()) {
      FileRef ref;
      ref.digest = member(entry, "digest")->as_text();
      ref.kind = member(entry, "kind")->as_text();
      // The default name is what follows the first slash: inputs/cat.png gives cat.png and
      // a/b/c.png gives b/c.png. Without a slash, npos + 1 wraps to 0 and the whole text is kept.
      ref.name = member(entry, "name") ? member(entry, "name")->as_text() : text.substr(text.find('/') + 1);
      if (const JsonValue* path = member(entry, "path"))
        ref.path = (file.parent_path() / path->as_text()).string();
      f.lookup->files[text] = std::move(ref);
    }
  }
  if (const JsonValue* workflows = member(doc, "workflows")) {
    for (const auto& [uses, document] : workflows->as_object()) {
      auto imported = workflow_of(document);
      // Leading dots and slashes are dropped, so ./flows/sub.yaml becomes flows/sub.yaml. This
      // replaces the label that workflow_of made from the id, while the map key stays as written.
      imported->label = uses.substr(uses.find_first_not_of("./"));
      imported->path = "/project/" + imported->label;
      f.lookup->workflows[uses] = std::move(imported);
    }
  }
  if (const JsonValue* takes = member(doc, "takes")) {
    for (const auto& [path, take] : takes->as_object()) {
      f.takes.insert_or_assign(path, TakeChoice{static_cast<std::uint32_t>(take.as_u64()), std::nullopt});
    }
  }
  if (const JsonValue* known = member(doc, "known")) {
    for (const auto& [id, entry] : known->as_object()) {
      KnownResult result;
      // A failed member that is false counts like an absent one and leaves the outcome at its
      // default.
      if (const JsonValue* failed = member(entry, "failed"); failed && failed->as_bool()) {
        result.outcome = ResultOutcome::Failed;
      }
      if (const JsonValue* message = member(entry, "message")) result.message = message->as_text();
      if (const JsonValue* outputs = member(entry, "outputs")) {
        for (const auto& [name, value] : outputs->as_object())
          result.outputs.insert_or_assign(name, value_from_json(value));
      }
      // Facts stay JSON, while the outputs above are turned into values.
      if (const JsonValue* facts = member(entry, "facts")) result.facts = facts->as_object();
      f.known.insert_or_assign(id, std::move(result));
    }
  }
}

}  // namespace zu::core::testing
