/*
 * Gives failures of the working directory and of amount parsing a label that says what was being
 * read.
 */
#include "cli/verbs/support/verb_support.hpp"

#include <fmt/format.h>

#include "core/text/text.hpp"

namespace zu::cli {
namespace fs = std::filesystem;

core::Result<fs::path> working_directory() {
  std::error_code failure;
  fs::path here = fs::current_path(failure);
  // Resolved only once the first call has succeeded; both use the same error code, so one check
  // covers either failure.
  if (!failure) here = fs::canonical(here, failure);
  if (failure) return std::unexpected(core::io_error_with_path("the working directory", failure));
  return here;
}

core::Result<core::Usd> parse_usd_option(std::string_view option, std::string_view text) {
  auto amount = core::parse_usd(text);
  if (!amount) return core::fail(core::ErrorClass::Command, fmt::format("{} {}: {}", option, core::quote_if_needed(text), amount.error()));
  return *amount;
}

}  // namespace zu::cli
