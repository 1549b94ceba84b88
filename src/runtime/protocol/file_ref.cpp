#include "runtime/protocol/file_ref.hpp"

namespace zu::runtime {

using namespace core;

namespace {

constexpr auto kFileRef = record<FileRef>(
    "struct FileRef", RecordForm::ObjectOrArray, UnknownMembers::Refuse,
    member<&FileRef::digest>("digest", TextCodec{}), member<&FileRef::kind>("kind", TextCodec{}),
    member<&FileRef::size>("size", U64Codec{}), member<&FileRef::name>("name", TextCodec{}),
    optional_member<&FileRef::key>("key", TextCodec{}), member<&FileRef::path>("path", TextCodec{}),
    member<&FileRef::facts>("facts", ObjectCodec{}));

constexpr auto kFileValue = record<FileValue>("struct FileValue", RecordForm::ObjectOrArray, UnknownMembers::Refuse,
                                              member<&FileValue::file>("file", TextCodec{}));

}  // namespace

CheckResult FileRefCodec::check(const JsonValue& v) const { return kFileRef.check(v); }
FileRef FileRefCodec::take(JsonValue& v) const { return kFileRef.take(v); }
CheckResult FileValueCodec::check(const JsonValue& v) const { return kFileValue.check(v); }
FileValue FileValueCodec::take(JsonValue& v) const { return kFileValue.take(v); }

ReadResult<FileRef> file_ref_from_value(JsonValue value) { return read_with(kFileRef, std::move(value)); }

JsonValue file_ref_to_value(const FileRef& ref) {
  JsonObject out;
  out.reserve(7);
  out.emplace("digest", JsonValue(ref.digest));
  out.emplace("kind", JsonValue(ref.kind));
  out.emplace("size", JsonValue(ref.size));
  out.emplace("name", JsonValue(ref.name));
  if (ref.key) out.emplace("key", JsonValue(*ref.key));
  out.emplace("path", JsonValue(ref.path));
  out.emplace("facts", JsonValue(ref.facts));
  return JsonValue(std::move(out));
}

ReadResult<FileValue> file_value_from_value(JsonValue value) { return read_with(kFileValue, std::move(value)); }

JsonValue file_value_to_value(const FileValue& value) {
  JsonObject out;
  out.emplace("file", JsonValue(value.file));
  return JsonValue(std::move(out));
}

}  // namespace zu::runtime
