#pragma once
// Opening an address in the user's browser, which never fails the verb: the opener runs without the
// provider variables, its streams on the null device, and only a detached thread waits for it.

#include <string>
#include <vector>

namespace zu::cli {

inline constexpr const char* kBrowserFailure = "could not open a browser; open the printed URL manually";

// The variables the opener does not get: the provider keys, then the base-URL overrides.
const std::vector<std::string>& browser_hidden_variables();

// Starts `opener URL` (xdg-open unless a test names another) and returns without waiting.
void open_browser(std::string url, std::string opener = "xdg-open");

}  // namespace zu::cli
