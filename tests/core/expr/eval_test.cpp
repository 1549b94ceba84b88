/*
 * Evaluates expression texts against scopes of sample names and compares the canonical JSON of the
 * result, or the message of the refusal. The first tables cover operators and paths over plain
 * values, and a later test checks which identity a pending operand gives the result. StepScope and
 * RecordingScope replace the hooks of the scope to show which of them the evaluator calls, with
 * what and in which order. Each table case gets a new scope, so lookups and logs do not carry over
 * from one case to the next.
 */
#include "core/expr/eval.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/value/identity.hpp"
#include "support.hpp"

namespace zu::core {
namespace {

using test::eval_text;
using test::json_of;
using test::list;
using test::obj;
using test::pend;

// The parsed content is what path steps read first. When it is an object, it hides the file's own
// fields; when it is a list, fields such as kind still come from the file.
FileRef json_file(std::string name, JsonValue content) {
  FileRef f;
  f.digest = std::string(64, 'a');
  f.kind = "json";
  f.name = std::move(name);
  f.content = std::move(content);
  return f;
}

// Has no content, so its field steps can only reach the file's own fields, and indexing it is
// refused.
FileRef plain_file() {
  FileRef f;
  f.digest = std::string(64, 'b');
  f.kind = "image/png";
  f.name = "photo.png";
  f.key = "k1";
  return f;
}

// Three entries, of which b is missing, and a verdict for a alone. A step over the collection
// therefore has something to drop and a verdict to keep.
Collection two_entries() {
  Collection c;
  c.entries.push_back({"a", Value(obj({{"x", 1}}))});
  c.entries.push_back({"b", Value::missing()});
  c.entries.push_back({"c", Value(obj({{"x", 3}}))});
  c.verdicts.emplace("a", 0);
  return c;
}

ValueObject sample_names() {
  JsonObject content;
  content.emplace("kind", "doc");
  content.emplace("w", 3);
  return obj({
      {"o", Value(obj({{"a", 1}, {"s", "x"}}))},
      {"l", list({10, 20, 30})},
      {"t", "abc"},
      {"n", nullptr},
      {"m", Value::missing()},
      {"f", Value::failed("boom")},
      {"big", 1e308},
      {"inf", std::numeric_limits<double>::infinity()},
      {"nan", std::numeric_limits<double>::quiet_NaN()},
      {"doc", Value(json_file("doc.json", JsonValue(std::move(content))))},
      {"arr", Value(json_file("arr.json", JsonValue(JsonList{JsonValue(7), JsonValue("z")})))},
      {"plain", Value(plain_file())},
      {"c", Value(two_entries())},
      {"inputs", Value(obj({{"topic", "cats"}}))},
      {"tables", Value(obj({{"sizes", Value(obj({{"large", 1024}}))}}))},
  });
}

struct Case {
  std::string expr;
  std::string expected;  // canonical JSON of the value, or "!" and the message
};

void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    test::NameScope scope(sample_names());
    auto v = eval_text(c.expr, scope);
    // The exclamation mark keeps a refusal apart from a value, since canonical JSON does not start
    // with one.
    const std::string got = v ? json_of(*v) : "!" + v.error();
    EXPECT_EQ(got, c.expected) << c.expr;
  }
}

// Operands are checked from the left, and the first bad one names the error: t * inf complains of
// text, inf * t of a non-finite number. Comparison groups to the left, so 1 < 2 < 3 compares true
// with 3 and is refused. Text is ordered by character code, which puts 'Z' before 'a' and 'é'
// after 'z'. Zero never comes out negative, and dividing by -0 is refused like dividing by 0.
TEST(ExprEval, OperatorsAndTheirRefusals) {
  run_cases({
      {"-0", "0"},
      {"0 * -1", "0"},
      {"1 - 1", "0"},
      {"1 / 0", "!division by zero"},
      {"0 / 0", "!division by zero"},
      {"1 / -0", "!division by zero"},
      {"big * 10", "!* of a non-finite number"},
      {"big + big", "!+ of a non-finite number"},
      {"inf + 1", "!+ of a non-finite number"},
      {"-inf", "!- of a non-finite number"},
      {"-t", "!- needs numbers, not text"},
      {"7 / 2", "3.5"},
      {"2 + 3 * 4", "14"},
      {"'a' + 'b'", "\"ab\""},
      {"'a' + 1", "!+ needs numbers, not text"},
      {"1 + 'a'", "!+ needs numbers, not text"},
      {"l + 1", "!+ needs numbers, not a list"},
      {"m + 1", "!+ needs numbers, not a missing value"},
      {"1 - f", "!- needs numbers, not a failed result"},
      {"n * 2", "!* needs numbers, not null"},
      {"t * inf", "!* needs numbers, not text"},
      {"inf * t", "!* of a non-finite number"},
      {"'Z' < 'a'", "true"},
      {"'ab' < 'abc'", "true"},
      {"'abc' < 'abd'", "true"},
      {"'é' > 'z'", "true"},
      {"'b' <= 'b'", "true"},
      {"'b' >= 'c'", "false"},
      {"2 < '3'", "!< needs numbers, not text"},
      {"nan < 1", "!< of a non-finite number"},
      {"1 < 2 < 3", "!< needs numbers, not a boolean"},
      {"2 > 1", "true"},
      {"2 >= 2", "true"},
      {"null ?? 'd'", "\"d\""},
      {"o.zz ?? 'd'", "\"d\""},
      {"o['zz'] ?? 'd'", "\"d\""},
      {"m ?? 'd'", "\"d\""},
      {"'' ?? 'd'", "\"\""},
      {"0 ?? 'd'", "0"},
      {"false ?? 'd'", "false"},
      {"f ?? 'd'", "{\"failed\":\"boom\"}"},
      {"null || 0 || 'x'", "\"x\""},
      {"1 && 'y'", "\"y\""},
      {"'' && len(nothere)", "\"\""},
      {"0 && len(nothere)", "0"},
      {"1 || nothere", "1"},
      {"o ?? nothere", "{\"a\":1,\"s\":\"x\"}"},
      {"m || 'x'", "\"x\""},
      {"f && 'x'", "\"x\""},
      {"!null", "true"},
      {"!0", "true"},
      {"!''", "true"},
      {"!'0'", "false"},
      {"!f", "false"},
      {"!m", "true"},
      {"!nan", "false"},
      {"!l", "false"},
      {"1 == 1.0", "true"},
      {"1 == '1'", "false"},
      {"m == m", "true"},
      {"n == m", "false"},
      {"o == o", "true"},
      {"doc == doc", "true"},
      {"l != l", "false"},
      {"len(nothere) + 1", "!unknown name 'nothere'"},
      {"nothere.x ?? 1", "!unknown name 'nothere'"},
  });
}

// Negative indexes count from the end: in a list of three, -1 becomes 2 and reads 30, while -4
// becomes -1 and is outside. A number such as 0.0 is a whole number and is accepted. Missing and
// failed values pass through field and index steps unchanged, so m.x.y[3] is still missing, but .*
// is refused on them as on other plain values.
TEST(ExprEval, PathsOverEveryKind) {
  run_cases({
      {"l[2]", "30"},
      {"l[-1]", "30"},
      {"l[-3]", "10"},
      {"l[0.0]", "10"},
      {"l[3]", "!index 3 is outside a list of 3"},
      {"l[-4]", "!index -4 is outside a list of 3"},
      {"l[1.5]", "!a list index must be a whole number, not 1.5"},
      {"l[inf]", "!a list index must be a whole number, not Infinity"},
      {"l['1']", "!a list index must be a whole number, not text"},
      {"o.a", "1"},
      {"o['s']", "\"x\""},
      {"o.name", "!no field 'name'"},
      {"o['name']", "!no entry 'name'"},
      {"o[1]", "!no entry 1"},
      {"o.a.b", "!a number has no field 'b'"},
      {"n.x", "!null has no field 'x'"},
      {"t.x", "!text has no field 'x'"},
      {"l.x", "!a list has no field 'x'"},
      {"true.x", "!a boolean has no field 'x'"},
      {"t[0]", "!text cannot be indexed"},
      {"n[0]", "!null cannot be indexed"},
      {"m.x.y[3]", "{\"missing\":true}"},
      {"f.x[0].y", "{\"failed\":\"boom\"}"},
      {"m.*", "!.* applies to a repeated step"},
      {"f.*", "!.* applies to a repeated step"},
      {"l.*", "!.* applies to a repeated step"},
      {"c.*", "!.* applies to a repeated step"},
      {"doc.kind", "\"doc\""},
      {"doc.w", "3"},
      {"doc.digest", "!doc.json has no field 'digest'"},
      {"doc['w']", "3"},
      {"doc['q']", "!no entry 'q'"},
      {"doc.q ?? 'd'", "\"d\""},
      {"doc['q'] ?? 'd'", "\"d\""},
      {"arr[1]", "\"z\""},
      {"arr[-2]", "7"},
      {"arr[2]", "!index 2 is outside a list of 2"},
      {"arr.kind", "\"json\""},
      {"plain.kind", "\"image/png\""},
      {"plain.digest", "\"" + std::string(64, 'b') + "\""},
      {"plain.key", "\"k1\""},
      {"arr.key", "null"},
      {"plain.width", "!a file has no field 'width'; use facts(file).width"},
      {"plain[0]", "!photo.png cannot be indexed"},
      {"c.x", "{\"collection\":[[\"a\",1],[\"c\",3]]}"},
      {"c['b']", "{\"missing\":true}"},
      {"c[1].y", "{\"missing\":true}"},
      {"c['a'].x", "1"},
      {"c[-1].x", "3"},
      {"c['q']", "!no instance 'q'"},
      {"c[3]", "!no instance 3"},
      {"c[true]", "!no instance True"},
      {"inputs.topic", "\"cats\""},
      {"inputs.nothere ?? 'x'", "!no field 'nothere'"},
      {"tables.nothere ?? 'x'", "!no field 'nothere'"},
      {"tables.sizes.small ?? 'x'", "\"x\""},
      {"(o).zz ?? 'x'", "\"x\""},
  });
}

TEST(ExprEval, FieldOverCollectionKeepsVerdictsAndDropsMissing) {
  test::NameScope scope(sample_names());
  auto v = eval_text("c.x", scope);
  ASSERT_TRUE(v) << v.error();
  ASSERT_TRUE(v->is_collection());
  EXPECT_EQ(v->as_collection().entries.size(), 2u);
  // The verdict belongs to a, which is still in the result, so it is carried along unchanged.
  EXPECT_EQ(v->as_collection().verdicts.size(), 1u);
  // An entry whose field is refused (not missing) ends the step.
  auto refused = eval_text("c.x.q", scope);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "a number has no field 'q'");
}

// A pending operand turns the result into an identity computed from the operator and its operands,
// so the same expression gives the same identity before the value is known.
TEST(ExprEval, PendingOperandsMakeStableIdentities) {
  auto names = sample_names();
  names.emplace("p", pend("draw[0]"));
  names.emplace("q", pend("edit[1]"));
  names.emplace("lp", list({1, pend("draw[0]")}));

  auto eval = [&](std::string_view text) {
    test::NameScope scope(names);
    return eval_text(text, scope);
  };
  auto identity = [&](std::string_view text) {
    // A result that is not pending is reported here with its text, and the empty identity returned
    // then lets the remaining checks run.
    auto v = eval(text);
    EXPECT_TRUE(v && v->is_pending()) << text << ": " << (v ? json_of(*v) : v.error());
    return v && v->is_pending() ? v->as_pending() : ValueIdentity{};
  };
  // These must name the same references as p and q above, or none of the expected identities
  // match.
  const ValueIdentity p = ref_identity("draw[0]");
  const ValueIdentity q = ref_identity("edit[1]");

  // Steps and operators on one pending value derive from its identity alone. Indexing and
  // two-sided operators are calls over both operands in order, including the side that is already
  // known.
  EXPECT_EQ(identity("p.name"), *derived_identity(p, "field", {Value("name")}));
  EXPECT_EQ(identity("p.*"), *derived_identity(p, "every", {}));
  EXPECT_EQ(identity("!p"), *derived_identity(p, "!", {}));
  EXPECT_EQ(identity("-p"), *derived_identity(p, "-", {}));
  // The list is known but the position is not, so the whole list goes into the identity.
  EXPECT_EQ(identity("l[p]"), *call_identity("index", {list({10, 20, 30}), Value(p)}));
  EXPECT_EQ(identity("p[0]"), *call_identity("index", {Value(p), Value(0)}));
  EXPECT_EQ(identity("p + 1"), *call_identity("+", {Value(p), Value(1)}));
  EXPECT_EQ(identity("1 < q"), *call_identity("<", {Value(1), Value(q)}));
  EXPECT_EQ(identity("p ?? 'd'"), *call_identity("??", {Value(p), Value("d")}));
  EXPECT_EQ(identity("p || 'd'"), *call_identity("||", {Value(p), Value("d")}));
  EXPECT_EQ(identity("0 || q"), *call_identity("||", {Value(0), Value(q)}));
  EXPECT_EQ(identity("1 && q"), *call_identity("&&", {Value(1), Value(q)}));
  EXPECT_EQ(identity("p == 1"), *call_identity("==", {Value(p), Value(1)}));
  // Equality looks inside lists, so one pending element makes the comparison pending.
  EXPECT_EQ(identity("lp != 1"), *call_identity("!=", {list({1, Value(p)}), Value(1)}));
  // The same expression over the same operands, and the waits of both sides.
  EXPECT_EQ(identity("p * q"), identity("p * q"));
  // Operands are not sorted, even where multiplication would give the same number.
  EXPECT_NE(identity("p * q").digest, identity("q * p").digest);
  EXPECT_EQ(identity("p * q").pending, (PendingSet{"draw[0]", "edit[1]"}));
  // A null or missing left side gives the right side itself.
  EXPECT_EQ(identity("null ?? q"), q);
  EXPECT_EQ(identity("o.zz ?? q"), q);
  // Decided left sides never look right; pending inside containers does not make arithmetic pending.
  EXPECT_EQ(json_of(*eval("1 || p")), "1");
  // The operand is refused for being a list before its elements matter; waiting could not turn it
  // into a number.
  EXPECT_EQ(eval("lp + 1").error(), "+ needs numbers, not a list");
  EXPECT_EQ(eval("lp < 1").error(), "< needs numbers, not a list");
}

// Hands out step references: s1 has the result 5, s2 has no single result, s3 fails.
class StepScope : public test::NameScope {
 public:
  StepScope() : NameScope(test::obj({{"p", test::pend("draw[0]")}})) {}
  // The step names are answered here; p and unknown names fall through to the base scope.
  ExprResult lookup(std::string_view name) override {
    if (name == "s1") return Value::step({1});
    if (name == "s2") return Value::step({2});
    if (name == "s3") return Value::step({3});
    if (name == "ls") return test::list({Value::step({1})});
    return NameScope::lookup(name);
  }
  // The step hooks return a text made of their own name and arguments, so the expected value shows
  // which one ran.
  ExprResult step_field(StepHandle s, std::string_view name) override {
    return Value("field " + std::to_string(s.id) + " " + std::string(name));
  }
  ExprResult step_every(StepHandle s) override { return Value("every " + std::to_string(s.id)); }
  // A pending key arrives here as it is: s1[p] is the scope's business and does not become a
  // pending index call.
  ExprResult step_index(StepHandle s, Value key) override {
    return Value("index " + std::to_string(s.id) + " " + (key.is_pending() ? "pending" : value_repr(key)));
  }
  // Gives the three outcomes a caller has to handle: a value, the general step hint, and an error
  // of the step's own.
  ExprResult step_result(StepHandle s) override {
    if (s.id == 1) return Value(5);
    if (s.id == 2) return step_hint_error();
    return std::unexpected(std::string("step 3 broke"));
  }
};

TEST(ExprEval, StepReferencesGoToTheScope) {
  struct StepCase {
    std::string expr;
    std::string expected;
  };
  const std::vector<StepCase> cases = {
      {"s1.outputs", "\"field 1 outputs\""},
      {"s1.*", "\"every 1\""},
      {"s1['k']", "\"index 1 'k'\""},
      {"s1[p]", "\"index 1 pending\""},
      {"s1 == 5", "true"},
      {"5 != s1", "false"},
      {"s2 == s2", "true"},
      {"s2 == s1", "false"},
      {"s3 == 1", "!step 3 broke"},
      {"s1 + 1", "!+ needs numbers, not a step"},
      {"!s2", "false"},
      {"s2 ?? 1", "null"},
  };
  for (const auto& c : cases) {
    StepScope scope;
    auto v = eval_text(c.expr, scope);
    EXPECT_EQ(v ? json_of(*v) : "!" + v.error(), c.expected) << c.expr;
  }
  // Pending calls settle step references first; one without a result is the step hint.
  StepScope scope;
  // Unlike s1 + 1, this is not refused: with p pending the call is recorded, and s1 enters it as
  // 5.
  auto settled = eval_text("p + s1", scope);
  ASSERT_TRUE(settled && settled->is_pending());
  EXPECT_EQ(settled->as_pending(), *call_identity("+", {test::pend("draw[0]"), Value(5)}));
  // Settling reaches into lists, so the step inside ls is replaced by 5 before the identity is
  // computed.
  auto nested = eval_text("p == ls", scope);
  ASSERT_TRUE(nested && nested->is_pending());
  EXPECT_EQ(nested->as_pending(), *call_identity("==", {test::pend("draw[0]"), test::list({5})}));
  EXPECT_EQ(eval_text("p + s2", scope).error(), kStepHint);
  EXPECT_EQ(eval_text("p + s3", scope).error(), "step 3 broke");
}

// Records the calls of the reference record, as the expansion scope sees them.
class RecordingScope : public test::NameScope {
 public:
  using NameScope::NameScope;
  ExprResult lookup(std::string_view name) override {
    // Logged before the base scope is asked, so a lookup that fails is in the log too.
    log += "lookup:" + std::string(name) + " ";
    return NameScope::lookup(name);
  }
  // Each hook adds one word and a space, which makes the log a record of order as well as of
  // calls.
  void open_reference() override { log += "open "; }
  void note_segment(std::string_view s) override { log += "note:" + std::string(s) + " "; }
  void forget_segments() override { log += "forget "; }
  void close_reference(bool ok) override { log += ok ? "close:ok " : "close:fail "; }
  std::string log;
};

// Field names and text keys are noted as they are read; a key held in a name is looked up first,
// so a[i] logs lookup:i and then note:k. Indexing the list with j notes nothing and is followed by
// forget. A bare name such as i opens no reference.
TEST(ExprEval, PathsReportWhatTheyReadInOrder) {
  auto names = test::obj({
      {"a", Value(test::obj({{"k", Value(test::obj({{"b", test::list({5})}}))}}))},
      {"i", "k"},
      {"j", 0},
  });
  struct PathCase {
    std::string expr;
    std::string log;
  };
  const std::vector<PathCase> cases = {
      {"a[i].b[j]", "open lookup:a lookup:i note:k note:b lookup:j forget close:ok "},
      {"a.k.zz ?? 1", "open lookup:a note:k note:zz forget close:ok "},
      {"a.zz.b", "open lookup:a note:zz close:fail "},
      {"a[a.k.b[0]]", "open lookup:a open lookup:a note:k note:b forget close:ok forget close:fail "},
      {"i", "lookup:i "},
  };
  for (const auto& c : cases) {
    RecordingScope scope(names);
    (void)eval_text(c.expr, scope);
    EXPECT_EQ(scope.log, c.log) << c.expr;
  }
}

TEST(ExprEval, FirstFailureEndsEvaluation) {
  test::NameScope scope(sample_names());
  auto v = eval_text("concat(t, nothere, alsonothere)", scope);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), "unknown name 'nothere'");
  // One lookup for t and one for nothere; alsonothere is never reached.
  EXPECT_EQ(scope.lookups, 2);
}

// Emptiness counts differently by kind: an empty object is false, an empty collection true. A file
// is true even without content, and a step is true without being asked for its result.
TEST(ExprEval, TruthAndKindWords) {
  EXPECT_FALSE(truthy(Value(-0.0)));
  EXPECT_TRUE(truthy(Value(std::numeric_limits<double>::quiet_NaN())));
  EXPECT_TRUE(truthy(Value(plain_file())));
  EXPECT_TRUE(truthy(Value::step({0})));
  EXPECT_FALSE(truthy(Value(ValueObject())));
  EXPECT_TRUE(truthy(Value(Collection())));
  // These are the words that refusals are built from, as in "needs numbers, not a missing value",
  // so changing one changes those messages.
  EXPECT_EQ(kind_word(Value(Collection())), "a collection");
  EXPECT_EQ(kind_word(test::pend("x")), "a pending value");
  EXPECT_EQ(kind_word(Value::step({0})), "a step");
  EXPECT_EQ(kind_word(Value::missing()), "a missing value");
}

}  // namespace
}  // namespace zu::core
