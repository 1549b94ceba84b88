// Workflow documents in their fixed order of checks, and the carried workflow schema's wording.

#include <gtest/gtest.h>

#include "../temp_tree.hpp"
#include "core/project/workflow_document.hpp"
#include "core/yaml/loader.hpp"
#include "support.hpp"

namespace zu::core {
namespace {

namespace fs = std::filesystem;
using testing::message_of;
using testing::TempTree;
using testing::WorkingDirectory;
using testing::Y;

// ZU_FIXTURES_DIR has to be defined as a path text when this is compiled.
const fs::path kFixtures = fs::path(ZU_FIXTURES_DIR) / "project/workflows";

// Gives "ok" for an accepted document. The label is fixed, which is why each expected text in the
// tables begins with flows/a.yaml. A YAML text that does not load fails inside Y, before the
// document reader is judged.
std::string read_doc(std::string_view yaml) { return message_of(read_workflow_document(Y(yaml), "flows/a.yaml")); }

TEST(ReadWorkflowDocument, AFullDocument) {
  // The second argument names the source in messages and the third is the label kept with the
  // result. They differ here so that a mix-up would show.
  auto loaded = load_workflow_file(kFixtures / "full.yaml", "full.yaml", "flows/full.yaml");
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(loaded->label, "flows/full.yaml");
  // canonical resolves links and dots, so the check holds even if the fixtures folder is reached
  // through a link.
  EXPECT_EQ(loaded->path, fs::canonical(kFixtures / "full.yaml"));
  // The loaded value is kept beside the typed document, and both give the same id.
  EXPECT_EQ(loaded->value.find("id")->as_text(), "poster-set");
  const WorkflowDocument& d = *loaded->document;
  EXPECT_EQ(d.id, "poster-set");
  EXPECT_EQ(d.title, "A set of posters");
  EXPECT_EQ(d.description, "Draws a poster per colour and keeps the best.");
  ASSERT_EQ(d.inputs.size(), 5u);
  // Inputs keep an order that begins with theme, so code that walks them can rely on more than
  // lookup by name.
  EXPECT_EQ(d.inputs.begin()->first, "theme");
  EXPECT_EQ(d.tables.at("colors"), Y("[red, blue]"));
  EXPECT_EQ(d.let.size(), 1u);
  EXPECT_EQ(d.budget, Usd{1'250'000});
  ASSERT_EQ(d.assert_.size(), 1u);
  EXPECT_EQ(d.assert_[0].on_fail, AssertionFailure::Skip);
  ASSERT_EQ(d.steps->size(), 3u);
  EXPECT_EQ(d.steps->at("draw")->as, "color");
  EXPECT_EQ(d.steps->at("judge")->on_reject.kind, OnRejectKind::Regenerate);
  // A group holds a nested map of steps, reached like the outer one. The inner step resize needs
  // judge, a step of the outer level.
  EXPECT_EQ(d.steps->at("finish")->steps->at("resize")->needs, std::vector<std::string>{"judge"});
  EXPECT_EQ(d.outputs.size(), 1u);
  EXPECT_FALSE(d.view);
}

TEST(ReadWorkflowDocument, HeaderFirst) {
  // The rest of this document is well formed, so the version alone causes the refusal.
  EXPECT_EQ(read_doc("{zu: workflow/v2, id: a, title: A, steps: {a: {uses: zu/a@1}}}"),
            "flows/a.yaml: a workflow file starts with zu: workflow/v1");
  // A list has no zu member to look at; it gets the same message and not a type error.
  EXPECT_EQ(read_doc("[zu, workflow/v1]"), "flows/a.yaml: a workflow file starts with zu: workflow/v1");
}

TEST(ReadWorkflowDocument, ShapeProblemsTogetherBeforeTheSchema) {
  // Read under the same label as the document reader gets below, so a message from either step
  // would name the same file.
  auto value = read_yaml_file(kFixtures / "shapes.yaml", "flows/shapes.yaml");
  ASSERT_TRUE(value);
  auto r = read_workflow_document(*value, "flows/shapes.yaml");
  // Two faults in separate steps arrive in one message, joined by a semicolon. The second is
  // inside a group, and its path repeats steps: steps.batch.steps.inner.
  EXPECT_EQ(message_of(r),
            "flows/shapes.yaml: steps.draw: a step has either uses: (a node type) or steps: (a group); "
            "steps.batch.steps.inner: pick: chooses among takes:, so it needs takes:");
  EXPECT_EQ(r.error().error_class, ErrorClass::Document);
}

TEST(ReadWorkflowDocument, SchemaWordsForCommonMistakes) {
  // The head leaves out steps, so each row adds its own, and the row made of the head alone is the
  // case of the missing member. The row with the bad id spells out its whole text, since the head
  // already sets a good id.
  const std::string head = "zu: workflow/v1\nid: a\ntitle: A\n";
  // Whole messages are compared, so an extra problem in a row would fail it. Optional members name
  // null among the accepted types: takes: 2.5 is told "integer or null". The row with again breaks
  // two rules and lists both, the missing regenerate first. An input's type decides which other
  // members it may have: min_length is refused for an integer and kind for a string. List
  // positions are written with dots, as in assert.0.check.
  const std::pair<std::string, std::string> cases[] = {
      {head + "steps: {}\n", "flows/a.yaml: steps: must have at least 1 property"},
      {head, R"(flows/a.yaml: (document): the property "steps" is missing)"},
      {"zu: workflow/v1\nid: My Flow\ntitle: A\nsteps: {a: {uses: zu/a@1}}\n",
       R"(flows/a.yaml: id: does not match the pattern "^[a-z0-9]+(?:-[a-z0-9]+)*$")"},
      {head + "colour: red\nsteps: {a: {uses: zu/a@1}}\n",
       R"(flows/a.yaml: (document): the property "colour" is not allowed)"},
      {head + "steps: {draw: {uses: zu/a@1, colour: red}}\n",
       R"(flows/a.yaml: steps.draw: the property "colour" is not allowed)"},
      {head + "steps: {Draw: {uses: zu/a@1}}\n",
       R"(flows/a.yaml: steps: the property name "Draw" is not allowed: does not match the pattern "^[a-z][a-z0-9_]*$")"},
      {head + "steps: {draw: {uses: zu/a@1, takes: 30}}\n", "flows/a.yaml: steps.draw.takes: must be at most 24"},
      {head + "steps: {draw: {uses: zu/a@1, takes: 2.5}}\n",
       "flows/a.yaml: steps.draw.takes: expected integer or null, found number"},
      {head + "steps: {draw: {uses: zu/a@1, concurrency: 0}}\n",
       "flows/a.yaml: steps.draw.concurrency: must be at least 1"},
      {head + "steps: {d: {uses: zu/a@1}, j: {uses: zu/j@1, judges: d, on_reject: retry}}\n",
       R"(flows/a.yaml: steps.j.on_reject: must be one of ["fail","continue","skip"])"},
      {head + "steps: {d: {uses: zu/a@1}, j: {uses: zu/j@1, judges: d, on_reject: {regenerate: {max: 13}}}}\n",
       "flows/a.yaml: steps.j.on_reject.regenerate.max: must be at most 12"},
      {head + "steps: {d: {uses: zu/a@1}, j: {uses: zu/j@1, judges: d, on_reject: {again: {max: 2}}}}\n",
       R"(flows/a.yaml: steps.j.on_reject: the property "regenerate" is missing; steps.j.on_reject: the property "again" is not allowed)"},
      {head + "steps: {d: {uses: zu/a@1, takes: 2, pick: {best: {by: s, order: up}}}}\n",
       R"(flows/a.yaml: steps.d.pick.best.order: must be one of ["lowest","highest",null])"},
      {head + "steps: {d: {uses: zu/a@1, at: later}}\n", R"(flows/a.yaml: steps.d.at: must be one of ["plan",null])"},
      {head + "steps: {d: {uses: zu/a@1, needs: plan}}\n",
       "flows/a.yaml: steps.d.needs: expected array or null, found string"},
      {head + "steps: {d: {uses: zu/a@1, matrix: {color: 3}}}\n",
       "flows/a.yaml: steps.d.matrix.color: expected string or array, found integer"},
      {head + "budget: {max_usd: 1, min_usd: 0}\nsteps: {d: {uses: zu/a@1}}\n",
       R"(flows/a.yaml: budget: the property "min_usd" is not allowed)"},
      {head + "assert: [{check: 3, message: m}]\nsteps: {d: {uses: zu/a@1}}\n",
       "flows/a.yaml: assert.0.check: expected string or boolean, found integer"},
      {head + "inputs: {n: {type: text}}\nsteps: {d: {uses: zu/a@1}}\n",
       R"(flows/a.yaml: inputs.n.type: must be one of ["string","integer","number","boolean","file","files","list","map"])"},
      {head + "inputs: {n: {type: integer, min_length: 2}}\nsteps: {d: {uses: zu/a@1}}\n",
       R"(flows/a.yaml: inputs.n: the property "min_length" is not allowed)"},
      {head + "inputs: {n: {type: string, kind: image}}\nsteps: {d: {uses: zu/a@1}}\n",
       R"(flows/a.yaml: inputs.n: the property "kind" is not allowed)"},
      {head + "inputs: {l: {type: list}}\nsteps: {d: {uses: zu/a@1}}\n",
       R"(flows/a.yaml: inputs.l: the property "items" is missing)"},
      {head + "inputs: {l: {type: list, items: {type: files, glob: 1}}}\nsteps: {d: {uses: zu/a@1}}\n",
       "flows/a.yaml: inputs.l.items.glob: expected boolean, found integer"},
      {head + "inputs: {s: {color: string}}\nsteps: {d: {uses: zu/a@1}}\n",
       "flows/a.yaml: inputs.s.color: expected object, found string"},
      {head + "inputs: {r: {$ref: 'a.yaml#/inputs/x', type: string}}\nsteps: {d: {uses: zu/a@1}}\n",
       R"(flows/a.yaml: inputs.r: the property "type" is not allowed)"},
  };
  // The YAML text is printed on failure, as many of the rows share the same opening lines.
  for (const auto& [yaml, message] : cases) EXPECT_EQ(read_doc(yaml), message) << yaml;
}

TEST(ReadWorkflowDocument, MemberReadersAfterTheSchema) {
  // Sixty-four c characters give the `file` member the form that the reader keeps for itself. The
  // refusal speaks of "this shape", so keep the length and the letters when changing the case.
  const std::string digest(64, 'c');
  // This head is a complete valid document, so the member added in each case is the sole cause of
  // its refusal.
  const std::string head = "zu: workflow/v1\nid: a\ntitle: A\nsteps: {d: {uses: zu/a@1}}\n";
  EXPECT_EQ(read_doc(head + "tables: {t: {file: " + digest + "}}\n"),
            "flows/a.yaml: tables.t: an object holding only `file` in this shape is reserved for ZU's own values");
  // The check goes down into lists, and here the position is written in brackets, o[0], unlike the
  // dotted positions in the schema's messages.
  EXPECT_EQ(read_doc(head + "outputs: {o: [{missing: true}]}\n"),
            "flows/a.yaml: outputs.o[0]: an object holding only `missing` in this shape is reserved for ZU's own values");
  EXPECT_EQ(read_doc(head + "inputs: {x: {type: string, default: {failed: boom}}}\n"),
            "flows/a.yaml: inputs.x.default: an object holding only `failed` in this shape is reserved for ZU's own values");
  // 0.0000005 needs seven decimal places. It is refused and not rounded, and the message shows the
  // number in its short form, 5e-7.
  EXPECT_EQ(read_doc(head + "budget: {max_usd: 0.0000005}\n"),
            "flows/a.yaml: budget.max_usd: 5e-7 has more than 6 decimal places");

  // An explicit null passes the schema for these three members and reads the same as leaving them
  // out.
  auto plain = read_workflow_document(Y(head + "description: null\nview: null\nbudget: null\n"), "a");
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_FALSE(plain->description || plain->view || plain->budget);
  // Members that were not written come back as empty collections, so callers can loop over them
  // without a check.
  EXPECT_TRUE(plain->inputs.empty() && plain->tables.empty() && plain->assert_.empty());
}

TEST(LoadWorkflowFile, PathIsAbsoluteAndMessagesNameTheSource) {
  TempTree t;
  t.write("flows/a.yaml", "zu: workflow/v1\nid: a\ntitle: A\nsteps: {d: {uses: zu/a@1}}\n");
  t.write("flows/bad.yaml", "zu: workflow/v1\nid: a\ntitle: 3\nsteps: {d: {uses: zu/a@1}}\n");
  // Must come before the loads below, whose relative paths start from the tree's root.
  WorkingDirectory cd(t.root());
  auto loaded = load_workflow_file("flows/./a.yaml", "src label", "kept label");
  ASSERT_TRUE(loaded) << loaded.error().message;
  // The relative flows/./a.yaml comes back absolute and without its dot.
  EXPECT_EQ(loaded->path, t / "flows/a.yaml");
  EXPECT_EQ(loaded->label, "kept label");
  // The file is named by the second argument; the label x must not appear in the message. The same
  // holds for the missing file below.
  EXPECT_EQ(message_of(load_workflow_file("flows/bad.yaml", "flows/bad.yaml", "x")),
            "flows/bad.yaml: title: expected string, found integer");
  EXPECT_EQ(message_of(load_workflow_file("flows/none.yaml", "flows/none.yaml", "x")),
            "flows/none.yaml: no such file");
}

}  // namespace
}  // namespace zu::core
