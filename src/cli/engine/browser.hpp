#pragma once
// Opening an address in the user's browser, which never fails the verb: the opener runs without the
// provider variables, its streams on the null device, and only a detached thread waits for it. The
// address holds the viewer's secret and an opener's command line is anyone's to read, so the opener is
// given a page of the owner's alone that sends the browser on to the address.

#include <filesystem>
#include <string>
#include <vector>

namespace zu::cli {

inline constexpr const char* kBrowserFailure = "could not open a browser; open the printed URL manually";

// The variables the opener does not get: the provider keys, then the base-URL overrides.
const std::vector<std::string>& browser_hidden_variables();

// Starts `opener PAGE` (xdg-open unless a test names another) and returns without waiting. The page is
// kept in `keeper`, the state folder of the server the address belongs to, which removes it when that
// server ends; without one, in the control directory until this process ends, as its viewer does.
void open_browser(std::string url, std::string opener = "xdg-open", std::filesystem::path keeper = {});

}  // namespace zu::cli
