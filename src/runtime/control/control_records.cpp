#include "runtime/control/control_records.hpp"

#include "core/json/json.hpp"
#include "core/json/utf8.hpp"
#include "core/record/codec.hpp"

namespace zu::runtime {

namespace {

// An integer literal from 0 to 255; `1.0` is a float here, so it is refused.
struct VersionCodec {
  using value_type = std::uint8_t;
  core::CheckResult check(const core::JsonValue& v) const {
    if (v.is_u64() && v.as_u64() <= 255) return std::nullopt;
    if (v.is_integer()) return core::invalid_value(core::found_text(v), "u8");
    return core::invalid_type(v, "u8");
  }
  std::uint8_t take(core::JsonValue& v) const { return static_cast<std::uint8_t>(v.as_u64()); }
};

constexpr core::TextCodec kText{};

template <class T, class Codec>
core::ReadResult<T> read_record(std::string_view bytes, const Codec& codec) {
  if (!core::is_utf8(bytes)) return std::unexpected(core::ReadError{"the record is not UTF-8"});
  auto parsed = core::parse_json(bytes, core::JsonParseOptions{.written_floats_stay_floats = true});
  if (!parsed) return std::unexpected(core::ReadError{std::move(parsed.error().message)});
  return core::read_with(codec, std::move(*parsed));
}

}  // namespace

std::expected<std::string, core::ReadError> write_owner_record(const Owner& o) {
  if (!core::is_utf8(o.canonical_folder)) return std::unexpected(core::ReadError{"the run folder's path is not UTF-8"});
  core::JsonObject j;
  j.emplace("version", o.version);
  j.emplace("folder_digest", o.folder_digest);
  j.emplace("canonical_folder", o.canonical_folder);
  j.emplace("plan", o.plan);
  j.emplace("invocation_id", o.invocation_id);
  j.emplace("owner_nonce", o.owner_nonce);
  j.emplace("socket", o.socket);
  j.emplace("token", o.token);
  return core::compact_json(j);
}

std::string write_request_record(const Request& r) {
  core::JsonObject j;
  j.emplace("version", r.version);
  j.emplace("operation", r.operation);
  j.emplace("folder_digest", r.folder_digest);
  j.emplace("plan", r.plan);
  j.emplace("invocation_id", r.invocation_id);
  j.emplace("owner_nonce", r.owner_nonce);
  j.emplace("token", r.token);
  j.emplace("source", r.source);
  return core::compact_json(j);
}

std::string write_reply_record(const Reply& r) {
  core::JsonObject j;
  j.emplace("version", r.version);
  j.emplace("folder_digest", r.folder_digest);
  j.emplace("plan", r.plan);
  j.emplace("invocation_id", r.invocation_id);
  j.emplace("owner_nonce", r.owner_nonce);
  j.emplace("outcome", r.outcome);
  j.emplace("request_status", r.request_status);
  j.emplace("phase", r.phase);
  j.emplace("code", r.code ? core::JsonValue(*r.code) : core::JsonValue());
  return core::compact_json(j) + "\n";
}

std::string write_receipt_record(const Receipt& r) {
  core::JsonObject j;
  j.emplace("version", r.version);
  j.emplace("folder_digest", r.folder_digest);
  j.emplace("plan", r.plan);
  j.emplace("invocation_id", r.invocation_id);
  j.emplace("owner_nonce", r.owner_nonce);
  j.emplace("terminal_digest", r.terminal_digest);
  j.emplace("request_status", r.request_status);
  return core::compact_json(j);
}

core::ReadResult<Owner> read_owner_record(std::string_view bytes) {
  static constexpr auto codec = core::record<Owner>(
      "struct Owner", core::RecordForm::ObjectOnly, core::UnknownMembers::Refuse,
      core::member<&Owner::version>("version", VersionCodec{}),
      core::member<&Owner::folder_digest>("folder_digest", kText),
      core::member<&Owner::canonical_folder>("canonical_folder", kText), core::member<&Owner::plan>("plan", kText),
      core::member<&Owner::invocation_id>("invocation_id", kText),
      core::member<&Owner::owner_nonce>("owner_nonce", kText), core::member<&Owner::socket>("socket", kText),
      core::member<&Owner::token>("token", kText));
  return read_record<Owner>(bytes, codec);
}

core::ReadResult<Request> read_request_record(std::string_view bytes) {
  static constexpr auto codec = core::record<Request>(
      "struct Request", core::RecordForm::ObjectOnly, core::UnknownMembers::Refuse,
      core::member<&Request::version>("version", VersionCodec{}),
      core::member<&Request::operation>("operation", kText),
      core::member<&Request::folder_digest>("folder_digest", kText), core::member<&Request::plan>("plan", kText),
      core::member<&Request::invocation_id>("invocation_id", kText),
      core::member<&Request::owner_nonce>("owner_nonce", kText), core::member<&Request::token>("token", kText),
      core::member<&Request::source>("source", kText));
  return read_record<Request>(bytes, codec);
}

core::ReadResult<Reply> read_reply_record(std::string_view bytes) {
  static constexpr auto codec = core::record<Reply>(
      "struct Reply", core::RecordForm::ObjectOnly, core::UnknownMembers::Refuse,
      core::member<&Reply::version>("version", VersionCodec{}),
      core::member<&Reply::folder_digest>("folder_digest", kText), core::member<&Reply::plan>("plan", kText),
      core::member<&Reply::invocation_id>("invocation_id", kText),
      core::member<&Reply::owner_nonce>("owner_nonce", kText), core::member<&Reply::outcome>("outcome", kText),
      core::member<&Reply::request_status>("request_status", kText), core::member<&Reply::phase>("phase", kText),
      core::optional_member<&Reply::code>("code", kText));
  return read_record<Reply>(bytes, codec);
}

core::ReadResult<Receipt> read_receipt_record(std::string_view bytes) {
  static constexpr auto codec = core::record<Receipt>(
      "struct Receipt", core::RecordForm::ObjectOnly, core::UnknownMembers::Refuse,
      core::member<&Receipt::version>("version", VersionCodec{}),
      core::member<&Receipt::folder_digest>("folder_digest", kText), core::member<&Receipt::plan>("plan", kText),
      core::member<&Receipt::invocation_id>("invocation_id", kText),
      core::member<&Receipt::owner_nonce>("owner_nonce", kText),
      core::member<&Receipt::terminal_digest>("terminal_digest", kText),
      core::member<&Receipt::request_status>("request_status", kText));
  return read_record<Receipt>(bytes, codec);
}

bool known_refusal_code(std::string_view code) {
  return code == "unauthorized" || code == "record_error" || code == "unsupported_version" ||
         code == "invocation_mismatch";
}

}  // namespace zu::runtime
