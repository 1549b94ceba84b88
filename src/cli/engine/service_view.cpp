/*
 * Reports the outcome of a service registration, choosing the message by which alternative the
 * variant holds. Errors are reported whether or not `open` is set; the advice for an absent or
 * silent service appears only with it.
 */
#include "cli/engine/service_view.hpp"

#include <fmt/format.h>

#include "cli/engine/browser.hpp"
#include "cli/print/invoker.hpp"
#include "cli/print/print.hpp"

namespace zu::cli {

namespace {

constexpr std::string_view kNotRunning =
    "ZU service is not running. Start this project with `{0} start --background`, then use `{0} inspect RUN "
    "--open` or `{0} plan TARGET --open`.";
constexpr std::string_view kNotAnswering =
    "ZU service is running but not answering. Stop it with `{0} stop`, then start it again with `{0} start "
    "--background`.";

// The advice, with every {0} the invoker's program name.
std::string advice(std::string_view text) {
  // The text is picked at run time, hence fmt::runtime. When the invoker is unknown, the name for
  // ZezuvUd is used.
  return fmt::format(fmt::runtime(text), program_name(current_invoker().value_or(Invoker::ZezuvUd)));
}

}  // namespace

void report_service_view(const ServiceRegistration& registration, bool open) {
  if (const auto* error = std::get_if<core::ErrorRecord>(&registration)) {
    print_error("ZU inspection unavailable; the command continues: " + error->message);
  } else if (const auto* address = std::get_if<ServiceAddress>(&registration)) {
    // Printed before the browser is tried, so the address is shown whatever becomes of the launch.
    print_line(format_label_row("view", address->url));
    if (open) open_browser(address->url, "xdg-open", address->service_dir);
  } else if (open) {
    // Only the two alternatives without data reach this point.
    print_error(advice(std::holds_alternative<ServiceNotAnswering>(registration) ? kNotAnswering : kNotRunning));
  }
}

}  // namespace zu::cli
