// The program with its HTTP transports sent to a loopback fake: ZU_LOOPBACK_CA names the fake's CA
// bundle and ZU_LOOPBACK_CONNECT_TO its connect-to entries, comma-separated. The CLI suite runs the
// providers whose hosts have no base-URL variable (fal's queue, Tripo) through it; everything else is
// the program as built.

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli/run_cli.hpp"
#include "cli/print/print.hpp"
#include "cli/verbs/handlers/verb_handlers.hpp"
#include "providers/registry/provider_setup.hpp"

int main(int argc, char** argv) {
  zu::cli::ignore_sigpipe();
  const char* ca = std::getenv("ZU_LOOPBACK_CA");
  const char* connect_to = std::getenv("ZU_LOOPBACK_CONNECT_TO");
  if (ca != nullptr && connect_to != nullptr) {
    zu::providers::LoopbackTransport loopback{.ca_file = ca, .connect_to = {}};
    std::string_view rest = connect_to;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      if (comma != 0) loopback.connect_to.emplace_back(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    zu::providers::set_loopback_transport(std::move(loopback));
  }
  return zu::cli::run_cli(std::vector<std::string>(argv, argv + argc), zu::cli::verb_handlers());
}
