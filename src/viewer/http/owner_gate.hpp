#pragma once
// The owner gate: run files are the owner's alone on disk, so what the viewer serves of them is too. A
// request passes with the viewer's secret as its bearer token, which the page sends from its origin's
// storage; or, to read one path, with that path signed under the secret as its "key" (pictures and
// video, which the browser loads by address, with their range requests). The page and its files hold
// nothing of a project and are answered to anyone, so a reloaded tab or a bookmark opens. No cookie is
// read or set: a cookie of 127.0.0.1 goes to every local port, and any local page may set one.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "viewer/http/answer.hpp"
#include "viewer/http/request.hpp"
#include "viewer/http/router.hpp"

namespace zu::viewer {

inline constexpr std::string_view kOwnerOnlyMessage =
    "This viewer answers its owner only: open the address the program printed.";

// The address as printed: the url with "?token=" and the secret.
std::string owner_url(std::string_view url, std::string_view secret);
// The address's first "token=" is the secret.
bool offers_owner_secret(const Request& request, std::string_view secret);
// HMAC-SHA-256 of the path under the secret, as 64 lower-case hexadecimal digits: the "key" that opens
// that one path for reading.
std::string path_signature(std::string_view secret, std::string_view path);

struct OwnerGate {
  std::string secret;
  // Paths left to their own routes (the service's status and stop, which check their own bearer token).
  std::vector<std::string> own_checks;
  // The page or one of its files for a GET or HEAD without the secret; none for any other path.
  std::function<std::optional<Answer>(const Request&)> page;
  // Where pages for a browser opener may lie besides this process's own; empty for none.
  std::filesystem::path open_pages;
};
Layer owner_gate(OwnerGate gate);

}  // namespace zu::viewer
