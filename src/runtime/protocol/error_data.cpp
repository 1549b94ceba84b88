/*
 * Reads the data of a protocol error into ErrorData, strictly or leniently. The strict reader
 * reports why data was refused; the lenient one builds on it and drops the reason, so malformed
 * data counts as no data.
 */
#include "runtime/protocol/error_data.hpp"

namespace zu::runtime {

using namespace core;

namespace {

// The array form goes by position, so a new member belongs at the end; inserting one would shift
// the values after it.
constexpr auto kErrorData = record<ErrorData>(
    "struct ErrorData", RecordForm::ObjectOrArray, UnknownMembers::Refuse,
    optional_member<&ErrorData::facts>("facts", ObjectCodec{}),
    optional_member<&ErrorData::marks>("marks", SeqOf<MarkCodec>{}),
    optional_member<&ErrorData::exception>("exception", TextCodec{}),
    optional_member<&ErrorData::traceback>("traceback", TextCodec{}),
    optional_member<&ErrorData::capability>("capability", TextCodec{}),
    optional_member<&ErrorData::route>("route", TextCodec{}), optional_member<&ErrorData::key>("key", TextCodec{}),
    optional_member<&ErrorData::needed_usd>("needed_usd", F64Codec{}),
    optional_member<&ErrorData::remaining_usd>("remaining_usd", F64Codec{}),
    optional_member<&ErrorData::engine_protocol>("engine_protocol", TextCodec{}),
    optional_member<&ErrorData::host_protocol>("host_protocol", TextCodec{}));

}  // namespace

ReadResult<ErrorData> error_data_from_value(JsonValue value) { return read_with(kErrorData, std::move(value)); }

std::optional<ErrorData> error_data_from_opt_value(std::optional<JsonValue> data) {
  if (!data) return std::nullopt;
  auto read = error_data_from_value(std::move(*data));
  if (!read) return std::nullopt;
  return std::move(*read);
}

// None stands for two cases, no data at all and data without a host_protocol; the other members
// are discarded.
std::optional<std::string> take_error_data_text(std::optional<ErrorData> data) {
  if (!data) return std::nullopt;
  return std::move(data->host_protocol);
}

}  // namespace zu::runtime
