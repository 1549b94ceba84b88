/*
 * Sends a host session the requests and notifications of a node, then checks the answers and what
 * the session has kept. Facts, marks, the closed and stopped states and the first engine fault
 * live in the session and outlast a single request, so no two tests share a rig. A request is
 * admitted before its method is looked at, and its run_id and members are checked before anything
 * is kept. Notifications give no answer, so their effect is read from the lines the rig collects.
 */
#include <gtest/gtest.h>

#include <string>

#include "session_rig.hpp"

namespace zu::testing {
namespace {

// Deeply nested lists: `depth` brackets around a 0.
std::string nested(std::size_t depth) { return std::string(depth, '[') + "0" + std::string(depth, ']'); }

TEST(NodeRequestDispatch, ChecksComeBeforeAnyHandler) {
  struct Case {
    const char* method;
    const char* params;  // nullptr: no params member
    const char* answer;
  };
  // Method names match exactly, so Fact is not fact. progress is refused here because it is served
  // as a notification and not as a request. Params that are a list, or absent, are answered like
  // an object without a run_id.
  const Case cases[] = {
      {"tool.invoke", R"({"run_id":"0123456789abcdef-1"})", "-32601 the engine serves no tool.invoke here"},
      {"Fact", R"({"run_id":"0123456789abcdef-1"})", "-32601 the engine serves no Fact here"},
      {"progress", R"({"run_id":"0123456789abcdef-1"})", "-32601 the engine serves no progress here"},
      {"fact", "[]", "-32602 fact names its run_id"},
      {"fact", nullptr, "-32602 fact names its run_id"},
      {"annotate", R"({"run_id":7})", "-32602 annotate names its run_id"},
      {"fact", R"({"run_id":"other-2","name":"a","value":1})", "-32602 no run other-2 is pending on this host"},
      {"fact", R"({"run_id":"0123456789abcdef-1","name":"a","value":1,"x":2})",
       "-32602 fact: it has a member x, which is not one of run_id, name, value"},
  };
  SessionRig rig;
  for (const Case& c : cases) {
    auto params = c.params ? std::optional<core::JsonValue>(json(c.params)) : std::nullopt;
    std::string got = answer_text(rig.request(c.method, params));
    if (std::string_view(c.answer).starts_with("-32602 fact: "))
      EXPECT_TRUE(got.starts_with("-32602 fact: ")) << got;
    else
      EXPECT_EQ(got, c.answer) << c.method;
  }
  // The refused facts carry a usable name and value, so an empty store shows that they were turned
  // away before being kept.
  EXPECT_TRUE(rig.session->session_lock_read().empty());
}

TEST(NodeRequestDispatch, StoppedClosedAndUnadmittedAnswerTheStop) {
  {
    SessionRig rig;
    rig.session->set_closed();
    EXPECT_EQ(answer_text(rig.ask("fact", R"({"run_id":"0123456789abcdef-1","name":"a","value":1})")),
              "-32002 the run was stopped");
  }
  {
    SessionRig rig;
    // The call raises the stop and returns whether it was raised already: false the first time,
    // true the second.
    EXPECT_FALSE(rig.session->stop_session_raised());
    EXPECT_TRUE(rig.session->stop_session_raised());
    EXPECT_EQ(answer_text(rig.ask("fact", R"({"run_id":"0123456789abcdef-1","name":"a","value":1})")),
              "-32002 the run was stopped");
    EXPECT_FALSE(rig.stop().raised()) << "a step's stop leaves the run alone";
  }
  {
    SessionRig rig;
    rig.services()->admission->close_admission();
    // Admission comes before the method.
    EXPECT_EQ(answer_text(rig.ask("no.such", R"({})")), "-32002 the run was stopped");
  }
}

TEST(NodeRequestDispatch, AdmissionIsTakenWhenTheRequestArrives) {
  SessionRig rig;
  // The lazy work is made now; admission closing before it runs does not refuse it.
  auto work = rig.session->serve_request("fact", json(R"({"run_id":"0123456789abcdef-1","name":"n","value":1})"));
  rig.services()->admission->close_admission();
  auto answer = rt::testing::run_on(rig.executor(), [w = std::move(work)]() mutable { return std::move(w); });
  EXPECT_EQ(answer_text(answer), "ok {}");
  // With the guard released, the run's drain completes.
  rt::testing::run_on(rig.executor(), [a = rig.services()->admission]() -> boost::asio::awaitable<void> {
    // This wait returns once no admitted request is left. A guard still held after the answer
    // would leave the test hanging here.
    co_await a->wait_admission_drained();
  });
}

TEST(NodeFacts, KeptInOrderAndRefusedWhereTheRecordCannotHoldThem) {
  SessionRig rig;
  // The name is encoded here, but value goes in as raw JSON, so a case can pass any shape,
  // including deep nesting.
  auto fact = [&](std::string name, std::string value) {
    return answer_text(rig.ask(
        "fact", R"({"run_id":"0123456789abcdef-1","name":)" + core::canonical_json(core::JsonValue(name)) +
                    R"(,"value":)" + value + "}"));
  };
  EXPECT_EQ(fact("a", "1"), "ok {}");
  EXPECT_EQ(fact("b", "[1]"), "ok {}");
  // A second fact called a replaces the value of the first and adds no new entry, which the names
  // and the last check confirm.
  EXPECT_EQ(fact("a", R"("again")"), "ok {}");
  EXPECT_EQ(fact("cost_usd", "1"), "-32602 cost_usd is the engine's own fact; name yours otherwise");
  EXPECT_EQ(fact("", "1"), "-32602 a fact has a name");
  EXPECT_EQ(fact("f", R"({"x":[{"missing":true}]})"),
            "-32602 fact f.x[0]: an object holding only `missing` in this shape is reserved for ZU's own values");
  // nested(509) has exactly the 509 levels allowed and nested(510) one more, so the two lines hold
  // the limit from both sides.
  EXPECT_EQ(fact("deep", nested(509)), "ok {}");
  EXPECT_EQ(fact("deeper", nested(510)),
            "-32602 fact deeper is nested deeper than 509 levels, which the run's record cannot hold");
  core::JsonObject facts = rig.session->session_lock_read();
  std::vector<std::string> names;
  for (const auto& [name, value] : facts) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "deep"}));
  EXPECT_EQ(facts.at("a"), core::JsonValue("again"));
}

TEST(NodeMarks, CheckedWrittenAndKeptInArrivalOrder) {
  SessionRig rig;
  auto annotate = [&](std::string mark) {
    return answer_text(rig.ask("annotate", R"({"run_id":"0123456789abcdef-1","mark":)" + mark + "}"));
  };
  EXPECT_EQ(annotate(R"({"shape":"point","at":[0.5,0.5],"label":"one"})"), "ok {}");
  EXPECT_EQ(annotate(R"({"shape":"point","at":[0.5,1.2]})"),
            "-32602 a mark's at lies in fractions of the image from 0 to 1, not 1.2");
  EXPECT_TRUE(annotate(R"({"shape":"box","box":[0,0,1]})").starts_with("-32602 annotate: "));
  EXPECT_EQ(annotate(R"({"shape":"box","box":[0,0,1,1],"note":{"file":")" + std::string(64, 'a') + R"("}})"),
            "-32602 mark.note: an object holding only `file` in this shape is reserved for ZU's own values");
  // The mark's own object is a level too: around nested(509) it makes 510, one too many, although
  // the same list passes as the value of a fact.
  EXPECT_EQ(annotate(R"({"shape":"box","box":[0,0,1,1],"deep":)" + nested(509) + "}"),
            "-32602 mark is nested deeper than 509 levels, which the run's record cannot hold");
  EXPECT_EQ(annotate(R"({"tag":"two"})"), "ok {}");
  // Four annotations were refused in between, and the two accepted ones must stand alone and in
  // the order they arrived. The second shows that a mark may have a tag and no shape.
  auto marks = rig.session->session_lock_collect();
  ASSERT_EQ(marks.size(), 2u);
  EXPECT_EQ(marks[0].label, "one");
  EXPECT_EQ(marks[1].tag, "two");
}

TEST(NodeProgress, OneLinePerNotificationOfTheOpenRun) {
  SessionRig rig;
  auto progress = [&](std::string_view params) {
    rig.session->serve_notification("progress", json(params));
  };
  // A fraction of 0.125 is 12.5 percent and is shown rounded up to 13. The 1.5 in the next line is
  // not capped and gives 150.
  progress(R"({"run_id":"0123456789abcdef-1","text":"half","fraction":0.125})");
  progress(R"({"run_id":"0123456789abcdef-1","text":"over","fraction":1.5})");
  progress(R"({"run_id":"0123456789abcdef-1","text":"plain","fraction":null})");
  progress(R"({"run_id":"0123456789abcdef-1","text":"bare"})");
  // From here on nothing may be written: a run that is not open, a text that is not a string, and
  // an unknown notification are dropped without an answer.
  progress(R"({"run_id":"another-1","text":"not ours"})");
  progress(R"({"run_id":"0123456789abcdef-1","text":7})");
  rig.session->serve_notification("other", json(R"({"run_id":"0123456789abcdef-1","text":"x"})"));
  EXPECT_EQ(rig.lines->lines(),
            (std::vector<std::string>{"s#1: half (13%)\n", "s#1: over (150%)\n", "s#1: plain\n", "s#1: bare\n"}));
  // Closing the session silences progress as well, so the count stays at the four lines from
  // before.
  rig.session->set_closed();
  progress(R"({"run_id":"0123456789abcdef-1","text":"late"})");
  EXPECT_EQ(rig.lines->lines().size(), 4u);
}

TEST(HostSession, TheFirstEngineFaultIsKept) {
  SessionRig rig;
  EXPECT_FALSE(rig.session->session_lock_take().has_value());
  rt::RpcError first = rig.session->session_insert_locked("first fault");
  EXPECT_EQ(first.code, -32099);
  EXPECT_EQ(first.message, "first fault");
  EXPECT_FALSE(first.data.has_value());
  // The second fault is still answered with its own message. Just the kept text stays with the
  // first.
  EXPECT_EQ(rig.session->session_insert_locked("second fault").message, "second fault");
  EXPECT_EQ(rig.session->session_lock_take(), "first fault");
  // Reading the fault does not clear it, so a second read gives the same text.
  EXPECT_EQ(rig.session->session_lock_take(), "first fault");
  // The host road's view reads the same stores.
  EXPECT_EQ(rig.session->recorded_failure(), "first fault");
}

}  // namespace
}  // namespace zu::testing
