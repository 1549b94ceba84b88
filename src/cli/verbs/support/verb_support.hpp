#pragma once
// What most verbs do before their own work: take the canonical working directory, and read an amount
// given to an option.

#include <filesystem>
#include <string_view>

#include "core/error/error_record.hpp"
#include "core/money/money.hpp"

namespace zu::cli {

// The canonical working directory; "the working directory: <error>" when it cannot be had.
core::Result<std::filesystem::path> working_directory();

// "<option> <text>: <reason>" when the text is not an amount of US dollars.
core::Result<core::Usd> parse_usd_option(std::string_view option, std::string_view text);

}  // namespace zu::cli
