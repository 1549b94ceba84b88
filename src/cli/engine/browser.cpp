/*
 * Opens an address by writing a page that leads to it and starting the opener on that page's path.
 * The opener runs apart from this process's streams and child groups, and its process id goes to a
 * watcher thread. A failure to write the page or start the opener prints a message and returns
 * normally.
 */
#include "cli/engine/browser.hpp"

#include <unistd.h>

#include "cli/cli/run_cli.hpp"
#include "cli/print/print.hpp"
#include "core/util/exit_files.hpp"
#include "core/util/spawn.hpp"
#include "providers/keys/provider_table.hpp"
#include "runtime/control/control_directory.hpp"
#include "viewer/http/open_page.hpp"

namespace zu::cli {

const std::vector<std::string>& browser_hidden_variables() {
  // Made on first use and never destroyed, so the reference stays valid even while the program's
  // statics are torn down.
  static const std::vector<std::string>* names =
      new std::vector<std::string>(providers::kProviderVariables.begin(), providers::kProviderVariables.end());
  return *names;
}

namespace {

core::Result<std::filesystem::path> page_for(std::string_view url, std::filesystem::path keeper) {
  // Read before `keeper` is filled in below. Only a page in the control directory is registered
  // for removal at exit; one in a caller's folder is left to that folder's owner.
  const bool own = keeper.empty();
  if (own) {
    auto folder = runtime::open_control_directory(true);
    if (!folder) return core::fail(core::ErrorClass::Io, "viewer page: no private folder");
    keeper = std::move(*folder);
  }
  auto page = viewer::write_open_page(keeper, url);
  if (page && own) core::remove_at_exit(*page);
  return page;
}

}  // namespace

void open_browser(std::string url, std::string opener, std::filesystem::path keeper) {
  // Never the address itself: that would put the secret on the command line.
  auto page = page_for(url, std::move(keeper));
  if (!page) {
    print_error(kBrowserFailure);
    return;
  }
  core::SpawnRequest request;
  request.argv = {std::move(opener), page->string()};
  request.env = core::environment_without(browser_hidden_variables());
  request.stdin_mode = core::StdioMode::Null;
  request.stdout_mode = core::StdioMode::Null;
  request.stderr_mode = core::StdioMode::Null;
  // The browser it starts is the user's: the exit path must not kill it with our children.
  request.register_group = false;
  auto child = core::spawn_process(request);
  // With no opener started, nothing will read the page, so it is removed at once.
  if (!child) {
    ::unlink(page->c_str());
    print_error(kBrowserFailure);
    return;
  }
  watch_browser(child->pid);
}

}  // namespace zu::cli
