/*
 * Decides which queue addresses may be kept in a video job handle, and converts handles to and
 * from JSON. An address is cut down to its part below the queue base, and that part is split into
 * segments and query pairs, each held to a short list of characters. Reading a handle applies the
 * same path rule again, so a stored one is not taken on its word. The functions share no state.
 */
#include "providers/fal/fal_queue.hpp"

#include <array>

#include "core/text/ascii.hpp"
#include "core/text/unicode_space.hpp"
#include "providers/wire/error_body.hpp"

namespace zu::providers {

namespace {

constexpr std::size_t kPathLimit = 1024;

// Plain ASCII ranges, so the locale plays no part and bytes of other scripts are refused.
bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// True for an empty text, so callers that need content test for it themselves.
bool all_of(std::string_view text, std::string_view extra) {
  for (char c : text)
    if (!alnum(c) && extra.find(c) == std::string_view::npos) return false;
  return true;
}

// The percent sign is not in the set, so an escaped ".." or "/" cannot pass as a harmless segment.
bool segment_ok(std::string_view segment) {
  return !segment.empty() && segment != "." && segment != ".." && all_of(segment, "+,-.=@_~");
}

bool name_allowed(std::string_view name) {
  if (name.empty() || name.size() > 64 || !all_of(name, "-._~")) return false;
  const std::string lowered = core::ascii_lower(name);
  constexpr std::array<std::string_view, 10> kWords = {"auth",   "credential", "expires", "key", "password",
                                                       "policy", "secret",     "session", "sig", "token"};
  // A word counts anywhere in the name, so harmless names fall too: "monkey" holds "key" and
  // "design" holds "sig".
  for (std::string_view word : kWords)
    if (lowered.find(word) != std::string::npos) return false;
  return !lowered.starts_with("x-amz-") && !lowered.starts_with("x-goog-");
}

bool pair_ok(std::string_view pair) {
  const std::size_t equals = pair.find('=');
  if (equals == std::string_view::npos) return name_allowed(pair);
  // The split is at the first "=", and values may not hold another, so "a=b=c" is refused; "a="
  // passes with an empty value.
  std::string_view value = pair.substr(equals + 1);
  return name_allowed(pair.substr(0, equals)) && value.size() <= 256 && all_of(value, "+,-.:@_~");
}

// Calls `part` on each piece of the text between separators; false as soon as one is refused.
template <class F>
bool each_piece(std::string_view text, char separator, F&& part) {
  // Empty pieces are passed on as well, so a leading, doubled or trailing separator reaches the
  // check as an empty text: "a/" gives "a" and "", and segment_ok refuses the second.
  for (;;) {
    const std::size_t at = text.find(separator);
    if (!part(text.substr(0, at))) return false;
    if (at == std::string_view::npos) return true;
    text.remove_prefix(at + 1);
  }
}

bool filled_text(const core::JsonValue* v) {
  return v != nullptr && v->is_text() && !core::trim_unicode_space(v->as_text()).empty();
}

}  // namespace

bool check_fal_queue_path(std::string_view path) {
  if (path.size() > kPathLimit) return false;
  // Only the first "?" divides; a second one lands in the query, where no set allows it.
  const std::size_t question = path.find('?');
  const std::string_view route = path.substr(0, question);
  if (route.empty() || !each_piece(route, '/', segment_ok)) return false;
  if (question == std::string_view::npos) return true;
  const std::string_view query = path.substr(question + 1);
  // A bare "?" at the end is accepted.
  return query.empty() || each_piece(query, '&', pair_ok);
}

std::expected<std::string, std::string> check_fal_queue_url(std::string_view prefix,
                                                            std::string_view address) {
  // The prefix has to end in "/": without it, a longer host name beginning with the same bytes
  // would match too.
  if (!address.starts_with(prefix) || !check_fal_queue_path(address.substr(prefix.size())))
    return std::unexpected(std::string("a fal video job handle points outside fal's queue"));
  return std::string(address.substr(prefix.size()));
}

std::optional<FalVideoHandle> read_fal_video_handle(const core::JsonValue& handle) {
  // With three members in all and the three names found below, no unknown member can be present.
  if (!handle.is_object() || handle.as_object().size() != 3) return std::nullopt;
  const core::JsonValue* id = handle.find("request_id");
  const core::JsonValue* status = handle.find("status_path");
  const core::JsonValue* response = handle.find("response_path");
  // Has to precede the next test, which reads all three as texts without looking again.
  if (!filled_text(id) || !filled_text(status) || !filled_text(response)) return std::nullopt;
  if (!is_identifier_text(id->as_text()) || !check_fal_queue_path(status->as_text()) ||
      !check_fal_queue_path(response->as_text()))
    return std::nullopt;
  return FalVideoHandle{id->as_text(), status->as_text(), response->as_text()};
}

// Checks nothing: a handle whose fields break the rules is written all the same, and
// read_fal_video_handle then gives none for it.
core::JsonValue fal_video_handle_value(const FalVideoHandle& handle) {
  core::JsonObject out;
  out.insert_or_assign("request_id", handle.request_id);
  out.insert_or_assign("status_path", handle.status_path);
  out.insert_or_assign("response_path", handle.response_path);
  return core::JsonValue(std::move(out));
}

}  // namespace zu::providers
