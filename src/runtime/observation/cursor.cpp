/*
 * Turns a position in an event log into a compact text and back. Decoding peels one layer after
 * another: length, version tag, base64url, UTF-8, JSON, member types, digest form; the first that
 * fails ends it. Whether the cursor belongs to a given run is not decided here but by the code
 * that opens the run.
 */
#include "runtime/observation/cursor.hpp"

#include "core/json/json.hpp"
#include "core/json/utf8.hpp"
#include "core/text/base64.hpp"

namespace zu::runtime {

namespace {

std::unexpected<ObservationError> invalid_cursor() {
  return std::unexpected(ObservationError{"invalid_cursor", "The observation cursor is invalid."});
}

}  // namespace

std::expected<Cursor, ObservationError> decode_cursor(std::string_view text) {
  // Checked before any decoding, so an oversized text costs no base64 or JSON work.
  if (text.size() > kCursorTextLimit) return invalid_cursor();
  std::size_t dot = text.find('.');
  if (dot == std::string_view::npos) return invalid_cursor();
  // Only the text before the first dot counts: "zu2.x" is unsupported_version, while a text with
  // no dot is invalid_cursor.
  if (text.substr(0, dot) != "zu1")
    return std::unexpected(ObservationError{"unsupported_version",
                                            "The observation cursor version is unsupported; request a fresh snapshot."});
  auto bytes = core::decode_base64url(text.substr(dot + 1));
  if (!bytes || !core::is_utf8(*bytes)) return invalid_cursor();
  // Repeated members are refused by the parser; a fraction or exponent keeps `offset` a float.
  auto parsed = core::parse_json(*bytes, core::JsonParseOptions{.written_floats_stay_floats = true});
  if (!parsed || !parsed->is_object() || parsed->as_object().size() != 3) return invalid_cursor();
  const core::JsonValue* scope = parsed->find("scope");
  const core::JsonValue* offset = parsed->find("offset");
  const core::JsonValue* prefix = parsed->find("prefix");
  if (!scope || !scope->is_text() || !offset || !offset->is_u64() || !prefix || !prefix->is_text()) return invalid_cursor();
  if (!core::is_digest(scope->as_text()) || !core::is_digest(prefix->as_text())) return invalid_cursor();
  return Cursor{scope->as_text(), offset->as_u64(), prefix->as_text()};
}

std::string encode_cursor(const Cursor& cursor) {
  // Nothing is escaped, so scope and prefix must be plain digest text.
  std::string json = "{\"scope\":\"" + cursor.scope + "\",\"offset\":" + std::to_string(cursor.offset) +
                     ",\"prefix\":\"" + cursor.prefix + "\"}";
  return "zu1." + core::encode_base64url(json);
}

std::string encode_cursor(const EventPrefix& prefix) {
  return encode_cursor(Cursor{prefix.scope(), prefix.count(), prefix.digest()});
}

}  // namespace zu::runtime
