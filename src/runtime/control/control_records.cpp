/*
 * Turns the four control records into JSON text and back. Each record has one constant codec that
 * lists its members, and both its writer and its reader use it, so the two directions cannot drift
 * apart. Readers share read_record, which checks the encoding, parses, and then applies the codec;
 * a failure at any step comes back as a ReadError.
 */
#include "runtime/control/control_records.hpp"

#include "core/json/json.hpp"
#include "core/json/utf8.hpp"
#include "core/record/codec.hpp"

namespace zu::runtime {

namespace {

// An integer literal from 0 to 255; `1.0` is a float here, so it is refused.
struct VersionCodec {
  using value_type = std::uint8_t;
  // 255 passes, 256 is an integer out of range and gives an invalid value, and a string gives an
  // invalid type.
  core::CheckResult check(const core::JsonValue& v) const {
    if (v.is_u64() && v.as_u64() <= 255) return std::nullopt;
    if (v.is_integer()) return core::invalid_value(core::found_text(v), "u8");
    return core::invalid_type(v, "u8");
  }
  // Relies on check having passed: the cast alone would turn 256 into 0.
  std::uint8_t take(core::JsonValue& v) const { return static_cast<std::uint8_t>(v.as_u64()); }
  core::JsonValue put(std::uint8_t version) const { return core::JsonValue(version); }
};

using core::member;
constexpr core::TextCodec kText{};

// Keeps the strictness the same for all four records. Since unknown members are refused, a member
// added to a record makes readers built without it reject the whole text, before anyone looks at
// the version.
template <typename T, typename... Rules>
constexpr auto control_record(std::string_view expected, Rules... rules) {
  return core::record<T>(expected, core::RecordForm::ObjectOnly, core::UnknownMembers::Refuse, rules...);
}

constexpr auto kOwner = control_record<Owner>(
    "struct Owner", member<&Owner::version>("version", VersionCodec{}),
    member<&Owner::folder_digest>("folder_digest", kText), member<&Owner::canonical_folder>("canonical_folder", kText),
    member<&Owner::plan>("plan", kText), member<&Owner::invocation_id>("invocation_id", kText),
    member<&Owner::owner_nonce>("owner_nonce", kText), member<&Owner::socket>("socket", kText),
    member<&Owner::token>("token", kText));

constexpr auto kRequest = control_record<Request>(
    "struct Request", member<&Request::version>("version", VersionCodec{}),
    member<&Request::operation>("operation", kText), member<&Request::folder_digest>("folder_digest", kText),
    member<&Request::plan>("plan", kText), member<&Request::invocation_id>("invocation_id", kText),
    member<&Request::owner_nonce>("owner_nonce", kText), member<&Request::token>("token", kText),
    member<&Request::source>("source", kText));

// The code is the one member that may be absent or null, and both read as no value; the other
// eight must be there.
constexpr auto kReply = control_record<Reply>(
    "struct Reply", member<&Reply::version>("version", VersionCodec{}),
    member<&Reply::folder_digest>("folder_digest", kText), member<&Reply::plan>("plan", kText),
    member<&Reply::invocation_id>("invocation_id", kText), member<&Reply::owner_nonce>("owner_nonce", kText),
    member<&Reply::outcome>("outcome", kText), member<&Reply::request_status>("request_status", kText),
    member<&Reply::phase>("phase", kText), core::optional_member<&Reply::code>("code", core::nullable(kText)));

constexpr auto kReceipt = control_record<Receipt>(
    "struct Receipt", member<&Receipt::version>("version", VersionCodec{}),
    member<&Receipt::folder_digest>("folder_digest", kText), member<&Receipt::plan>("plan", kText),
    member<&Receipt::invocation_id>("invocation_id", kText), member<&Receipt::owner_nonce>("owner_nonce", kText),
    member<&Receipt::terminal_digest>("terminal_digest", kText),
    member<&Receipt::request_status>("request_status", kText));

template <class Codec>
core::ReadResult<typename Codec::value_type> read_record(std::string_view bytes, const Codec& codec) {
  if (!core::is_utf8(bytes)) return std::unexpected(core::ReadError{"the record is not UTF-8"});
  // The option keeps 1.0 a float, which VersionCodec depends on to refuse it as a version.
  auto parsed = core::parse_json(bytes, core::JsonParseOptions{.written_floats_stay_floats = true});
  if (!parsed) return std::unexpected(core::ReadError{std::move(parsed.error().message)});
  return core::read_with(codec, std::move(*parsed));
}

}  // namespace

std::expected<std::string, core::ReadError> write_owner_record(const Owner& o) {
  // A Linux path is plain bytes and need not be UTF-8. It is checked before writing, because
  // read_record would refuse the resulting text.
  if (!core::is_utf8(o.canonical_folder)) return std::unexpected(core::ReadError{"the run folder's path is not UTF-8"});
  return core::compact_json(kOwner.put(o));
}

// No line feed is added: the listener takes a request as whole when the client ends its writing
// side.
std::string write_request_record(const Request& r) { return core::compact_json(kRequest.put(r)); }

std::string write_reply_record(const Reply& r) { return core::compact_json(kReply.put(r)) + "\n"; }

std::string write_receipt_record(const Receipt& r) { return core::compact_json(kReceipt.put(r)); }

core::ReadResult<Owner> read_owner_record(std::string_view bytes) { return read_record(bytes, kOwner); }

core::ReadResult<Request> read_request_record(std::string_view bytes) { return read_record(bytes, kRequest); }

core::ReadResult<Reply> read_reply_record(std::string_view bytes) { return read_record(bytes, kReply); }

core::ReadResult<Receipt> read_receipt_record(std::string_view bytes) { return read_record(bytes, kReceipt); }

// These are the codes the owner can put in a reply: three from its refusal checks and record_error
// from a cancel that could not be recorded. A new code there has to be added here too, or this
// check will not know it.
bool known_refusal_code(std::string_view code) {
  return code == "unauthorized" || code == "record_error" || code == "unsupported_version" ||
         code == "invocation_mismatch";
}

}  // namespace zu::runtime
