#pragma once
// The job handle of a fal video job and the paths it keeps: relative to the queue's base URL, of a
// narrow character set, with no query member that could carry a signature or a credential, so a
// handle never holds an address that grants anything.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.hpp"

namespace zu::providers {

// A path below the queue base with an optional query after its first "?": at most 1024 bytes; its
// segments non-empty, not "." or "..", of ASCII letters, digits and "+,-.=@_~"; the query pairs
// "name" or "name=value" joined by "&", names of 1 to 64 of letters, digits and "-._~", values of
// at most 256 of letters, digits and "+,-.:@_~"; no name holding "auth", "credential", "expires",
// "key", "password", "policy", "secret", "session", "sig" or "token", or beginning with "x-amz-" or
// "x-goog-", in any letter case.
bool check_fal_queue_path(std::string_view path);

// The address relative to the prefix (the queue base and "/") when it begins with it byte for byte
// and the rest is a queue path; "a fal video job handle points outside fal's queue" otherwise.
std::expected<std::string, std::string> check_fal_queue_url(std::string_view prefix,
                                                            std::string_view address);

struct FalVideoHandle {
  std::string request_id;
  std::string status_path;
  std::string response_path;
};

// Exactly "request_id", "status_path" and "response_path", each a text not blank, the id of fal's
// form and both paths queue paths; none for anything else.
std::optional<FalVideoHandle> read_fal_video_handle(const core::JsonValue& handle);

// The handle as the job record keeps it, members in that order.
core::JsonValue fal_video_handle_value(const FalVideoHandle& handle);

}  // namespace zu::providers
