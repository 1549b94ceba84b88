/*
 * Reads a node host's declaration of a node type, and a retry mode on its own. Both free functions
 * pass the value they take over to read_with, while TypeSpecCodec offers the same record through
 * check and take, so that other readers can nest it although kTypeSpec is private to this source.
 */
#include "runtime/protocol/type_spec.hpp"

namespace zu::runtime {

using namespace core;

namespace {

// The enumerators of core::RetryMode in their order.
constexpr UnitEnum<RetryMode, 2> kRetry{{"service", "engine"}};

// The member order also fixes the array form. A version must be present but may be null, whereas
// description and view may be left out altogether.
constexpr auto kTypeSpec = record<TypeSpec>(
    "struct TypeSpec", RecordForm::ObjectOrArray, UnknownMembers::Skip, member<&TypeSpec::name>("name", TextCodec{}),
    optional_member<&TypeSpec::description>("description", TextCodec{}),
    member<&TypeSpec::inputs>("inputs", MapOf<TextCodec>{}), member<&TypeSpec::params>("params", ObjectCodec{}),
    member<&TypeSpec::outputs>("outputs", MapOf<TextCodec>{}), member<&TypeSpec::judge>("judge", BoolCodec{}),
    member<&TypeSpec::calls>("calls", ObjectCodec{}),
    member<&TypeSpec::resources>("resources", SeqOf<TextCodec>{}),
    member<&TypeSpec::tools>("tools", SeqOf<TextCodec>{}), optional_member<&TypeSpec::view>("view", TextCodec{}),
    member<&TypeSpec::version>("version", Nullable<U64Codec>{}), member<&TypeSpec::retry>("retry", kRetry));

}  // namespace

CheckResult TypeSpecCodec::check(const JsonValue& v) const { return kTypeSpec.check(v); }
TypeSpec TypeSpecCodec::take(JsonValue& v) const { return kTypeSpec.take(v); }

ReadResult<TypeSpec> type_spec_from_value(JsonValue value) { return read_with(kTypeSpec, std::move(value)); }
ReadResult<RetryMode> retry_mode_from_value(JsonValue value) { return read_with(kRetry, std::move(value)); }

}  // namespace zu::runtime
