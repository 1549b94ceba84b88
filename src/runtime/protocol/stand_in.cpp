#include "runtime/protocol/stand_in.hpp"

namespace zu::runtime {

using namespace core;

namespace {

// true alone; false is refused in words of its own, which the union's one text then hides.
struct DeclineCodec {
  using value_type = bool;
  CheckResult check(const JsonValue& v) const {
    if (!v.is_bool()) return invalid_type(v, "a boolean");
    if (!v.as_bool()) return ReadError{"a decline is true"};
    return std::nullopt;
  }
  bool take(JsonValue&) const { return true; }
};

constexpr auto kFileWire = record<StandInFileWire>(
    "struct StandInFileWire", RecordForm::ObjectOrArray, UnknownMembers::Refuse,
    member<&StandInFileWire::base64>("base64", TextCodec{}),
    optional_member<&StandInFileWire::kind>("kind", TextCodec{}));

constexpr auto kAnswer = record<StandInAnswer>(
    "struct variant StandInAnswerResult::Answer", RecordForm::ObjectOnly, UnknownMembers::Refuse,
    member<&StandInAnswer::files>("files", map_of(kFileWire)), member<&StandInAnswer::data>("data", AnyCodec{}));

constexpr auto kDecline = record<StandInDecline>("struct variant StandInAnswerResult::Decline",
                                                 RecordForm::ObjectOnly, UnknownMembers::Refuse,
                                                 member<&StandInDecline::decline>("decline", DeclineCodec{}));

constexpr auto kAnswerResult = untagged<StandInAnswerResult>("StandInAnswerResult", kAnswer, kDecline);

JsonValue stand_in_route_to_value(const StandInRoute& route) {
  JsonObject out;
  out.emplace("id", JsonValue(route.id));
  out.emplace("fingerprint", JsonValue(route.fingerprint));
  return JsonValue(std::move(out));
}

JsonValue stand_in_instance_to_value(const StandInInstance& instance) {
  JsonObject out;
  out.emplace("id", JsonValue(instance.id));
  out.emplace("path", JsonValue(instance.path));
  out.emplace("step", JsonValue(instance.step));
  return JsonValue(std::move(out));
}

}  // namespace

JsonValue stand_in_load_params_to_value(const StandInLoadParams& params) {
  JsonObject out;
  out.emplace("path", JsonValue(params.path));
  out.emplace("function", JsonValue(params.function));
  return JsonValue(std::move(out));
}

JsonValue stand_in_answer_params_to_value(const StandInAnswerParams& params) {
  JsonList take;
  take.reserve(params.take.size());
  for (std::uint32_t t : params.take) take.emplace_back(t);
  JsonObject files;
  files.reserve(params.files.size());
  for (const auto& [digest, ref] : params.files) files.emplace(digest, file_ref_to_value(ref));
  JsonObject out;
  out.reserve(7);
  out.emplace("capability", JsonValue(params.capability));
  out.emplace("route", stand_in_route_to_value(params.route));
  out.emplace("request", params.request);
  out.emplace("take", JsonValue(std::move(take)));
  out.emplace("key", JsonValue(params.key));
  out.emplace("instance", stand_in_instance_to_value(params.instance));
  out.emplace("files", JsonValue(std::move(files)));
  return JsonValue(std::move(out));
}

ReadResult<StandInAnswerResult> stand_in_answer_result_from_value(JsonValue value) {
  return read_with(kAnswerResult, std::move(value));
}

}  // namespace zu::runtime
