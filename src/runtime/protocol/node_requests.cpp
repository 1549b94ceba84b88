/*
 * Ties each message struct to a constexpr table of its JSON members and runs the tables through
 * thin functions. The params readers hand the value and their table to read_with, while the one
 * writer calls put on the result table. The params tables admit an array besides an object; the
 * result table admits an object alone. A field added to a struct stays off the wire until its
 * table gets a member line.
 */
#include "runtime/protocol/node_requests.hpp"

namespace zu::runtime {

using namespace core;

namespace {

constexpr auto kCapability = record<CapabilityParams>(
    "struct CapabilityParams", RecordForm::ObjectOrArray, UnknownMembers::Refuse,
    member<&CapabilityParams::run_id>("run_id", TextCodec{}),
    member<&CapabilityParams::capability>("capability", TextCodec{}),
    member<&CapabilityParams::request>("request", ObjectCodec{}));

// The value is a plain member, not an optional one, and takes any JSON: a fact with "value": null
// is complete, while one that leaves value out is not.
constexpr auto kFact = record<FactParams>("struct FactParams", RecordForm::ObjectOrArray, UnknownMembers::Refuse,
                                          member<&FactParams::run_id>("run_id", TextCodec{}),
                                          member<&FactParams::name>("name", TextCodec{}),
                                          member<&FactParams::value>("value", AnyCodec{}));

// Unknown members are refused beside mark but kept inside it, because MarkCodec has its own table:
// an extra "x" within the mark lands in Mark::other.
constexpr auto kAnnotate = record<AnnotateParams>(
    "struct AnnotateParams", RecordForm::ObjectOrArray, UnknownMembers::Refuse,
    member<&AnnotateParams::run_id>("run_id", TextCodec{}), member<&AnnotateParams::mark>("mark", MarkCodec{}));

// Only the type of fraction is looked at here, so a reader of ProgressParams can meet 1.5 or a
// negative number.
constexpr auto kProgress = record<ProgressParams>(
    "struct ProgressParams", RecordForm::ObjectOrArray, UnknownMembers::Refuse,
    member<&ProgressParams::run_id>("run_id", TextCodec{}), member<&ProgressParams::text>("text", TextCodec{}),
    optional_member<&ProgressParams::fraction>("fraction", F64Codec{}));

constexpr auto kPromptRender = record<PromptRenderParams>(
    "struct PromptRenderParams", RecordForm::ObjectOrArray, UnknownMembers::Refuse,
    member<&PromptRenderParams::run_id>("run_id", TextCodec{}),
    member<&PromptRenderParams::path>("path", TextCodec{}),
    member<&PromptRenderParams::variables>("variables", ObjectCodec{}));

// An amount in dollars, as the program writes money.
struct UsdCodec {
  using value_type = Usd;
  // Runs the full conversion just to learn whether it succeeds, and drops the amount; the error
  // text becomes the ReadError.
  CheckResult check(const JsonValue& v) const {
    if (auto usd = usd_from_json(v); !usd) return ReadError{std::move(usd).error()};
    return std::nullopt;
  }
  // Converts a second time and dereferences without testing, so it must run only on a value that
  // check has passed.
  Usd take(JsonValue& v) const { return *usd_from_json(v); }
  JsonValue put(Usd amount) const { return micros_to_value(amount); }
};

// The cost is a required member with a nullable codec, so a result without a cost still carries
// cost_usd, as null.
constexpr auto kCapabilityResult = record<CapabilityResult>(
    "struct CapabilityResult", RecordForm::ObjectOnly, UnknownMembers::Refuse,
    member<&CapabilityResult::key>("key", TextCodec{}), member<&CapabilityResult::cached>("cached", BoolCodec{}),
    member<&CapabilityResult::cost>("cost_usd", nullable(UsdCodec{})),
    member<&CapabilityResult::files>("files", MapOf<FileRefCodec>{}),
    member<&CapabilityResult::data>("data", AnyCodec{}));

}  // namespace

ReadResult<CapabilityParams> capability_params_from_value(JsonValue value) {
  return read_with(kCapability, std::move(value));
}
ReadResult<FactParams> fact_params_from_value(JsonValue value) { return read_with(kFact, std::move(value)); }
ReadResult<AnnotateParams> annotate_params_from_value(JsonValue value) {
  return read_with(kAnnotate, std::move(value));
}
ReadResult<ProgressParams> progress_params_from_value(JsonValue value) {
  return read_with(kProgress, std::move(value));
}
ReadResult<PromptRenderParams> prompt_render_params_from_value(JsonValue value) {
  return read_with(kPromptRender, std::move(value));
}

JsonValue capability_result_to_value(const CapabilityResult& result) { return kCapabilityResult.put(result); }

}  // namespace zu::runtime
