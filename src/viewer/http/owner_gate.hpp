#pragma once
// The owner gate: run files are the owner's alone on disk, so what the viewer serves of them is too.
// A request passes with the viewer's secret as its cookie or as a bearer token. The address the program
// prints carries the secret once as "?token="; such a request is answered with the cookie and a redirect
// to the same address without it, so the secret leaves the location bar and the history (for a browser
// sent here from elsewhere, a page that moves on from this origin, so the strict cookie goes with the
// next request). Anything else gets 401 before any route runs.

#include <string>
#include <string_view>
#include <vector>

#include "viewer/http/request.hpp"
#include "viewer/http/router.hpp"

namespace zu::viewer {

inline constexpr std::string_view kOwnerOnlyMessage =
    "This viewer answers its owner only: open the address the program printed.";

// The address as printed: the url with "?token=" and the secret.
std::string owner_url(std::string_view url, std::string_view secret);
// The address's first "token=" is the secret.
bool offers_owner_secret(const Request& request, std::string_view secret);
// Paths the gate leaves to their own routes (the service's status and stop, which check the bearer
// themselves and say so in their own words).
Layer owner_gate(std::string authority, std::string secret, std::vector<std::string> own_checks = {});

}  // namespace zu::viewer
