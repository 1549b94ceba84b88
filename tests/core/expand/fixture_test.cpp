// Small workflows and the plans they expand to. Each file under fixtures/expand/cases holds a workflow,
// what planning is given besides it (inputs, project files, default routes, takes, known results),
// and what the plan must show: the instance list, members of instance objects, outputs, the
// estimate, and the problems, in order.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "core/plan/plan_document.hpp"
#include "support.hpp"

namespace zu::core {
namespace {

namespace fs = std::filesystem;
using testing::kExpandFixtures;
using testing::load_case;
using testing::NoCache;
using testing::PlanFixture;
using testing::workflow_of;

// A missing name gives null, which check_case uses to tell an expectation the case leaves out from
// one it states.
const JsonValue* member(const JsonValue& v, std::string_view name) { return v.find(name); }

bool is_digest_text(const JsonValue& v) { return v.is_text() && is_digest(v.as_text()); }

// Equal, where the expectation's text "<digest>" stands for any digest.
bool matches(const JsonValue& expected, const JsonValue& actual);

// Each expected object names members that the actual object at its position must hold, in a list as
// long as the actual one.
void expect_listed(const JsonValue& expected, const JsonValue& actual, std::string_view what) {
  // Besides comparing lengths, this keeps the index k below inside both lists. A failed ASSERT
  // leaves only this helper, so check_case goes on to its next section.
  ASSERT_EQ(expected.as_list().size(), actual.as_list().size()) << what << ": " << compact_json(actual);
  for (std::size_t k = 0; k < expected.as_list().size(); ++k) {
    // The walk is over the expected names, so members the case does not mention pass unseen: {id:
    // a} accepts an object that also has a state. That leniency ends at this level, because
    // matches wants nested objects to agree in full.
    for (const auto& [name, value] : expected.as_list()[k].as_object()) {
      const JsonValue* got = member(actual.as_list()[k], name);
      ASSERT_NE(got, nullptr) << what << "[" << k << "] has no " << name;
      EXPECT_TRUE(matches(value, *got)) << what << "[" << k << "]." << name << ": expected " << compact_json(value)
                                        << ", got " << compact_json(*got);
    }
  }
}

bool matches(const JsonValue& expected, const JsonValue& actual) {
  // Tested before the general comparisons so that the placeholder never falls through to plain
  // equality. As lists and objects recurse into this function, it works at any depth.
  if (expected.is_text() && expected.as_text() == "<digest>") return is_digest_text(actual);
  if (expected.is_object() && actual.is_object()) {
    // Equal sizes, together with every expected name being found below, mean that both objects
    // have the same names. Without this, an extra member in the actual object would go unnoticed.
    if (expected.as_object().size() != actual.as_object().size()) return false;
    for (const auto& [name, value] : expected.as_object()) {
      const JsonValue* other = actual.find(name);
      if (!other || !matches(value, *other)) return false;
    }
    return true;
  }
  if (expected.is_list() && actual.is_list()) {
    const auto& a = expected.as_list();
    const auto& b = actual.as_list();
    // Lists are compared position by position, so order counts, and equal lengths are needed
    // before b[k] can be read.
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k) {
      if (!matches(a[k], b[k])) return false;
    }
    return true;
  }
  // Scalars end up here, and so do values of two different kinds, such as a list against an
  // object.
  return expected == actual;
}

// Each problem becomes a [where, message] pair, the form the cases write. Order and repeats are
// kept, so both count in the comparison.
JsonValue problem_list(const std::vector<Problem>& problems) {
  JsonList out;
  for (const Problem& p : problems) out.emplace_back(JsonList{JsonValue(p.where), JsonValue(p.message)});
  return out;
}

// Reads one case, lets load_case fill the fixture from it, plans, and compares the plan with the
// sections under `expect`. A section left out is not checked, except `problems`, whose absence
// means that there must be none.
void check_case(const fs::path& file) {
  // All cases run inside one TEST, so this trace is what ties a failure, even one inside
  // expect_listed, to its file.
  SCOPED_TRACE(file.filename().string());
  auto doc = read_yaml_file(file, file.filename().string());
  ASSERT_TRUE(doc) << doc.error().message;
  PlanFixture f;
  load_case(*doc, file, f);
  PlanningRequest request{f.inputs_view(), f.known, std::nullopt, std::nullopt};
  NoCache cache;
  // With a null runner, an at: plan step that is ready to run is reported as a problem instead of
  // being run. Results a case needs from such steps have to come from f.known.
  auto graph = plan_workflow(request, nullptr, cache);
  ASSERT_TRUE(graph) << graph.error().message;
  const JsonValue plan = plan_output_json(*graph, *f.workflow);
  const JsonValue& expect = *member(*doc, "expect");

  const auto& instances = member(plan, "instances")->as_list();
  if (const JsonValue* ids = member(expect, "ids")) {
    JsonList actual;
    for (const JsonValue& i : instances) actual.push_back(*member(i, "id"));
    EXPECT_EQ(JsonValue(actual), *ids) << "instance ids " << compact_json(JsonValue(actual));
  }
  // Unlike `ids`, which is the whole list in order, this section picks instances by id and checks
  // only the fields it names.
  if (const JsonValue* wanted = member(expect, "instances")) {
    for (const auto& [id, fields] : wanted->as_object()) {
      auto it = std::find_if(instances.begin(), instances.end(),
                             [&](const JsonValue& i) { return member(i, "id")->as_text() == id; });
      // Stops this case before the end iterator is followed; the loop in the TEST still goes on to
      // the next file.
      ASSERT_NE(it, instances.end()) << "no instance " << id;
      for (const auto& [name, value] : fields.as_object()) {
        const JsonValue* actual = member(*it, name);
        // A null `reason` says that the member must be missing altogether. For other names a null
        // is an ordinary value that the member has to be present to equal.
        if (value.is_null() && name == "reason") {
          EXPECT_EQ(actual, nullptr) << id << "." << name;
          continue;
        }
        ASSERT_NE(actual, nullptr) << id << " has no " << name;
        EXPECT_TRUE(matches(value, *actual))
            << id << "." << name << ": expected " << compact_json(value) << ", got " << compact_json(*actual);
      }
    }
  }
  const JsonValue no_problems{JsonList{}};
  const JsonValue* problems = member(expect, "problems");
  EXPECT_EQ(problem_list(graph->problems), problems ? *problems : no_problems)
      << "problems " << compact_json(problem_list(graph->problems));
  if (const JsonValue* recorded = member(expect, "expansion_problems")) {
    EXPECT_EQ(problem_list(graph->expansion_problems), *recorded)
        << "expansion problems " << compact_json(problem_list(graph->expansion_problems));
  }
  // Built from the graph rather than from the plan document, and compared by plain equality, so
  // "<digest>" stands for nothing here.
  if (const JsonValue* outputs = member(expect, "outputs")) {
    JsonObject actual;
    for (const auto& [name, value] : graph->outputs) actual.insert_or_assign(name, value_to_json(value, false));
    EXPECT_EQ(JsonValue(actual), *outputs) << "outputs " << compact_json(JsonValue(actual));
  }
  if (const JsonValue* estimate = member(expect, "estimate")) {
    EXPECT_EQ(*member(plan, "estimate"), *estimate) << "estimate " << compact_json(*member(plan, "estimate"));
  }
  if (const JsonValue* pending = member(expect, "pending")) expect_listed(*pending, *member(plan, "pending"), "pending");
  if (const JsonValue* scopes = member(expect, "scopes")) expect_listed(*scopes, *member(plan, "scopes"), "scopes");
  // Only the `uses` texts are compared, not what the plan says of each type.
  if (const JsonValue* types = member(expect, "types")) {
    JsonList actual;
    for (const auto& [uses, type] : member(plan, "types")->as_object()) actual.emplace_back(uses);
    EXPECT_EQ(JsonValue(actual), *types);
  }
}

TEST(ExpandFixtures, EachWorkflowExpandsToItsPlan) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(kExpandFixtures / "cases")) {
    if (entry.path().extension() == ".yaml") files.push_back(entry.path());
  }
  // directory_iterator gives entries in no fixed order; sorting makes the order of cases, and so
  // of failures, the same everywhere.
  std::sort(files.begin(), files.end());
  // Without this, an empty folder would pass with nothing checked.
  ASSERT_FALSE(files.empty());
  for (const fs::path& file : files) check_case(file);
}

}  // namespace
}  // namespace zu::core
