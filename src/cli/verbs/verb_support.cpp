/*
 * Resolves the working directory and turns option texts into dollar amounts, wording the failures
 * with the option or directory concerned. `read_at` walks the command table's rows without knowing
 * the record's type, parses the amounts that were given through `parse_usd_option`, and keeps them
 * by field for `of` to look up.
 */
#include "cli/verbs/verb_support.hpp"

#include <fmt/format.h>

#include "core/text/text.hpp"

namespace zu::cli {
namespace fs = std::filesystem;

core::Result<fs::path> working_directory() {
  std::error_code failure;
  fs::path here = fs::current_path(failure);
  if (!failure) here = fs::canonical(here, failure);
  if (failure) return std::unexpected(core::io_error_with_path("the working directory", failure));
  return here;
}

core::Result<core::Usd> parse_usd_option(std::string_view option, std::string_view text) {
  auto amount = core::parse_usd(text);
  if (!amount) return core::fail(core::ErrorClass::Command, fmt::format("{} {}: {}", option, core::quote_if_needed(text), amount.error()));
  return *amount;
}

// `args` must point to the record type that `rows` describe: the cast below takes the field's type
// from the row and cannot check it.
core::Result<OptionAmounts> OptionAmounts::read_at(std::span<const OptionDecl> rows, const void* args) {
  OptionAmounts amounts;
  for (const OptionDecl& row : rows) {
    if (row.type != ValueType::Amount) continue;
    // The table makes every amount an optional text.
    const auto& text = *static_cast<const std::optional<std::string>*>(row.field.at(const_cast<void*>(args)));
    // An option not given leaves no entry, so `of` returns none for it rather than zero dollars.
    if (!text) continue;
    ZU_TRY(amount, parse_usd_option(row.long_name, *text));
    amounts.amounts_.emplace_back(row.field, amount);
  }
  return amounts;
}

std::optional<core::Usd> OptionAmounts::of(const FieldRef& field) const {
  for (const auto& [amount_field, amount] : amounts_)
    if (amount_field == field) return amount;
  return std::nullopt;
}

}  // namespace zu::cli
