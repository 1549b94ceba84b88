#include "cli/engine/browser.hpp"

#include "cli/cli/run_cli.hpp"
#include "cli/print/print.hpp"
#include "core/util/spawn.hpp"

namespace zu::cli {

const std::vector<std::string>& browser_hidden_variables() {
  static const std::vector<std::string>* names = new std::vector<std::string>{
      "NQ_API_KEY",  "OPENAI_API_KEY", "OPENROUTER_API_KEY",  "FAL_KEY",      "TRIPO_API_KEY",      "ELEVENLABS_API_KEY",
      "NQ_BASE_URL", "OPENAI_BASE_URL", "OPENROUTER_BASE_URL", "FAL_BASE_URL", "ELEVENLABS_BASE_URL",
  };
  return *names;
}

void open_browser(std::string url, std::string opener) {
  core::SpawnRequest request;
  request.argv = {std::move(opener), std::move(url)};
  request.env = core::environment_without(browser_hidden_variables());
  request.stdin_mode = core::StdioMode::Null;
  request.stdout_mode = core::StdioMode::Null;
  request.stderr_mode = core::StdioMode::Null;
  // The browser it starts is the user's: the exit path must not kill it with our children.
  request.register_group = false;
  auto child = core::spawn_process(request);
  if (!child) {
    print_error(kBrowserFailure);
    return;
  }
  watch_browser(child->pid);
}

}  // namespace zu::cli
