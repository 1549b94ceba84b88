#pragma once
// The declaration of the command line: every verb with its description, options and positional
// arguments, in help order. The argument parser's tree, the workflow-input pre-scan and the argument
// records are all read from this one table, so they cannot drift apart.

#include <cstdint>
#include <span>
#include <string_view>

namespace zu::cli {

enum class OptionKind : std::uint8_t { Single, Repeated, Flag };

// Which values that begin with "-" an option takes; any other such value is read as an option.
enum class Dash : std::uint8_t { Refused, NegativeNumbers, Any };

enum class ValueType : std::uint8_t { Text, Port, Count, Duration, OneOf };

struct OptionDecl {
  std::string_view id;          // the record's field: the long name with "_" for "-", or a positional's id
  std::string_view long_name;   // "--max-usd"; empty for a positional argument
  std::string_view value_name;  // "USD"; a positional's name in usage lines
  OptionKind kind = OptionKind::Single;
  bool required = false;
  bool hidden = false;
  Dash dash = Dash::Refused;
  ValueType type = ValueType::Text;
  std::string_view default_value;             // given to the parser; empty for none
  std::span<const std::string_view> choices;  // the fixed list of ValueType::OneOf
  std::string_view conflicts;                 // ids, separated by blanks; conflicts are symmetric
  std::string_view requires_;                 // ids, separated by blanks
  std::string_view group;                     // a group of which exactly one member must be given
  bool plan_only = false;                     // a `plan` flag that expand, identity and price do not own
  std::string_view help;

  bool positional() const { return long_name.empty(); }
  bool takes_value() const { return kind != OptionKind::Flag; }
};

struct CommandDecl {
  std::string_view name;
  std::string_view description;
  std::span<const OptionDecl> options;
  std::span<const CommandDecl> subs;  // sub-verbs; when present one is required
  bool hidden = false;
};

inline constexpr std::string_view kProgramVersion = "0.5.0";
inline constexpr std::string_view kProgramDescription = "Plan and run ZU workflows.";

// The 26 verbs in declaration order (VerbKind order).
std::span<const CommandDecl> verb_decls();

// The verb of that name, or null.
const CommandDecl* find_verb_decl(std::string_view name);

}  // namespace zu::cli
