#include "runtime/calls/stand_in_call.hpp"

#include <fmt/format.h>

#include "core/text/base64.hpp"

namespace zu::runtime {

using core::JsonValue;

// The arguments are references held across a suspension, so the caller must keep all three alive
// until the coroutine finishes.
boost::asio::awaitable<PaidCallResult> stand_in_call(const PaidCall& call, const JsonValue& request,
                                                     const PaidCallDescription& description) {
  const CallServices& services = *call.services;
  const CallEngine& engine = *services.engine;
  const std::string& route_id = description.route.id;
  CallDescription failure_of{call.capability, route_id, call.key};

  // The guard is a local of the coroutine, so the admitted work stays counted through the wait and
  // the writes to the store.
  std::optional<AdmissionGuard> guard = services.admission->admit_work();
  if (!guard) co_return std::unexpected(CallFailure::stopped());

  if (engine.hooks.check_request)
    if (auto checked = engine.hooks.check_request(call.capability, request); !checked)
      co_return std::unexpected(paid_call_error(failure_of, ErrorCode::capability_refused,
                                                fmt::format("{} on {} was refused: {}", call.capability, route_id,
                                                            checked.error())));

  StandInAnswerParams params;
  params.capability = call.capability;
  params.route = StandInRoute{route_id, call.route.fingerprint};
  params.request = request;
  params.take = call.context->take;
  params.key = call.key;
  params.instance = StandInInstance{call.context->id, call.context->path, call.context->step};
  for (const core::FileRef& file : call.files) {
    auto described = engine.hooks.store_file_with_facts(services.store(), file);
    if (!described) co_return std::unexpected(CallFailure::internal(std::move(described.error())));
    params.files.insert({file.digest, std::move(*described)});
  }

  // The step's own stop signal is used when it has one, the services' signal otherwise.
  auto asked = engine.stand_in->answer(std::move(params), call.context->stop.value_or(services.stop));
  StandInReply reply = co_await std::move(asked);
  const core::Redactor redactor = engine.registry ? engine.registry->redactor() : core::Redactor();
  // Every text the stand-in had a hand in (its messages, its file names, its data) is redacted and cut.
  auto shown = [&](std::string_view text) { return core::redacted_detail(redactor, text); };
  // The text is redacted here, so callers pass it raw.
  auto failed_with = [&](std::string_view text) {
    return std::unexpected(call_failed_error(failure_of, shown(text)));
  };
  if (std::holds_alternative<StandInDecline>(reply))
    co_return std::unexpected(paid_call_error(
        failure_of, ErrorCode::not_live, fmt::format("{} on {} is a paid call the stand-in declined", call.capability, route_id)));
  if (const auto* refused = std::get_if<StandInRefusedReply>(&reply))
    co_return std::unexpected(paid_call_error(
        failure_of, ErrorCode::capability_refused,
        fmt::format("{} on {} was refused: {}", call.capability, route_id, shown(refused->message))));
  if (const auto* failed = std::get_if<StandInFailedReply>(&reply)) co_return failed_with(failed->message);
  if (const auto* fault = std::get_if<StandInEngineFailure>(&reply))
    co_return std::unexpected(CallFailure::internal(shown(fault->text)));
  if (std::holds_alternative<StandInReplyStopped>(reply)) co_return std::unexpected(CallFailure::stopped());

  auto input = call_input_of(call, request);
  if (!input) co_return std::unexpected(std::move(input.error()));
  // The get throws for any other alternative, so each reply without an answer must have returned
  // above.
  StandInAnswer& given = std::get<StandInAnswer>(reply);
  std::vector<StandInFile> files;
  files.reserve(given.files.size());
  // All files are decoded before anything is kept: one bad file fails the whole call and leaves no
  // record.
  for (auto& [name, file] : given.files) {
    auto bytes = core::decode_base64(file.base64);
    if (!bytes) co_return failed_with(fmt::format("the answer's file {} is not base64", name));
    files.push_back(StandInFile{name, std::move(*bytes), file.kind});
  }
  auto answer = engine.hooks.stand_in_output(*input, std::move(files), std::move(given.data));
  if (!answer) co_return failed_with(answer.error());
  auto data = record_answer_data(answer->data);
  if (!data) co_return failed_with(data.error());
  answer->data = std::move(*data);
  if (call.capability == "agent.turn")
    if (auto reply_ok = engine.hooks.parse_agent_reply(answer->data); !reply_ok)
      co_return failed_with(reply_ok.error());

  auto record = keep_call_record(services.store(), description, *answer, core::Usd{0}, std::nullopt);
  if (!record) co_return std::unexpected(CallFailure::internal(std::move(record.error())));
  // The caller gets the answer as the store gives it back, not the one in memory.
  auto recorded = answer_from_record(services.store(), *call.run_files, *record);
  if (!recorded) co_return std::unexpected(CallFailure::internal(std::move(recorded.error())));

  add_step_charge(*call.tally, core::Usd{0});
  (void)append_call_event(services, call.context->id, call.capability, route_id, call.key, false, core::Usd{0}, true);
  co_return PaidAnswer{std::move(recorded->files), std::move(recorded->data), core::Usd{0}, false, core::Usd{0}};
}

}  // namespace zu::runtime
