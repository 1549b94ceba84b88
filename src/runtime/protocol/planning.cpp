#include "runtime/protocol/planning.hpp"

namespace zu::runtime {

using namespace core;

namespace {

constexpr auto kDescribedType = record<DescribedType>(
    "struct DescribedType", RecordForm::ObjectOrArray, UnknownMembers::Refuse,
    member<&DescribedType::attribute>("attribute", TextCodec{}), member<&DescribedType::spec>("spec", TypeSpecCodec{}));

constexpr auto kClosureEntry = record<ClosureEntry>(
    "struct ClosureEntry", RecordForm::ObjectOrArray, UnknownMembers::Refuse,
    member<&ClosureEntry::label>("label", TextCodec{}), member<&ClosureEntry::path>("path", TextCodec{}));

constexpr auto kDescribed = record<DescribedModule>(
    "struct variant ModuleDescription::Described", RecordForm::ObjectOrArray, UnknownMembers::Refuse,
    member<&DescribedModule::path>("path", TextCodec{}),
    member<&DescribedModule::types>("types", seq_of(kDescribedType)),
    member<&DescribedModule::closure>("closure", seq_of(kClosureEntry)));

constexpr auto kFailed = record<FailedModule>(
    "struct variant ModuleDescription::Failed", RecordForm::ObjectOrArray, UnknownMembers::Refuse,
    member<&FailedModule::path>("path", TextCodec{}),
    optional_member<&FailedModule::attribute>("attribute", TextCodec{}),
    member<&FailedModule::error>("error", TextCodec{}));

constexpr auto kModuleDescription = untagged<ModuleDescription>("ModuleDescription", kDescribed, kFailed);

constexpr auto kDescribedBuiltin = record<DescribedBuiltin>(
    "struct DescribedBuiltin", RecordForm::ObjectOrArray, UnknownMembers::Refuse,
    member<&DescribedBuiltin::uses>("uses", TextCodec{}), member<&DescribedBuiltin::spec>("spec", TypeSpecCodec{}));

constexpr auto kDescribeResult = record<DescribeResult>(
    "struct DescribeResult", RecordForm::ObjectOrArray, UnknownMembers::Refuse,
    member<&DescribeResult::modules>("modules", seq_of(kModuleDescription)),
    member<&DescribeResult::builtins>("builtins", seq_of(kDescribedBuiltin)));

constexpr auto kBuildResult = record<BuildResult>(
    "struct BuildResult", RecordForm::ObjectOrArray, UnknownMembers::Refuse,
    member<&BuildResult::document>("document", AnyCodec{}),
    member<&BuildResult::takes_anchor>("takes_anchor", TextCodec{}));

}  // namespace

JsonValue describe_params_to_value(const DescribeParams& params) {
  JsonList targets;
  targets.reserve(params.targets.size());
  for (const DescribeTarget& t : params.targets) {
    JsonObject target;
    target.emplace("path", JsonValue(t.path));
    if (t.attribute) target.emplace("attribute", JsonValue(*t.attribute));
    targets.emplace_back(std::move(target));
  }
  JsonObject out;
  out.emplace("targets", JsonValue(std::move(targets)));
  out.emplace("builtins", JsonValue(params.builtins));
  return JsonValue(std::move(out));
}

JsonValue build_params_to_value(const BuildParams& params) {
  JsonObject arguments;
  arguments.reserve(params.arguments.size());
  for (const auto& [name, value] : params.arguments) arguments.emplace(name, JsonValue(value));
  JsonObject out;
  out.reserve(4);
  out.emplace("path", JsonValue(params.path));
  out.emplace("function", JsonValue(params.function));
  out.emplace("arguments", JsonValue(std::move(arguments)));
  out.emplace("cwd", JsonValue(params.cwd));
  return JsonValue(std::move(out));
}

ReadResult<DescribeResult> read_describe_result(JsonValue value) {
  return read_with(kDescribeResult, std::move(value));
}

ReadResult<BuildResult> read_build_result(JsonValue value) { return read_with(kBuildResult, std::move(value)); }

}  // namespace zu::runtime
