/*
 * Evaluates expressions in two scopes: PromptScope, which answers from vars and inputs alone, and
 * ExpansionFrame, which passes names and step references on to an ExpansionContext. FakeExpansion
 * stands in for that context with fixed data. It hands out step references as values holding an
 * index into its `refs`, and the frame comes back with that index to read a field, pick an
 * instance or settle the reference to its result. Tables of cases compare values as JSON text and
 * errors as their message after a `!`. Further tests cover pending keys, the log of path events
 * and whole `with:` values.
 */
#include "core/expand/scope.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/expr/template.hpp"
#include "core/json/json.hpp"
#include "core/text/text.hpp"
#include "core/value/identity.hpp"
#include "../expr/support.hpp"

namespace zu::core {
namespace {

using test::eval_text;
using test::json_of;
using test::list;
using test::obj;
using test::pend;

TEST(ExprPromptScope, SeesVarsAndInputsOnly) {
  const Value vars(obj({{"tone", "warm"}, {"inputs", "shadowed"}, {"opt", nullptr}}));
  const ValueObject inputs = obj({{"topic", "cats"}});
  struct Case {
    std::string expr;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"inputs.topic", "\"cats\""},
      {"vars.tone", "\"warm\""},
      {"tone", "\"warm\""},
      {"inputs", "{\"topic\":\"cats\"}"},
      {"vars.inputs", "\"shadowed\""},
      {"opt ?? 'd'", "\"d\""},
      {"vars.missing_name ?? 'x'", "\"x\""},
      {"inputs.missing_name ?? 'x'", "!no field 'missing_name'"},
      {"steps.draw.outputs.image", "!a prompt sees vars and inputs, not 'steps'"},
      {"foo", "!a prompt sees vars and inputs, not 'foo'"},
      {"len(vars)", "3"},
  };
  for (const auto& c : cases) {
    PromptScope scope(vars, inputs);
    auto v = eval_text(c.expr, scope);
    EXPECT_EQ(v ? json_of(*v) : "!" + v.error(), c.expected) << c.expr;
  }
  // When vars is not an object, bare names find nothing and give the usual error, while `vars`
  // itself still returns the value.
  const Value not_object("x");
  PromptScope scope(not_object, inputs);
  EXPECT_EQ(eval_text("tone", scope).error(), "a prompt sees vars and inputs, not 'tone'");
  EXPECT_EQ(json_of(*eval_text("vars", scope)), "\"x\"");
}

TEST(ExprPromptScope, StepValuesMeetTheStepHint) {
  // A step reference can get into vars, but a prompt scope is given no expansion to resolve index
  // 4 with, so each way of looking into it below ends in the same hint.
  const Value vars(obj({{"s", Value::step({4})}, {"m", Value::missing()}}));
  const ValueObject inputs;
  PromptScope scope(vars, inputs);
  for (std::string_view expr : {"s.outputs", "s.*", "s[0]", "len(s)", "digest(s)"}) {
    auto v = eval_text(expr, scope);
    ASSERT_FALSE(v) << expr;
    EXPECT_EQ(v.error(), kStepHint) << expr;
  }
  EXPECT_EQ(eval_text("accepted(s)", scope).error(), "accepted() needs a collection of a repeated step");
  EXPECT_EQ(eval_text("facts(m)", scope).error(), "facts() needs a file, not a missing value");
  EXPECT_EQ(kStepHint.size(), 73u);
}

// An expansion with one frame: a step `draw` that ran, a repeated step `grid` with instances a and b
// (b not accepted), a step `later` that has not run, and the frame's variables.
class FakeExpansion : public ExpansionContext {
 public:
  enum class Entry { FrameSteps, Let, Step, Repeat, Instance };
  // What a reference index stands for. `step` is empty for the `steps` and `let` entries, and
  // `key` is filled only for an instance.
  struct Ref {
    Entry entry;
    std::string step;
    std::string key;
  };

  FakeExpansion() {
    image.digest = std::string(64, 'd');
    image.kind = "image/png";
    image.name = "draw.png";
    vars = obj({{"item", "b"}, {"m", Value::missing()}, {"f", Value::failed("judge broke")}});
    inputs = obj({{"subject", "cats"}, {"size", 512}, {"tag", 7}, {"key", "image"}});
    tables = obj({{"sizes", Value(obj({{"large", 1024}}))}});
  }

  ExprResult lookup_name(std::size_t frame, std::string_view name) override {
    log += "name:" + std::string(name) + " ";
    EXPECT_EQ(frame, 0u);
    // Frame variables come first, so one named like steps or inputs would hide the name handled
    // below.
    if (auto it = vars.find(name); it != vars.end()) return it->second;
    if (name == "steps") return add({Entry::FrameSteps, "", ""});
    if (name == "let") return add({Entry::Let, "", ""});
    if (name == "inputs") {
      log += "reads-inputs ";
      return Value(inputs);
    }
    if (name == "tables") return Value(tables);
    return std::unexpected(unknown_name_message(name));
  }

  // The last field is a count, set to 2 for the repeated step alone, which matches the 2 expected
  // of len(steps.grid); `steps` and draw have none and give the error `len() of a step`.
  ReferenceInfo reference_info(std::size_t reference) const override {
    const Ref& r = refs.at(reference);
    switch (r.entry) {
      case Entry::Instance: return {ReferenceKind::Group, 0, std::nullopt};
      case Entry::FrameSteps: return {ReferenceKind::FrameSteps, 0, std::nullopt};
      case Entry::Repeat: return {ReferenceKind::Other, 0, 2};
      default: return {ReferenceKind::Other, 0, std::nullopt};
    }
  }

  // The entries are references to instances, not their outputs, so `.*.outputs.n` goes on through
  // resolve_instance_ref for each key and gathers 1 and 2.
  ExprResult resolve_step_path(std::size_t, std::size_t reference) override {
    if (refs.at(reference).entry != Entry::Repeat)
      return std::unexpected(std::string(".* applies to a repeated step"));
    Collection c;
    for (std::string key : {"a", "b"}) c.entries.push_back({key, *add({Entry::Instance, "grid", key})});
    return Value(std::move(c));
  }

  // Settles a reference to the value it stands for: a single step to its outputs, the repeated
  // step to a collection by key. Other entries, such as `let`, have no result and give the hint,
  // as digest(let) shows.
  ExprResult resolve_step_result(std::size_t, std::size_t reference) override {
    const Ref& r = refs.at(reference);
    if (r.entry == Entry::Step) return outputs_of(r.step);
    if (r.entry == Entry::Repeat) {
      Collection c;
      c.entries.push_back({"a", Value(obj({{"n", 1}}))});
      c.entries.push_back({"b", Value(obj({{"n", 2}}))});
      // Verdict 0 is accepted and 1 is not, so accepted(steps.grid) keeps only a.
      c.verdicts.emplace("a", 0);
      c.verdicts.emplace("b", 1);
      return Value(std::move(c));
    }
    return std::unexpected(std::string(kStepHint));
  }

  ExprResult resolve_instance_ref(std::size_t, std::size_t reference, std::string_view field) override {
    const Ref& r = refs.at(reference);
    if (field != "outputs") return std::unexpected("an instance has outputs, not " + quote(field));
    return Value(obj({{"n", r.key == "a" ? 1 : 2}}));
  }

  ExprResult expand_referenced_step(std::size_t, std::string_view name) override {
    if (name == "draw" || name == "later") return add({Entry::Step, std::string(name), ""});
    if (name == "grid") return add({Entry::Repeat, "grid", ""});
    return std::unexpected(no_step_message(name));
  }

  ExprResult resolve_reference(std::size_t, std::size_t reference, std::string_view field) override {
    const Ref& r = refs.at(reference);
    if (r.entry == Entry::Repeat)
      return std::unexpected(std::string("pick one instance with [key], or every one with .*"));
    if (r.entry == Entry::Let) return Value(field == "size" ? 64 : 0);
    if (field == "outputs") return outputs_of(r.step);
    return std::unexpected("a step has outputs, facts and take, not " + quote(field));
  }

  // The key is not known yet, so no instance can be chosen; the answer is a pending value whose
  // identity comes from the key's own, and the same pending key gives the same identity.
  ExprResult index_pending_key(std::size_t, const Value& key) override {
    auto id = derived_identity(key.as_pending(), "instance", {});
    return Value::pending(*id);
  }

  ExprResult lookup_instance(std::size_t, std::size_t reference, const Value& key) override {
    auto text = instance_key_text(key);
    if (!text) return std::unexpected(text.error());
    if (refs.at(reference).entry == Entry::Repeat && (*text == "a" || *text == "b")) {
      return add({Entry::Instance, "grid", *text});
    }
    return std::unexpected(no_instance_message(*text));
  }

  void open_reference_frame() override { log += "open "; }
  void note_reference_segment(std::string_view s) override { log += "seg:" + std::string(s) + " "; }
  void forget_reference_segments() override { log += "forget "; }
  void close_reference_frame(bool ok) override { log += ok ? "close " : "close-failed "; }

  FileRef image;
  ValueObject vars, inputs, tables;
  std::vector<Ref> refs;
  std::string log;

 private:
  // Every call appends, so the two sides of steps.draw == steps.draw hold different indices and
  // must still compare equal. Appending may move the entries: do not keep a Ref taken from
  // refs.at() across a call of add.
  ExprResult add(Ref r) {
    refs.push_back(std::move(r));
    return Value::step({refs.size() - 1});
  }
  ExprResult outputs_of(const std::string& step) {
    if (step == "later") return Value(obj({{"image", pend("later[0]")}}));
    return Value(obj({{"image", Value(image)}, {"mask", nullptr}}));
  }
};

struct Case {
  std::string expr;
  std::string expected;
};

TEST(ExprExpansionFrame, ResolvesNamesAndStepReferencesThroughTheExpansion) {
  const std::string image = "{\"file\":\"" + std::string(64, 'd') + "\"}";
  // An error inside an argument wins over the function's own complaint: accepted(steps.nothere)
  // reports the unknown step, not the lack of a collection.
  const std::vector<Case> cases = {
      {"nonsense.x", "!unknown name 'nonsense'"},
      {"steps.nothere.outputs.x", "!no step 'nothere'"},
      {"steps.draw.outputs.image", image},
      {"steps.draw.outputs['image']", image},
      {"steps.draw.result", "!a step has outputs, facts and take, not 'result'"},
      {"steps.later.outputs.image", "{\"pending\":\"" + ref_identity("later[0]").digest + "\"}"},
      {"steps.grid['b'].outputs.n", "2"},
      {"steps.grid[item].outputs.n", "2"},
      {"steps.grid['z'].outputs.n", "!no instance [z]"},
      {"steps.grid.outputs", "!pick one instance with [key], or every one with .*"},
      {"steps.grid.*.outputs.n", "{\"collection\":[[\"a\",1],[\"b\",2]]}"},
      {"steps.draw.*", "!.* applies to a repeated step"},
      {"let.size * 2", "128"},
      {"item", "\"b\""},
      {"inputs.subject", "\"cats\""},
      {"tables.sizes.large", "1024"},
      {"len(steps.grid)", "2"},
      {"len(steps.draw)", "!len() of a step"},
      {"len(steps)", "!len() of a step"},
      {"accepted(steps.grid)", "{\"collection\":[[\"a\",{\"n\":1}]]}"},
      {"accepted(steps.draw)", "!accepted() needs a collection of a repeated step"},
      {"accepted(let)", "!accepted() needs a collection of a repeated step"},
      {"accepted(steps.nothere)", "!no step 'nothere'"},
      {"facts(m)", "{\"missing\":true}"},
      {"facts(f)", "{\"failed\":\"judge broke\"}"},
      {"facts(3)", "!facts() needs a file, not a number"},
      {"steps.draw == steps.draw", "true"},
      {"steps.draw.outputs.mask ?? 'none'", "\"none\""},
      {"steps.draw.outputs.gone ?? 'none'", "!no field 'gone'"},
      {"digest(steps.grid) == digest(steps.grid)", "true"},
      {"digest(let)", "!" + std::string(kStepHint)},
  };
  for (const auto& c : cases) {
    FakeExpansion expansion;
    ExpansionFrame frame(expansion, 0);
    auto v = eval_text(c.expr, frame);
    EXPECT_EQ(v ? json_of(*v) : "!" + v.error(), c.expected) << c.expr;
  }
}

TEST(ExprExpansionFrame, PendingKeysAndSettledDigests) {
  FakeExpansion expansion;
  expansion.vars.emplace("p", pend("pick[0]"));
  ExpansionFrame frame(expansion, 0);
  auto picked = eval_text("steps.grid[p]", frame);
  ASSERT_TRUE(picked && picked->is_pending());
  EXPECT_EQ(picked->as_pending(), *derived_identity(ref_identity("pick[0]"), "instance", {}));
  // digest settles a step reference to its result: the same as the digest of the result itself.
  auto of_ref = eval_text("digest(steps.draw)", frame);
  auto of_outputs = eval_text("digest(steps.draw.outputs)", frame);
  ASSERT_TRUE(of_ref && of_outputs);
  EXPECT_EQ(of_ref->as_text(), of_outputs->as_text());
  // A pending call settles step references too.
  auto sum = eval_text("concat(p, steps.draw)", frame);
  // With p pending, concat cannot run; its result is pending with an identity made from the
  // function's name and its arguments, where steps.draw counts as its outputs, not as a reference.
  ASSERT_TRUE(sum && sum->is_pending());
  const Value outputs(obj({{"image", Value(expansion.image)}, {"mask", nullptr}}));
  EXPECT_EQ(sum->as_pending(), *call_identity("concat", {pend("pick[0]"), outputs}));
}

TEST(ExprExpansionFrame, RecordsWhatEachPathReads) {
  FakeExpansion expansion;
  ExpansionFrame frame(expansion, 0);
  auto v = eval_text("steps.draw.outputs[inputs.key].kind", frame);
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(json_of(*v), "\"image/png\"");
  // The inner path inputs.key opens and closes its own frame while the outer one is open, and the
  // text it gives, image, is then noted as a segment of the outer path.
  EXPECT_EQ(
      expansion.log,
      "open name:steps seg:draw seg:outputs open name:inputs reads-inputs seg:key close seg:image seg:kind "
      "close ");
  FakeExpansion failing;
  ExpansionFrame failing_frame(failing, 0);
  (void)eval_text("steps.nothere.x", failing_frame);
  // The segment is noted though no such step exists, and the frame is still closed, so each open
  // has its close.
  EXPECT_EQ(failing.log, "open name:steps seg:nothere close-failed ");
}

TEST(ExprWithValues, KeepTheTypesTheWorkflowWrote) {
  auto with = [](std::string_view json) {
    FakeExpansion expansion;
    ExpansionFrame frame(expansion, 0);
    auto v = eval_with_value(parse_json(json).value(), frame);
    return v ? json_of(*v) : "!" + v.error();
  };
  EXPECT_EQ(with(R"({"size": 512, "prompt": "a ${{ inputs.subject }}"})"),
            R"({"prompt":"a cats","size":512})");
  // A placeholder that is the whole text keeps the value's type, the number 512; with anything
  // beside it, the result is text, 512px.
  EXPECT_EQ(with(R"({"size": "${{ inputs.size }}", "px": "${{ inputs.size }}px"})"),
            R"({"px":"512px","size":512})");
  EXPECT_EQ(with(R"({"image": "${{ steps.draw.outputs.image }}"})"),
            "{\"image\":{\"file\":\"" + std::string(64, 'd') + "\"}}");
  EXPECT_EQ(with(R"({"image": "${{ steps.later.outputs.image }}"})"),
            "{\"image\":{\"pending\":\"" + ref_identity("later[0]").digest + "\"}}");
  EXPECT_EQ(with(R"({"tags": ["a", "${{ inputs.tag }}"]})"), R"({"tags":["a",7]})");
  EXPECT_EQ(with(R"(["50%", "${{", " ${{ 1 }}"])"), "!unclosed ${{ in '${{'");
  // One leading space is enough to make the result text: " 1", not the number 1. Text without a
  // placeholder, null, true and 2.5 pass through unchanged.
  EXPECT_EQ(with(R"(["50%", null, true, 2.5, [{"x": " ${{ 1 }}"}]])"),
            R"(["50%",null,true,2.5,[{"x":" 1"}]])");
  // Two bad fields give the error of `a`; the syntax error in `b` does not come first.
  EXPECT_EQ(with(R"({"a": "${{ nonsense }}", "b": "${{ 1 + }}"})"), "!unknown name 'nonsense'");
  // One placeholder alone is its value of any kind, a step reference included.
  FakeExpansion expansion;
  ExpansionFrame frame(expansion, 0);
  auto step = eval_with_value(parse_json(R"({"n": "${{ steps.grid }}"})").value(), frame);
  ASSERT_TRUE(step) << step.error();
  EXPECT_TRUE(step->find("n")->is_step());
}

}  // namespace
}  // namespace zu::core
