// Paid calls of a run with a stand-in: the question put to the answerer, each kind of reply, the
// answerer's texts redacted and cut like a provider's, and the answer kept as a record later runs reuse.

#include <gtest/gtest.h>

#include "call_rig.hpp"
#include "core/text/base64.hpp"
#include "runtime/calls/call_hooks.hpp"
#include "runtime/store/content_store.hpp"

namespace zu::runtime {
namespace {

namespace zt = zu::testing;
using core::JsonValue;
using zt::CallRig;
using zt::events_named;
using zt::json;
using zt::read_event_lines;
using zt::usd;

// Runs paid calls with a scripted answerer in place of the provider. FakeStandIn records each
// question and returns one preset reply, and StandInRig installs it in the engine together with
// small hooks that check requests, convert files and parse agent replies. A call passes the
// request check and admission first, then the answerer, then the conversion of its files.
// Successful answers are kept for later runs, while failures must leave the event log untouched.
class FakeStandIn final : public CallStandIn {
 public:
  boost::asio::awaitable<StandInReply> answer(StandInAnswerParams params, StopSignal) override {
    asked.push_back(std::move(params));
    co_return reply;
  }
  // Unless a test sets another reply, the answer has no files and null data.
  StandInReply reply = StandInAnswer{{}, JsonValue(nullptr)};
  std::vector<StandInAnswerParams> asked;
};

// The output hook captures `this`, so a StandInRig has to stay where it was built: in a copied or
// moved one the hook would still point at the old object.
struct StandInRig {
  CallRig rig;
  std::shared_ptr<FakeStandIn> stand_in = std::make_shared<FakeStandIn>();
  std::vector<std::string> conversions;

  StandInRig() {
    auto& engine = rig.engine();
    engine.live = false;
    engine.stand_in = stand_in;
    // Refuses one member, `seed`, so a test can tell a request stopped here from one that went on
    // to the answerer.
    engine.hooks.check_request = [](std::string_view, const JsonValue& request) -> std::expected<void, std::string> {
      if (request.find("seed")) return std::unexpected(std::string("image.generate takes no member seed"));
      return {};
    };
    engine.hooks.stand_in_output = [this](const CallInput& call, std::vector<StandInFile> files,
                                          JsonValue data) -> std::expected<ProviderAnswer, std::string> {
      conversions.push_back(call.key);
      // No cost is passed on, and the finished call is expected to state a cost of 0.
      ProviderAnswer answer = new_provider_answer(std::move(data), std::nullopt);
      for (auto& f : files) {
        // A file without a kind is taken as image/png, and a different kind is refused. The text
        // quotes the file name as the answerer wrote it, so redaction has to happen after this
        // hook.
        if (f.kind && *f.kind != "image/png") return std::unexpected(f.name + " is " + *f.kind + ", not image/png");
        answer_add_file(answer, f.name, "image/png", std::move(f.bytes));
      }
      return answer;
    };
    engine.hooks.store_file_with_facts = [](const Store&, const core::FileRef& file) -> std::expected<FileRef, std::string> {
      FileRef ref{file.digest, file.kind, file.size, file.name, file.key, file.path.value_or(""), {}};
      // The made-up width is a mark: finding it in the question proves that the file went through
      // this hook.
      ref.facts.insert({"width", JsonValue(4)});
      return ref;
    };
    engine.hooks.parse_agent_reply = [](const JsonValue& data) -> std::expected<void, std::string> {
      if (!data.find("tool_calls")) return std::unexpected(std::string("the reply has no tool_calls"));
      return {};
    };
    // The registry's redactor is given this one key; the table of replies puts it into texts and a
    // file name.
    rig.registry().redactor_ = core::Redactor({core::share_text("sk-or-v1-abcdefgh123")});
  }
};

TEST(StandIn, AnAnswerIsKeptForNothingAndReusedLater) {
  StandInRig s;
  s.stand_in->reply = StandInAnswer{{{"image", StandInFileWire{core::encode_base64("offline pixels"), std::nullopt}}},
                                    JsonValue(nullptr)};
  auto stored = store_bytes(s.rig.store(), "a reference picture");
  ASSERT_TRUE(stored);
  auto reference = describe_stored_file(s.rig.store(), FileEntry{stored->digest, "image/png", "ref.png", {}, stored->size});
  ASSERT_TRUE(reference);
  auto inv = s.rig.invoke();
  auto step = s.rig.step("s#1");
  // The request names the file by digest alone; the step's table is where that digest is resolved,
  // so the file must be inserted before the call.
  step.files->insert_file_ref(*reference);
  const std::string request = R"({"prompt": "p", "references": [{"file": ")" + stored->digest + R"("}]})";
  auto outcome = s.rig.call(inv, step, json(request));
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->cached);
  EXPECT_EQ(outcome->cost_usd, usd(0));
  ASSERT_EQ(s.stand_in->asked.size(), 1u);
  const StandInAnswerParams& asked = s.stand_in->asked[0];
  EXPECT_EQ(asked.capability, "image.generate");
  EXPECT_EQ(asked.route.id, "pic@prov");
  EXPECT_EQ(asked.key, outcome->key);
  // The question carries what the answerer needs to tell calls apart: the key, which equals the
  // outcome's, the take, and the step instance.
  EXPECT_EQ(asked.take, std::vector<std::uint32_t>{1});
  EXPECT_EQ(asked.instance.id, "s#1");
  ASSERT_EQ(asked.files.size(), 1u);
  EXPECT_EQ(asked.files.begin()->second.facts.find("width")->second, JsonValue(4)) << "described with its facts";
  // A single `call` event is the whole log, in contrast to a provider's call, which also logs its
  // hold and settlement.
  EXPECT_EQ(inv.log->names(), std::vector<std::string>{"call"}) << "nothing is reserved or settled";
  auto call = read_event_lines(s.rig.log_path()).back();
  EXPECT_EQ(*call.find("stand_in"), JsonValue(true));
  EXPECT_EQ(*call.find("cost_usd"), JsonValue(0));
  EXPECT_EQ(read_step_charge(*step.tally), usd(0));

  // A run without the stand-in reuses the record, and its event carries no stand_in.
  s.rig.engine().stand_in = nullptr;
  auto later = s.rig.invoke();
  auto reused_step = s.rig.step("s#1");
  // Each step has its own file table, so the reference is inserted again for the same request to
  // resolve.
  reused_step.files->insert_file_ref(*reference);
  auto reused = s.rig.call(later, reused_step, json(request));
  ASSERT_TRUE(reused);
  EXPECT_TRUE(reused->cached);
  auto again = read_event_lines(s.rig.log_path()).back();
  EXPECT_EQ(*again.find("cached"), JsonValue(true));
  EXPECT_EQ(again.find("stand_in"), nullptr);
  EXPECT_EQ(s.stand_in->asked.size(), 1u);
}

TEST(StandIn, EachReplyByTheTable) {
  const std::string secret = "sk-or-v1-abcdefgh123";
  std::string long_text, collapsed;
  // 120 words with a tab after each make 600 characters. Collapsed, the tabs become single spaces
  // and the last one is dropped, leaving 599, still long enough to be cut.
  for (int i = 0; i < 120; ++i) {
    long_text += "word\t";
    collapsed += i == 0 ? "word" : " word";
  }
  struct Case {
    const char* name;
    StandInReply reply;
    std::string capability;
    // Without a code, an empty `message` means the call must end as stopped, and any other text
    // must be the internal error.
    std::optional<std::int64_t> code;  // none: a failure that is not coded
    std::string message;
  };
  // Texts are cut to 500 characters: 499 and an ellipsis. The cut counts characters, not bytes:
  // the escape byte becomes U+FFFD, which takes three bytes in UTF-8, so 499 characters there are
  // 501 bytes, hence `499 + 2`. The `token=` value is not the key given to the redactor, so it
  // must be recognised by its form. Codes tell the replies apart: declined -32013, refused -32015,
  // failed -32016.
  const Case cases[] = {
      {"declined", StandInDecline{}, "image.generate", -32013,
       "image.generate on pic@prov is a paid call the stand-in declined"},
      {"refused, echoing a key", StandInRefusedReply{"bad key " + secret + "\n  try again"}, "image.generate",
       -32015, "image.generate on pic@prov was refused: bad key [redacted] try again"},
      {"failed at length", StandInFailedReply{long_text}, "image.generate", -32016,
       "image.generate on pic@prov failed: " + collapsed.substr(0, 499) + "\u2026"},
      {"engine failure", StandInEngineFailure{"the stand-in host exited"}, "image.generate", std::nullopt,
       "the stand-in host exited"},
      // The stand-in's own exception travels as an engine failure, redacted and cut like the rest.
      {"engine failure, echoing a key",
       StandInEngineFailure{"the stand-in failed: ValueError: token=sk-proj-abcdefghijkl12345\n\x1b[31mred " +
                            long_text},
       "image.generate", std::nullopt,
       ("the stand-in failed: ValueError: token=[redacted] \uFFFD[31mred " + collapsed).substr(0, 499 + 2) +
           "\u2026"},
      {"a file name echoing a key",
       StandInAnswer{{{secret + "\n\x1b", StandInFileWire{core::encode_base64("x"), "image/jpeg"}}},
                     JsonValue(nullptr)},
       "image.generate", -32016,
       "image.generate on pic@prov failed: [redacted] \uFFFD is image/jpeg, not image/png"},
      {"stopped", StandInReplyStopped{}, "image.generate", std::nullopt, ""},
      {"unconvertible",
       StandInAnswer{{{"image", StandInFileWire{core::encode_base64("x"), "image/jpeg"}}},
                     JsonValue(nullptr)},
       "image.generate", -32016, "image.generate on pic@prov failed: image is image/jpeg, not image/png"},
      {"not base64", StandInAnswer{{{"image", StandInFileWire{"@@@", std::nullopt}}}, JsonValue(nullptr)},
       "image.generate", -32016, "image.generate on pic@prov failed: the answer's file image is not base64"},
      {"not an agent reply", StandInAnswer{{}, json(R"({"text": "hi"})")}, "agent.turn", -32016,
       "agent.turn on chat@prov failed: the reply has no tool_calls"},
  };
  for (const auto& c : cases) {
    // A fresh rig for each case, so that no stored answer or log line carries over from the one
    // before.
    StandInRig s;
    // The agent case needs a route of its own, and its messages name `chat@prov` from here.
    s.rig.route("agent.turn") = zt::make_route("agent.turn", "chat", "prov", usd(0.01));
    s.stand_in->reply = c.reply;
    auto inv = s.rig.invoke();
    auto outcome = s.rig.call(inv, s.rig.step("s#1", {c.capability}), json(R"({"prompt": "p"})"), c.capability);
    ASSERT_FALSE(outcome) << c.name;
    if (c.code) {
      EXPECT_EQ(zt::rpc_of(outcome).code, *c.code) << c.name;
      EXPECT_EQ(zt::rpc_of(outcome).message, c.message) << c.name;
    } else if (c.message.empty()) {
      EXPECT_TRUE(outcome.error().is_stopped()) << c.name;
    } else {
      ASSERT_NE(outcome.error().internal_text(), nullptr) << c.name;
      EXPECT_EQ(*outcome.error().internal_text(), c.message) << c.name;
    }
    // Whatever the reply, a failed call writes no event at all, not even the `call` event of a
    // success.
    EXPECT_EQ(inv.log->appends(), 0u) << c.name;
  }
}

TEST(StandIn, TheRequestCheckAndClosedAdmissionComeBeforeTheAnswerer) {
  StandInRig s;
  auto inv = s.rig.invoke();
  // The refusal has the same code and wording as one coming from the answerer, though the answerer
  // was not asked.
  auto refused = s.rig.call(inv, s.rig.step("s#1"), json(R"({"prompt": "p", "seed": 4})"));
  EXPECT_EQ(zt::rpc_of(refused).code, -32015);
  EXPECT_EQ(zt::rpc_of(refused).message, "image.generate on pic@prov was refused: image.generate takes no member seed");
  inv.services->admission->close_admission();
  // This request has no `seed`, so it would pass the check; closed admission is what stops it.
  auto stopped = s.rig.call(inv, s.rig.step("s#2"), json(R"({"prompt": "q"})"));
  EXPECT_TRUE(!stopped && stopped.error().is_stopped());
  // Neither call may have put a question, which fixes the order: both checks come first.
  EXPECT_TRUE(s.stand_in->asked.empty());
}

}  // namespace
}  // namespace zu::runtime
