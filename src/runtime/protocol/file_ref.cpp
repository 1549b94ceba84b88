/*
 * Converts file references and file values between JSON and their structs, with one constant table
 * for each. The free functions and the codec structs share these tables, so a file has the same
 * form alone or nested in another message.
 */
#include "runtime/protocol/file_ref.hpp"

namespace zu::runtime {

using namespace core;

namespace {

// Only key may be missing. The array form goes by position, so moving a member changes what such
// input means.
constexpr auto kFileRef = record<FileRef>(
    "struct FileRef", RecordForm::ObjectOrArray, UnknownMembers::Refuse,
    member<&FileRef::digest>("digest", TextCodec{}), member<&FileRef::kind>("kind", TextCodec{}),
    member<&FileRef::size>("size", U64Codec{}), member<&FileRef::name>("name", TextCodec{}),
    optional_member<&FileRef::key>("key", TextCodec{}), member<&FileRef::path>("path", TextCodec{}),
    member<&FileRef::facts>("facts", ObjectCodec{}));

constexpr auto kFileValue = record<FileValue>("struct FileValue", RecordForm::ObjectOrArray, UnknownMembers::Refuse,
                                              member<&FileValue::file>("file", TextCodec{}));

}  // namespace

// These codecs let tables elsewhere nest the shapes while the tables themselves stay private here;
// the agent tables read and write images through FileValueCodec. Since take returns no error,
// check has to accept the value first.
CheckResult FileRefCodec::check(const JsonValue& v) const { return kFileRef.check(v); }
FileRef FileRefCodec::take(JsonValue& v) const { return kFileRef.take(v); }
JsonValue FileRefCodec::put(const FileRef& ref) const { return kFileRef.put(ref); }
CheckResult FileValueCodec::check(const JsonValue& v) const { return kFileValue.check(v); }
FileValue FileValueCodec::take(JsonValue& v) const { return kFileValue.take(v); }
JsonValue FileValueCodec::put(const FileValue& value) const { return kFileValue.put(value); }

ReadResult<FileRef> file_ref_from_value(JsonValue value) { return read_with(kFileRef, std::move(value)); }

JsonValue file_ref_to_value(const FileRef& ref) { return kFileRef.put(ref); }

ReadResult<FileValue> file_value_from_value(JsonValue value) { return read_with(kFileValue, std::move(value)); }

JsonValue file_value_to_value(const FileValue& value) { return kFileValue.put(value); }

}  // namespace zu::runtime
