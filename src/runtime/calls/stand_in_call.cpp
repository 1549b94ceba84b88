#include "runtime/calls/stand_in_call.hpp"

#include <fmt/format.h>

namespace zu::runtime {

using core::JsonValue;

boost::asio::awaitable<PaidCallResult> stand_in_call(const PaidCall& call, const JsonValue& request,
                                                     const PaidCallDescription& description) {
  const CallServices& services = *call.services;
  const CallEngine& engine = *services.engine;
  const std::string& route_id = description.route.id;
  CallDescription failure_of{call.capability, route_id, call.key};

  std::optional<AdmissionGuard> guard = services.admission->admit_work();
  if (!guard) co_return std::unexpected(CallFailure::stopped());

  if (auto refusal = engine.provider_hooks->check_capability_request(call.capability, request))
    co_return std::unexpected(paid_call_error(
        failure_of, ErrorCode::capability_refused, fmt::format("{} on {} was refused: {}", call.capability, route_id, *refusal)));

  StandInAnswerParams params;
  params.capability = call.capability;
  params.route = StandInRoute{route_id, call.route.fingerprint};
  params.request = request;
  params.take = call.context->take;
  params.key = call.key;
  params.instance = StandInInstance{call.context->id, call.context->path, call.context->step};
  for (const core::FileRef& file : call.files) {
    auto described = engine.step_hooks->store_file_with_facts(services.store(), file);
    if (!described) co_return std::unexpected(CallFailure::internal(std::move(described.error())));
    params.files.insert({file.digest, std::move(*described)});
  }

  auto asked = engine.stand_in->answer(std::move(params));
  StandInReply reply = co_await std::move(asked);
  const core::Redactor redactor(engine.registry ? engine.registry->known_secrets() : std::vector<core::SharedText>{});
  if (std::holds_alternative<StandInDecline>(reply))
    co_return std::unexpected(paid_call_error(
        failure_of, ErrorCode::not_live, fmt::format("{} on {} is a paid call the stand-in declined", call.capability, route_id)));
  if (const auto* refused = std::get_if<StandInRefusedReply>(&reply))
    co_return std::unexpected(paid_call_error(failure_of, ErrorCode::capability_refused,
                                              fmt::format("{} on {} was refused: {}", call.capability, route_id,
                                                          core::redacted_detail(redactor, refused->message))));
  if (const auto* failed = std::get_if<StandInFailedReply>(&reply))
    co_return std::unexpected(call_failed_error(failure_of, core::redacted_detail(redactor, failed->message)));
  if (const auto* fault = std::get_if<StandInEngineFailure>(&reply))
    co_return std::unexpected(CallFailure::internal(fault->text));
  if (std::holds_alternative<StandInStopped>(reply)) co_return std::unexpected(CallFailure::stopped());

  auto answer = engine.provider_hooks->stand_in_output(*call.route.route, call.capability, std::get<StandInAnswer>(reply));
  if (!answer) co_return std::unexpected(call_failed_error(failure_of, answer.error()));
  auto data = record_answer_data(answer->data);
  if (!data) co_return std::unexpected(call_failed_error(failure_of, data.error()));
  answer->data = std::move(*data);
  if (call.capability == "agent.turn")
    if (auto reply_ok = engine.step_hooks->parse_agent_reply(answer->data); !reply_ok)
      co_return std::unexpected(call_failed_error(failure_of, reply_ok.error()));

  auto record = keep_call_record(services.store(), description, *answer, core::Usd{0}, std::nullopt);
  if (!record) co_return std::unexpected(CallFailure::internal(std::move(record.error())));
  auto recorded = answer_from_record(services.store(), *call.run_files, *record);
  if (!recorded) co_return std::unexpected(CallFailure::internal(std::move(recorded.error())));

  add_step_charge(*call.tally, core::Usd{0});
  (void)append_call_event(services, call.context->id, call.capability, route_id, call.key, false, core::Usd{0}, true);
  co_return PaidAnswer{std::move(recorded->files), std::move(recorded->data), core::Usd{0}, false, std::nullopt};
}

}  // namespace zu::runtime
