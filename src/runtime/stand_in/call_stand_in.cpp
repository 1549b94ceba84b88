#include "runtime/stand_in/call_stand_in.hpp"

#include "core/text/base64.hpp"

namespace zu::runtime {

namespace {

StandInReply call_reply(StandInOutcome outcome) {
  if (auto* answered = std::get_if<StandInAnswered>(&outcome)) {
    StandInAnswer answer;
    // The call layer reads the files as the peer sent them, so they travel in their wire form.
    for (auto& [name, file] : answered->files)
      answer.files.insert({name, StandInFileWire{core::encode_base64(file.bytes), std::move(file.kind)}});
    answer.data = std::move(answered->data);
    return answer;
  }
  if (std::holds_alternative<StandInDeclined>(outcome)) return StandInDecline{};
  if (auto* refused = std::get_if<StandInRefused>(&outcome)) return StandInRefusedReply{std::move(refused->text)};
  if (auto* failed = std::get_if<StandInCallFailed>(&outcome)) return StandInFailedReply{std::move(failed->text)};
  if (auto* broken = std::get_if<StandInAnswerFailed>(&outcome)) return StandInEngineFailure{std::move(broken->text)};
  // Only StandInStopped is left of the six outcomes. A new alternative in the variant needs its
  // own branch above, or it would be reported as stopped.
  return StandInReplyStopped{};
}

class AnswererCallStandIn final : public CallStandIn {
 public:
  // The answerer must not be null, because `answer` dereferences it without a check.
  explicit AnswererCallStandIn(std::shared_ptr<StandInOps> answerer) : answerer_(std::move(answerer)) {}
  boost::asio::awaitable<StandInReply> answer(StandInAnswerParams params, StopSignal stop) override {
    auto asked = answerer_->answer(std::move(params), std::move(stop));
    StandInOutcome outcome = co_await std::move(asked);
    co_return call_reply(std::move(outcome));
  }

 private:
  std::shared_ptr<StandInOps> answerer_;
};

}  // namespace

std::shared_ptr<CallStandIn> call_stand_in(std::shared_ptr<StandInOps> answerer) {
  return std::make_shared<AnswererCallStandIn>(std::move(answerer));
}

}  // namespace zu::runtime
