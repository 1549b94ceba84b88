// Capability nodes: the request built from with-values, the one paid call through the caller, and
// the answer mapped onto ports and facts; and the task that carries a node's own paid call.

#include <gtest/gtest.h>

#include "runtime/async/task.hpp"
#include "runtime/executor/capability_node.hpp"
#include "runtime/store/read_whole.hpp"
#include "step_rig.hpp"

namespace zu::testing {
namespace {

core::Value file_value(const core::FileRef& f) { return core::Value(f); }

TEST(CapabilityRequest, ParamsThenInputsAndTheRefusals) {
  StepRig rig;
  core::FileRef picture = rig.stored_file("px", "a.png");
  core::FileRef schema = rig.stored_file(R"({"type":"object"})", "schema.json", "json");
  core::FileRef broken = rig.stored_file("{nope", "bad.json", "json");
  // The file starts with a UTF-8 byte order mark, which must not reach the prompt. The literal is
  // split because the d of draw is a hex digit and would otherwise be read as part of the last
  // escape.
  core::FileRef prompt = rig.stored_file("\xEF\xBB\xBF" "draw a cat", "p.txt", "text/plain");
  core::Collection keyed;
  keyed.entries.push_back({"b", file_value(picture)});
  keyed.entries.push_back({"a", file_value(picture)});
  struct Case {
    const char* type;
    core::ValueObject with;
    std::string expected;  // the request's canonical JSON, or the refusal
  };
  std::string marker = R"({"file":")" + picture.digest + R"("})";
  // A null inside a list is dropped, so picture, null, picture sends two markers; a null for the
  // whole input leaves the member out. A refusal names the place, such as image[1]. The same
  // schema file is used twice: as the input schema it goes as a marker, as the param system as its
  // parsed content.
  std::vector<Case> cases = {
      // Inputs come after params whatever the with order; vars and undeclared names are not sent.
      {"image.edit",
       {{"image", file_value(picture)}, {"prompt", core::Value("x")}, {"vars", core::Value(1)}, {"other", core::Value(2)}},
       R"({"image":)" + marker + R"(,"prompt":"x"})"},
      {"image.edit", {{"image", core::Value(core::ValueList{file_value(picture), core::Value(nullptr), file_value(picture)})}},
       R"({"image":[)" + marker + "," + marker + "]}"},
      {"image.edit", {{"image", core::Value(keyed)}}, R"({"image":{"a":)" + marker + R"(,"b":)" + marker + "}}"},
      {"image.edit", {{"image", core::Value(nullptr)}}, "{}"},
      {"image.edit", {{"image", core::Value(3)}}, "input image holds a number, not a file"},
      {"image.edit", {{"image", core::Value(core::ValueList{file_value(picture), core::Value("t")})}},
       "input image[1] holds text, not a file"},
      // A JSON or text file param goes as its content; a file input always as its marker.
      {"structured.generate",
       {{"schema", file_value(schema)}, {"system", file_value(schema)}, {"prompt", file_value(prompt)}},
       R"({"prompt":"draw a cat","schema":{"file":")" + schema.digest + R"("},"system":{"type":"object"}})"},
      {"structured.generate", {{"system", file_value(broken)}}, "bad.json is not JSON: "},
      {"structured.generate", {{"prompt", core::Value::pending({std::string(64, 'a'), {"x#1"}})}},
       "prompt holds a pending value, which a paid call cannot send"},
      {"structured.generate", {{"prompt", core::Value(core::ValueList{core::Value::failed("no")})}},
       "prompt[0] holds a failed result, which a paid call cannot send"},
  };
  for (const auto& c : cases) {
    rt::InstanceContext context = StepRig::context(c.type);
    context.with = c.with;
    auto request = rt::capability_request_from_values(context, rig.store());
    // Request and refusal end up in one string, so a case that is wrongly refused or wrongly
    // accepted shows up as a plain mismatch.
    std::string got = request ? core::canonical_json(core::JsonValue(*request)) : request.error();
    // The parser's own message follows the colon, so such a refusal is compared only by its
    // beginning.
    if (c.expected.ends_with(": "))
      EXPECT_TRUE(got.starts_with(c.expected)) << c.type << ": " << got;
    else
      EXPECT_EQ(got, c.expected) << c.type;
  }
}

TEST(CapabilityNode, AnswerFilesFillPortsByNameThenByKindAndDataGivesFacts) {
  struct Case {
    const char* what;
    const char* type;
    // Name, kind and content of each file the paid call answers with. The contents differ within a
    // case, which is how the test knows which file filled the port.
    std::vector<std::tuple<std::string, std::string, std::string>> files;
    const char* data;
    std::vector<std::string> ports;  // port=<file name the answer gave>
    std::string facts;
  };
  // In the first case preview comes first and has a fitting kind, yet image wins because its name
  // matches the port. Without that name the kind decides, and preview fills the port. For a json
  // port an answered file goes first, then the json member of the data, then the data as a whole,
  // stored as indented text.
  std::vector<Case> cases = {
      {"by name", "image.generate", {{"preview", "image/png", "p"}, {"image", "image/png", "i"}}, "null", {"image=i"}, "{}"},
      {"by kind", "image.generate", {{"preview", "image/png", "p"}}, "null", {"image=p"}, "{}"},
      {"no match leaves the port out", "image.generate", {{"clip", "video/mp4", "v"}}, "null", {}, "{}"},
      {"verdict and facts, never cost_usd", "image.generate", {},
       R"({"verdict":"accept","facts":{"score":0.8,"cost_usd":1}})", {}, R"({"score":0.8,"verdict":"accept"})"},
      {"a verdict that is not text is ignored", "image.generate", {}, R"({"verdict":true})", {}, "{}"},
      {"json member stored", "structured.generate", {}, R"({"json":{"a":1}})", {"json={\n \"a\": 1\n}"}, "{}"},
      {"whole data stored", "structured.generate", {}, R"({"a":1})", {"json={\n \"a\": 1\n}"}, "{}"},
      {"an answered json file wins", "structured.generate", {{"json", "json", "[2]"}}, R"({"a":1})", {"json=[2]"}, "{}"},
  };
  for (const auto& c : cases) {
    StepRig rig;
    auto caller = std::make_shared<ScriptedCaller>();
    // The data texts in the table are valid JSON, so the parse result is read without a check.
    caller->answer = rig.answer(c.files, *core::parse_json(c.data));
    auto context = std::make_shared<const rt::InstanceContext>(StepRig::context(c.type));
    auto files = std::make_shared<rt::RunFileTable>();
    auto tally = std::make_shared<rt::StepCallTally>();
    auto services = rig.services();
    auto got = rt::testing::run_on(rig.executor(), [&]() {
      return rt::run_capability_node(caller, services, context, files, tally, rt::StopSignal());
    });
    ASSERT_TRUE(got.has_value()) << c.what;
    std::vector<std::string> ports;
    for (const auto& [port, value] : got->outputs) {
      ASSERT_TRUE(value.is_file()) << c.what;
      const core::FileRef& f = value.as_file();
      // The stored file is named after the step and the port, not after the name in the answer:
      // preview, once placed in the image port, is called s/image.
      EXPECT_EQ(f.name, "s/" + port) << c.what;
      // The content is read back from the store by digest, so a port that points at bytes which
      // were never stored fails. An unreadable file gives "?", which matches no expected content.
      auto bytes = rt::read_whole_file(*rt::digest_path(rig.store(), f.digest));
      ports.push_back(port + "=" + bytes.value_or("?"));
    }
    EXPECT_EQ(ports, c.ports) << c.what;
    // Facts are compared whole, so a cost_usd that slips through from the answer's data would show
    // here.
    EXPECT_EQ(core::canonical_json(core::JsonValue(got->facts)), c.facts) << c.what;
    // Exactly one call of its own capability, whatever the type declares.
    EXPECT_EQ(caller->bounds, std::vector<std::uint32_t>{1}) << c.what;
  }
}

TEST(CapabilityNode, RefusesAnotherBodyAndFilesItCannotPlace) {
  StepRig rig;
  auto caller = std::make_shared<ScriptedCaller>();
  auto services = rig.services();
  // Each run gets its own file table and call tally, but the three share one caller. The zero at
  // the end therefore covers all three refusals.
  auto run = [&](rt::InstanceContext c) {
    auto context = std::make_shared<const rt::InstanceContext>(std::move(c));
    return rt::testing::run_on(rig.executor(), [&]() {
      return rt::run_capability_node(caller, services, context, std::make_shared<rt::RunFileTable>(),
                                     std::make_shared<rt::StepCallTally>(), rt::StopSignal());
    });
  };
  auto python = run(StepRig::context("image.resize"));
  ASSERT_FALSE(python.has_value());
  // rpc() gives a pointer, so it is checked before the code and the message are read through it.
  ASSERT_NE(python.error().rpc(), nullptr);
  EXPECT_EQ(python.error().rpc()->code, -32099);
  EXPECT_EQ(python.error().rpc()->message, "zu/image.resize@1 is not a paid built-in");

  rt::InstanceContext gone = StepRig::context("image.edit");
  // This file value is well formed but its bytes were never put in the store. That counts as the
  // engine's fault, -32099, while a with-value of the wrong type, further down, is the caller's,
  // -32602.
  core::FileRef lost;
  lost.digest = std::string(64, 'e');
  lost.name = "lost.png";
  lost.kind = "image/png";
  lost.size = 3;
  gone.with = {{"image", core::Value(lost)}};
  auto refused = run(gone);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().rpc()->code, -32099);
  EXPECT_EQ(refused.error().rpc()->message, "lost.png has no local copy");

  rt::InstanceContext unsendable = StepRig::context("image.edit");
  unsendable.with = {{"image", core::Value(true)}};
  auto bad = run(unsendable);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().rpc()->code, -32602);
  EXPECT_EQ(bad.error().rpc()->message, "input image holds a boolean, not a file");
  EXPECT_EQ(caller->calls.load(), 0);
}

// The counter is raised before the task starts, and the task must lower it once however it ends. A
// path that misses this would leave the open-call count above zero for good.
TEST(CapabilityCallTask, CountsItsOpenCallDownOnEveryEnd) {
  StepRig rig(4);
  auto counter = rig.services()->open_calls();
  struct Case {
    const char* what;
    bool throws;
    bool fails;
  };
  // The three ends differ in where the error sits. An answer and a failed call both give a task
  // result that holds a value, and the failure is inside the call outcome; a throw leaves the task
  // result itself without one.
  for (Case c : {Case{"answers", false, false}, Case{"fails", false, true}, Case{"throws", true, false}}) {
    auto caller = std::make_shared<ScriptedCaller>();
    caller->throw_instead = c.throws;
    if (c.fails) caller->answer = std::unexpected(rt::CallFailure::internal("store gone"));
    else caller->answer = rig.answer({{"image", "image/png", "x"}});
    // Done by the test because capability_call_task only counts down. It has to come before the
    // spawn, or the task could finish first and lower a count not yet raised.
    counter->bump();
    rt::NodeCapabilityCall call{core::JsonValue(core::JsonObject{}), "image.generate", rig.services(),
                                std::make_shared<const rt::StepCallContext>(), std::make_shared<rt::StepCallTally>(),
                                std::make_shared<rt::RunFileTable>()};
    // The lambda holds its own copies of the caller, the call and the counter, so the task does
    // not depend on this loop's locals. It is mutable because the call is moved out of it.
    auto task = rt::spawn_task(rig.executor(), [caller, call, counter]() mutable {
      return rt::capability_call_task(caller, std::move(call), counter);
    });
    auto ended = rt::testing::run_on(rig.executor(), [&task]() -> boost::asio::awaitable<rt::TaskResult<rt::CallOutcome>> {
      co_return co_await std::move(task);
    });
    // This looks at the outer result, whether the task ran to its end. The two checks below open
    // it and look at the call outcome inside.
    EXPECT_EQ(ended.has_value(), !c.throws) << c.what;
    if (ended && !c.fails) {
      EXPECT_EQ((*ended)->key, std::string(64, 'c')) << c.what;
    }
    if (ended && c.fails) {
      EXPECT_EQ(*(*ended).error().internal_text(), "store gone") << c.what;
    }
    // The count may fall after the awaited result has been handed over, so the test waits for zero
    // instead of reading it once.
    EXPECT_TRUE(rt::testing::eventually([&] { return counter->count() == 0; })) << c.what;
  }
}

}  // namespace
}  // namespace zu::testing
