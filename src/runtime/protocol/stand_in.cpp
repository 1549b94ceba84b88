#include "runtime/protocol/stand_in.hpp"

namespace zu::runtime {

using namespace core;

namespace {

// true alone; false is refused in words of its own, which the union's one text then hides.
struct DeclineCodec {
  using value_type = bool;
  CheckResult check(const JsonValue& v) const {
    // The type test has to precede as_bool, which is meant for a value that is a boolean.
    if (!v.is_bool()) return invalid_type(v, "a boolean");
    if (!v.as_bool()) return ReadError{"a decline is true"};
    return std::nullopt;
  }
  // Returns true without looking at the value, which is right only after check has passed, as
  // check lets nothing but true through.
  bool take(JsonValue&) const { return true; }
};

// A file may also come as an array, so base64 must stay ahead of kind. The base64 member is taken
// as plain text here: malformed base64 passes this reader.
constexpr auto kFileWire = record<StandInFileWire>(
    "struct StandInFileWire", RecordForm::ObjectOrArray, UnknownMembers::Refuse,
    member<&StandInFileWire::base64>("base64", TextCodec{}),
    optional_member<&StandInFileWire::kind>("kind", TextCodec{}));

// Both members are required, so an answerer that has no files still has to send an empty files
// object beside its data.
constexpr auto kAnswer = record<StandInAnswer>(
    "struct variant StandInAnswerResult::Answer", RecordForm::ObjectOnly, UnknownMembers::Refuse,
    member<&StandInAnswer::files>("files", map_of(kFileWire)), member<&StandInAnswer::data>("data", AnyCodec{}));

constexpr auto kDecline = record<StandInDecline>("struct variant StandInAnswerResult::Decline",
                                                 RecordForm::ObjectOnly, UnknownMembers::Refuse,
                                                 member<&StandInDecline::decline>("decline", DeclineCodec{}));

// An object that mixes the two shapes, such as files, data and decline together, fits neither,
// because each record refuses members it does not know. {"decline": false} fits neither as well,
// so a decline cannot be taken back by its value.
constexpr auto kAnswerResult = untagged<StandInAnswerResult>("StandInAnswerResult", kAnswer, kDecline);

constexpr auto kStandInRoute = record<StandInRoute>("struct StandInRoute", RecordForm::ObjectOnly, UnknownMembers::Refuse,
                                             member<&StandInRoute::id>("id", TextCodec{}),
                                             member<&StandInRoute::fingerprint>("fingerprint", TextCodec{}));

constexpr auto kStandInInstance = record<StandInInstance>(
    "struct StandInInstance", RecordForm::ObjectOnly, UnknownMembers::Refuse,
    member<&StandInInstance::id>("id", TextCodec{}), member<&StandInInstance::path>("path", TextCodec{}),
    member<&StandInInstance::step>("step", TextCodec{}));

constexpr auto kStandInLoad = record<StandInLoadParams>(
    "struct StandInLoadParams", RecordForm::ObjectOnly, UnknownMembers::Refuse,
    member<&StandInLoadParams::path>("path", TextCodec{}),
    member<&StandInLoadParams::function>("function", TextCodec{}));

// Unlike in RunParams, take and key are members of the message itself and not of the instance, and
// key is a plain text that cannot be null.
constexpr auto kStandInAnswerParams = record<StandInAnswerParams>(
    "struct StandInAnswerParams", RecordForm::ObjectOnly, UnknownMembers::Refuse,
    member<&StandInAnswerParams::capability>("capability", TextCodec{}),
    member<&StandInAnswerParams::route>("route", kStandInRoute), member<&StandInAnswerParams::request>("request", AnyCodec{}),
    member<&StandInAnswerParams::take>("take", SeqOf<U32Codec>{}), member<&StandInAnswerParams::key>("key", TextCodec{}),
    member<&StandInAnswerParams::instance>("instance", kStandInInstance),
    member<&StandInAnswerParams::files>("files", MapOf<FileRefCodec>{}));

}  // namespace

JsonValue stand_in_load_params_to_value(const StandInLoadParams& params) { return kStandInLoad.put(params); }

JsonValue stand_in_answer_params_to_value(const StandInAnswerParams& params) { return kStandInAnswerParams.put(params); }

ReadResult<StandInAnswerResult> stand_in_answer_result_from_value(JsonValue value) {
  return read_with(kAnswerResult, std::move(value));
}

}  // namespace zu::runtime
