#pragma once
// What most verbs do before their own work: take the canonical working directory, and read the
// amounts given to their options.

#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "cli/cli/command_table.hpp"
#include "core/error/error_record.hpp"
#include "core/money/money.hpp"

namespace zu::cli {

// The canonical working directory; "the working directory: <error>" when it cannot be had.
core::Result<std::filesystem::path> working_directory();

// "<option> <text>: <reason>" when the text is not an amount of US dollars.
core::Result<core::Usd> parse_usd_option(std::string_view option, std::string_view text);

// The dollars a verb's record holds in its amount options (`ValueType::Amount` in the command table),
// each read once through `parse_usd_option` with its option's name, in table order; the first that is
// no amount is the error.
class OptionAmounts {
 public:
  template <class Record>
    requires std::is_class_v<Record>
  static core::Result<OptionAmounts> read(const Record& args) {
    return read_at(options_of<Record>(), &args);
  }

  // The amount of the option that fills this field (`of(record_field<&RunArgs::max_usd>)`); none when
  // it was not given.
  std::optional<core::Usd> of(const FieldRef& field) const;
  template <auto Member> std::optional<core::Usd> of() const { return of(record_field<Member>); }

 private:
  static core::Result<OptionAmounts> read_at(std::span<const OptionDecl> rows, const void* args);

  std::vector<std::pair<FieldRef, core::Usd>> amounts_;
};

}  // namespace zu::cli
