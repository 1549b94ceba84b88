// The answerer as the call layer asks it: every outcome becomes the reply the paid call reads, and the
// stop the call passes reaches the answerer.

#include <gtest/gtest.h>

#include "../async/test_support.hpp"
#include "core/text/base64.hpp"
#include "runtime/stand_in/call_stand_in.hpp"

namespace zu::runtime {
namespace {

// Gives the outcome it was built with to every call, without waiting. It looks at the stop once,
// on entry, so stop_seen tells whether the stop was already raised when the latest call came in;
// one raised later would go unnoticed.
class ScriptedAnswerer final : public StandInOps {
 public:
  explicit ScriptedAnswerer(StandInOutcome outcome) : outcome_(std::move(outcome)) {}
  boost::asio::awaitable<StandInOutcome> answer(StandInAnswerParams params, StopSignal stop) override {
    asked.push_back(std::move(params));
    stop_seen = stop.raised();
    co_return outcome_;
  }
  boost::asio::awaitable<void> shut_down() override { co_return; }
  boost::asio::awaitable<bool> close() override { co_return true; }
  boost::asio::awaitable<void> wait_exited() override { co_return; }

  std::vector<StandInAnswerParams> asked;
  bool stop_seen = false;

 private:
  StandInOutcome outcome_;
};

// Sends one request through call_stand_in on a runtime of its own and returns the reply. A caller
// that passes kept gets the answerer too, and can read what it recorded once ask has returned,
// since the call is over by then.
StandInReply ask(StandInOutcome outcome, StopSignal stop = {}, std::shared_ptr<ScriptedAnswerer>* kept = nullptr) {
  auto answerer = std::make_shared<ScriptedAnswerer>(std::move(outcome));
  if (kept) *kept = answerer;
  auto asker = call_stand_in(answerer);
  auto runtime = testing::start_runtime(1);
  StandInAnswerParams params;
  params.capability = "image.generate";
  StandInReply reply = testing::run_on(runtime->executor(), [asker, params, stop]() {
    return asker->answer(params, stop);
  });
  runtime->shutdown();
  return reply;
}

TEST(CallStandIn, AnAnswerTravelsInItsWireForm) {
  StandInAnswered answered;
  // The length is given because the bytes contain a zero: 4 bytes before it, the zero itself and 5
  // after it make 10. Without the length the string would stop after 4.
  answered.files.insert({"image", StandInAnswerFile{std::string("\x89PNG\0bytes", 10), "image/png"}});
  answered.data = core::JsonValue(nullptr);
  StandInReply reply = ask(answered);
  const auto* answer = std::get_if<StandInAnswer>(&reply);
  ASSERT_NE(answer, nullptr);
  ASSERT_EQ(answer->files.size(), 1u);
  const StandInFileWire& file = answer->files.at("image");
  EXPECT_EQ(core::decode_base64(file.base64), std::string("\x89PNG\0bytes", 10));
  EXPECT_EQ(file.kind, "image/png");
  EXPECT_TRUE(answer->data.is_null());
}

TEST(CallStandIn, EveryOtherOutcomeHasItsReply) {
  // reply_index is the position of the expected type in the StandInReply variant, so a change to
  // the order of that variant has to be matched here. Rows with an empty text carry no message,
  // and the index is all they check.
  struct Row {
    StandInOutcome outcome;
    std::size_t reply_index;
    std::string text;
  };
  const std::vector<Row> rows = {
      {StandInDeclined{}, 1, ""},
      {StandInRefused{"no pictures of that"}, 2, "no pictures of that"},
      {StandInCallFailed{"the service fell over"}, 3, "the service fell over"},
      {StandInAnswerFailed{"the stand-in exited"}, 4, "the stand-in exited"},
      {StandInStopped{}, 5, ""},
  };
  for (const Row& row : rows) {
    StandInReply reply = ask(row.outcome);
    EXPECT_EQ(reply.index(), row.reply_index) << row.text;
    if (const auto* refused = std::get_if<StandInRefusedReply>(&reply)) {
      EXPECT_EQ(refused->message, row.text);
    }
    if (const auto* failed = std::get_if<StandInFailedReply>(&reply)) {
      EXPECT_EQ(failed->message, row.text);
    }
    if (const auto* fault = std::get_if<StandInEngineFailure>(&reply)) {
      EXPECT_EQ(fault->text, row.text);
    }
  }
}

TEST(CallStandIn, TheCallsStopReachesTheAnswerer) {
  StopSignal stop;
  // Raised before the call because the scripted answerer reads the stop only on entry.
  stop.raise();
  std::shared_ptr<ScriptedAnswerer> answerer;
  (void)ask(StandInDeclined{}, stop, &answerer);
  ASSERT_EQ(answerer->asked.size(), 1u);
  EXPECT_EQ(answerer->asked[0].capability, "image.generate");
  EXPECT_TRUE(answerer->stop_seen);
}

}  // namespace
}  // namespace zu::runtime
