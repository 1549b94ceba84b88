/*
 * Follows a text with ${{ }} placeholders from splitting, through rendering against a scope, to
 * whole prompts read from bytes or from a file. Parsing yields literal and expression parts in
 * source order; rendering evaluates them from left to right and either passes a lone value through
 * or joins everything into text. The prompt functions add decoding and comment removal in front
 * and report the stage at which they failed. Most results are compared as canonical JSON, with "!"
 * marking an error message.
 */
#include "core/expr/template.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/value/identity.hpp"
#include "support.hpp"

namespace zu::core {
namespace {

using test::json_of;
using test::list;
using test::obj;
using test::pend;

// Each part as "text:<literal>" or "expr:<tree>".
std::string parts_of(const Template& t) {
  std::string out;
  for (const auto& part : t.parts) {
    if (!out.empty()) out += " | ";
    if (auto* text = std::get_if<std::string>(&part)) {
      out += "text:" + *text;
    } else {
      out += "expr:" + expr_to_string(std::get<Expr>(part));
    }
  }
  return out;
}

TEST(ExprTemplate, SplitsIntoLiteralsAndPlaceholders) {
  struct Case {
    std::string text;
    std::string parts;  // "none" when the text is no template, "!" and the message on failure
  };
  // A placeholder ends at the first "}}", even inside a quoted text, so ${{ '}}' }} leaves a
  // single quote as its expression and is refused. The expression is trimmed before parsing, and
  // positions in messages count from the trimmed text: "1 +" fails at 3. Work goes from left to
  // right, so a bad first expression is reported before a later unclosed placeholder.
  const std::vector<Case> cases = {
      {"hello", "none"},
      {"", "none"},
      {"a }} b", "none"},
      {"cost $5 {{x}}", "none"},
      {"${{ x }}", "expr:x"},
      {" ${{ x }}", "text:  | expr:x"},
      {"${{ x }}!", "expr:x | text:!"},
      {"a ${{ x }} b ${{ y }}", "text:a  | expr:x | text: b  | expr:y"},
      {"${{x}}${{y}}", "expr:x | expr:y"},
      {"a ${{ x }} }}", "text:a  | expr:x | text: }}"},
      {"${{\n\t a + 1 \r}}", "expr:(a + 1)"},
      {"${{ }}", "!unexpected '' at 0 in ''"},
      {"cost ${{ 1 + }}", "!unexpected '' at 3 in '1 +'"},
      {"a ${{ x", "!unclosed ${{ in 'a ${{ x'"},
      {"a ${{ x }} ${{ y", "!unclosed ${{ in 'a ${{ x }} ${{ y'"},
      {"a ${{ 1 + }} ${{ y", "!unexpected '' at 3 in '1 +'"},
      {"${{ '}}' }}", "!unexpected \"'\" at 0 in \"'\""},
      {"${{ a ${{ b }}", "!unexpected '$' at 2 in 'a ${{ b'"},
  };
  for (const auto& c : cases) {
    // There are three outcomes: an error, success without a template when the text has no
    // placeholder, and a template. Hence the two checks before the double dereference.
    auto t = parse_template(c.text);
    std::string got;
    if (!t) {
      got = "!" + t.error();
    } else if (!*t) {
      got = "none";
    } else {
      got = parts_of(**t);
      // The template keeps its source text unchanged beside the parts.
      EXPECT_EQ((*t)->text, c.text);
    }
    EXPECT_EQ(got, c.parts) << c.text;
  }
}

ExprResult render(std::string_view text, EvalScope& scope) {
  auto t = parse_template(text);
  // EXPECT records the failure but does not stop, and ASSERT cannot be used in a function that
  // returns a value, so the next line leaves by hand.
  EXPECT_TRUE(t && *t) << text;
  if (!t || !*t) return std::unexpected(std::string("not a template"));
  return render_template(**t, scope);
}

TEST(ExprTemplate, OnePlaceholderAloneIsItsValueAndAnythingElseIsText) {
  test::NameScope scope(obj({
      {"l", list({1, "a"})},
      {"x", "X"},
      {"y", 2.5},
      {"n", nullptr},
      {"m", Value::missing()},
      {"f", Value::failed("boom")},
      {"g", Value::failed("second")},
      {"p", pend("draw[0]")},
      {"lf", list({1, Value::failed("inner")})},
      {"s", Value::step({1})},
      {"ls", list({Value::step({1})})},
  }));
  struct Case {
    std::string text;
    std::string expected;
  };
  // A lone placeholder keeps the type of its value, but a single leading space turns the whole
  // into text, with the list written as JSON inside it. Null and missing become empty text. In
  // mixed text the first failed value becomes the result, even from inside a list, while a step
  // value is an error there although it passes when alone.
  const std::vector<Case> cases = {
      {"${{ l }}", "[1,\"a\"]"},
      {" ${{ l }}", "\" [1,\\\"a\\\"]\""},
      {"${{ x }}!", "\"X!\""},
      {"${{x}}${{y}}", "\"X2.5\""},
      {"[${{ n }}|${{ m }}]", "\"[|]\""},
      {"${{ f }}", "{\"failed\":\"boom\"}"},
      {"a ${{ f }} ${{ g }}", "{\"failed\":\"boom\"}"},
      {"a ${{ lf }}", "{\"failed\":\"inner\"}"},
      {"${{ s }}", "null"},
      {"a ${{ s }}", "!" + std::string(kStepHint)},
      {"a ${{ ls }}", "!" + std::string(kStepHint)},
      {"a ${{ nothere }} ${{ alsonot }}", "!unknown name 'nothere'"},
      {"${{ 1 / 0 }} b", "!division by zero"},
  };
  for (const auto& c : cases) {
    auto v = render(c.text, scope);
    EXPECT_EQ(v ? json_of(*v) : "!" + v.error(), c.expected) << c.text;
  }
  // Rendering stops at the first failure: the second placeholder is never looked up.
  scope.lookups = 0;
  (void)render("${{ nothere }} ${{ x }}", scope);
  EXPECT_EQ(scope.lookups, 1);
}

TEST(ExprTemplate, PendingPartsMakeATextIdentity) {
  test::NameScope scope(obj({{"p", pend("draw[0]")}, {"f", Value::failed("boom")}, {"x", "X"}}));
  auto v = render("a ${{ p }} b", scope);
  ASSERT_TRUE(v && v->is_pending());
  // The identity is computed from all parts in order, literals included, so a change to the
  // surrounding text changes it as well.
  EXPECT_EQ(v->as_pending(), *call_identity("text", {Value("a "), pend("draw[0]"), Value(" b")}));
  auto again = render("a ${{ p }} b", scope);
  EXPECT_EQ(again->as_pending(), v->as_pending());
  // Pending wins over failed.
  auto both = render("${{ f }}${{ p }}", scope);
  ASSERT_TRUE(both && both->is_pending());
  // The failed value is not dropped: it goes into the identity as an ordinary part.
  EXPECT_EQ(both->as_pending(), *call_identity("text", {Value::failed("boom"), pend("draw[0]")}));
  // One pending placeholder alone stays that very value.
  auto alone = render("${{ p }}", scope);
  ASSERT_TRUE(alone && alone->is_pending());
  EXPECT_EQ(alone->as_pending(), ref_identity("draw[0]"));
}

TEST(ExprRunPromptScope, VariablesThenInputsAndNoSpecialNames) {
  RunPromptScope scope(obj({{"x", "var"}, {"shared", "from variables"}}),
                       obj({{"shared", "from inputs"}, {"topic", "cats"}, {"vars", "an input named vars"}}));
  struct Case {
    std::string text;
    std::string expected;
  };
  // "shared" is in both objects and the variables win. The words vars, inputs and steps have no
  // special meaning: vars resolves only because an input bears that name, and inputs.topic already
  // fails on its first name.
  const std::vector<Case> cases = {
      {"${{ x }}", "\"var\""},
      {"${{ shared }}", "\"from variables\""},
      {"${{ topic }}", "\"cats\""},
      {"${{ vars }}", "\"an input named vars\""},
      {"${{ inputs.topic }}", "!the prompt names 'inputs', which nobody gave it"},
      {"${{ steps.a }}", "!the prompt names 'steps', which nobody gave it"},
      {"${{ len(topic) }}", "4"},
  };
  for (const auto& c : cases) {
    auto v = render(c.text, scope);
    EXPECT_EQ(v ? json_of(*v) : "!" + v.error(), c.expected) << c.text;
  }
  // Holding a variable x does not make it reachable as a member of vars.
  RunPromptScope only_x(obj({{"x", 1}}), {});
  EXPECT_EQ(render("${{ vars.x }}", only_x).error(), "the prompt names 'vars', which nobody gave it");
}

TEST(ExprPromptRendering, DecodesStripsCommentsAndRenders) {
  RunPromptScope scope(obj({{"who", "world"}, {"l", list({1, 2})}}), obj({{"topic", "cats"}}));
  using Stage = PromptRenderError::Stage;
  auto ok = [&](std::string_view bytes) {
    auto r = render_prompt_bytes(bytes, "prompts/a.md", scope);
    EXPECT_TRUE(r) << bytes << ": " << (r ? "" : r.error().message);
    return r ? *r : std::string();
  };
  EXPECT_EQ(ok("Hello ${{ who }} about ${{ topic }}."), "Hello world about cats.");
  // The byte order mark is dropped, and a comment goes together with the newline right after it,
  // so "end" moves up to the same line.
  EXPECT_EQ(ok("\xEF\xBB\xBFplain text, no placeholders <!-- note -->\nend"),
            "plain text, no placeholders end");
  // Comments are removed before placeholders are looked for, so the broken one is never parsed.
  // What remains is a lone placeholder whose list value is still written out as JSON text.
  EXPECT_EQ(ok("<!-- ${{ broken -->\n${{ l }}"), "[1,2]");
  // Without its closing mark a comment is plain text, and the placeholder in it is rendered.
  EXPECT_EQ(ok("unterminated <!-- ${{ who }}"), "unterminated <!-- world");
  EXPECT_EQ(ok("${{ who }}"), "world");

  auto err = [&](std::string_view bytes) {
    auto r = render_prompt_bytes(bytes, "prompts/a.md", scope);
    EXPECT_FALSE(r) << bytes;
    return r ? PromptRenderError{} : r.error();
  };
  // The byte 0xFF cannot occur in UTF-8. Decoding comes first, so no expression is looked at, and
  // the message carries the name passed in.
  auto bad_utf8 = err("\xFF");
  EXPECT_EQ(bad_utf8.stage, Stage::Decode);
  EXPECT_EQ(bad_utf8.message, "prompts/a.md is not UTF-8 text");
  auto unclosed = err("a ${{ who");
  EXPECT_EQ(unclosed.stage, Stage::Expression);
  EXPECT_EQ(unclosed.message, "unclosed ${{ in 'a ${{ who'");
  // Parse errors and evaluation errors share the Expression stage; this one parses well and fails
  // only at the lookup.
  auto unknown = err("${{ nobody }}");
  EXPECT_EQ(unknown.stage, Stage::Expression);
  EXPECT_EQ(unknown.message, "the prompt names 'nobody', which nobody gave it");
}

TEST(ExprPromptRendering, ReadsTheFileFirst) {
  RunPromptScope scope(obj({{"who", "world"}}), {});
  // The process id keeps test processes running at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("expr_prompt_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  { std::ofstream(dir / "p.md") << "Hi ${{ who }}<!-- hidden -->\n!"; }
  // The stream that wrote the file was a temporary, so it has been flushed and closed by now.
  auto text = render_prompt_file(dir / "p.md", "prompts/p.md", scope);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, "Hi world!");
  // The message must show the display name given as second argument, not the temporary path.
  auto missing = render_prompt_file(dir / "gone.md", "prompts/gone.md", scope);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().stage, PromptRenderError::Stage::Read);
  EXPECT_EQ(missing.error().message, "cannot read prompts/gone.md: no such file");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zu::core
