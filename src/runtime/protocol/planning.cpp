/*
 * Holds the tables for the describe and build exchanges, and four functions that run them: two
 * write params with put, two read results with read_with. The tables build up from the inside,
 * since seq_of and untagged take a table declared above them; keep that order when adding one. The
 * params tables, used here only for writing, are object-only, while the result tables also admit
 * arrays. All of them refuse unknown members, so a new member has to be known to both ends before
 * either sends it.
 */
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

// The attribute is optional because a failure can concern the module as a whole; path and error
// must be there in either case.
constexpr auto kFailed = record<FailedModule>(
    "struct variant ModuleDescription::Failed", RecordForm::ObjectOrArray, UnknownMembers::Refuse,
    member<&FailedModule::path>("path", TextCodec{}),
    optional_member<&FailedModule::attribute>("attribute", TextCodec{}),
    member<&FailedModule::error>("error", TextCodec{}));

// With no tag, the members decide the shape. An object such as {"path":"a.py","error":"no module"}
// lacks types and closure and has an error that kDescribed does not know, so only kFailed fits.
// The two stay apart as long as each requires a member that the other refuses.
constexpr auto kModuleDescription = untagged<ModuleDescription>("ModuleDescription", kDescribed, kFailed);

constexpr auto kDescribedBuiltin = record<DescribedBuiltin>(
    "struct DescribedBuiltin", RecordForm::ObjectOrArray, UnknownMembers::Refuse,
    member<&DescribedBuiltin::uses>("uses", TextCodec{}), member<&DescribedBuiltin::spec>("spec", TypeSpecCodec{}));

constexpr auto kDescribeResult = record<DescribeResult>(
    "struct DescribeResult", RecordForm::ObjectOrArray, UnknownMembers::Refuse,
    member<&DescribeResult::modules>("modules", seq_of(kModuleDescription)),
    member<&DescribeResult::builtins>("builtins", seq_of(kDescribedBuiltin)));

// An unset attribute leaves its member out, so a target for a whole module is written with path
// alone.
constexpr auto kDescribeTarget = record<DescribeTarget>(
    "struct DescribeTarget", RecordForm::ObjectOnly, UnknownMembers::Refuse,
    member<&DescribeTarget::path>("path", TextCodec{}),
    optional_member<&DescribeTarget::attribute>("attribute", TextCodec{}));

constexpr auto kDescribeParams = record<DescribeParams>(
    "struct DescribeParams", RecordForm::ObjectOnly, UnknownMembers::Refuse,
    member<&DescribeParams::targets>("targets", seq_of(kDescribeTarget)),
    member<&DescribeParams::builtins>("builtins", BoolCodec{}));

constexpr auto kBuildParams = record<BuildParams>(
    "struct BuildParams", RecordForm::ObjectOnly, UnknownMembers::Refuse,
    member<&BuildParams::path>("path", TextCodec{}), member<&BuildParams::function>("function", TextCodec{}),
    member<&BuildParams::arguments>("arguments", MapOf<TextCodec>{}), member<&BuildParams::cwd>("cwd", TextCodec{}));

// Despite its name, takes_anchor is a text and not a boolean. The document is taken as any JSON,
// so a successful read says nothing about whether it is a usable workflow.
constexpr auto kBuildResult = record<BuildResult>(
    "struct BuildResult", RecordForm::ObjectOrArray, UnknownMembers::Refuse,
    member<&BuildResult::document>("document", AnyCodec{}),
    member<&BuildResult::takes_anchor>("takes_anchor", TextCodec{}));

}  // namespace

JsonValue describe_params_to_value(const DescribeParams& params) { return kDescribeParams.put(params); }

JsonValue build_params_to_value(const BuildParams& params) { return kBuildParams.put(params); }

ReadResult<DescribeResult> read_describe_result(JsonValue value) {
  return read_with(kDescribeResult, std::move(value));
}

ReadResult<BuildResult> read_build_result(JsonValue value) { return read_with(kBuildResult, std::move(value)); }

}  // namespace zu::runtime
