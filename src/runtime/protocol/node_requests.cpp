#include "runtime/protocol/node_requests.hpp"

namespace zu::runtime {

using namespace core;

namespace {

constexpr auto kCapability = record<CapabilityParams>(
    "struct CapabilityParams", RecordForm::ObjectOrArray, UnknownMembers::Refuse,
    member<&CapabilityParams::run_id>("run_id", TextCodec{}),
    member<&CapabilityParams::capability>("capability", TextCodec{}),
    member<&CapabilityParams::request>("request", ObjectCodec{}));

constexpr auto kFact = record<FactParams>("struct FactParams", RecordForm::ObjectOrArray, UnknownMembers::Refuse,
                                          member<&FactParams::run_id>("run_id", TextCodec{}),
                                          member<&FactParams::name>("name", TextCodec{}),
                                          member<&FactParams::value>("value", AnyCodec{}));

constexpr auto kAnnotate = record<AnnotateParams>(
    "struct AnnotateParams", RecordForm::ObjectOrArray, UnknownMembers::Refuse,
    member<&AnnotateParams::run_id>("run_id", TextCodec{}), member<&AnnotateParams::mark>("mark", MarkCodec{}));

constexpr auto kProgress = record<ProgressParams>(
    "struct ProgressParams", RecordForm::ObjectOrArray, UnknownMembers::Refuse,
    member<&ProgressParams::run_id>("run_id", TextCodec{}), member<&ProgressParams::text>("text", TextCodec{}),
    optional_member<&ProgressParams::fraction>("fraction", F64Codec{}));

constexpr auto kPromptRender = record<PromptRenderParams>(
    "struct PromptRenderParams", RecordForm::ObjectOrArray, UnknownMembers::Refuse,
    member<&PromptRenderParams::run_id>("run_id", TextCodec{}),
    member<&PromptRenderParams::path>("path", TextCodec{}),
    member<&PromptRenderParams::variables>("variables", ObjectCodec{}));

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

JsonValue capability_result_to_value(const CapabilityResult& result) {
  JsonObject files;
  files.reserve(result.files.size());
  for (const auto& [name, ref] : result.files) files.emplace(name, file_ref_to_value(ref));
  JsonObject out;
  out.reserve(5);
  out.emplace("key", JsonValue(result.key));
  out.emplace("cached", JsonValue(result.cached));
  out.emplace("cost_usd", result.cost ? micros_to_value(*result.cost) : JsonValue());
  out.emplace("files", JsonValue(std::move(files)));
  out.emplace("data", result.data);
  return JsonValue(std::move(out));
}

}  // namespace zu::runtime
