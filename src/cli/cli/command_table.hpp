#pragma once
// The declaration of the command line: every verb with its description, options and positional
// arguments, in help order. The argument parser's tree, the workflow-input pre-scan and the argument
// records are all read from this one table, so they cannot drift apart: each row names the record
// field it fills (`record_field<&RunArgs::max_usd>`), and the table checks itself against the records
// when it compiles.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace zu::cli {

enum class OptionKind : std::uint8_t { Single, Repeated, Flag };

// Which values that begin with "-" an option takes; any other such value is read as an option.
enum class Dash : std::uint8_t { Refused, NegativeNumbers, Any };

// Amount is text to the parser: its verb reads the dollars (`OptionAmounts`), in the verb's own words.
enum class ValueType : std::uint8_t { Text, Port, Count, Duration, OneOf, Amount };

// What the "next" command that repeats a run keeps of a `run` option; every `run` row says, and the
// rows of other verbs leave it Unset. A kept option is the repeat record's member of its id.
enum class Repeat : std::uint8_t {
  Unset,
  Dropped,  // the next command goes without it
  Target,   // the workflow id, or its file (and function) relative to the project
  Files,    // paths relative to the project root; a path outside it leaves the run without a record
  Amount,   // the dollars as the verb read them
  Flag,     // recorded always, given again when it was given
  Never,    // when given, the run is not repeated from a command line
};

// How a record field holds its option (the field kinds of the argument records).
enum class FieldKind : std::uint8_t { Text, OptionalText, List, Flag, Count, Port, OptionalPort, Duration };

// Where an option's value lands: one field of one argument record, made by `record_field<&R::f>`.
struct FieldRef {
  const void* record = nullptr;  // the record type's tag, `record_tag<R>`
  std::string_view member;       // the field's qualified name, "zu::cli::RunArgs::max_usd"
  FieldKind kind = FieldKind::Text;
  void* (*at)(void* record) = nullptr;  // the field in a record of that type

  constexpr bool operator==(const FieldRef& other) const { return member == other.member; }
};

namespace table_detail {
template <class Record>
inline constexpr char tag = 0;

// The qualified name the compiler writes for the template argument `Named` in a function's name
// (g++ and clang both write "Named = <name>" there).
consteval std::string_view named_in(std::string_view function) {
  function.remove_prefix(function.find("Named = ") + 8);
  function = function.substr(0, function.find_first_of(";]"));
  if (function.starts_with('&')) function.remove_prefix(1);
  return function;
}
template <auto Named>
consteval std::string_view member_name() {
  return named_in(__PRETTY_FUNCTION__);
}
template <class Named>
consteval std::string_view type_name() {
  return named_in(__PRETTY_FUNCTION__);
}

template <class T>
consteval FieldKind kind_of() {
  if constexpr (std::is_same_v<T, std::string>)
    return FieldKind::Text;
  else if constexpr (std::is_same_v<T, std::optional<std::string>>)
    return FieldKind::OptionalText;
  else if constexpr (std::is_same_v<T, std::vector<std::string>>)
    return FieldKind::List;
  else if constexpr (std::is_same_v<T, bool>)
    return FieldKind::Flag;
  else if constexpr (std::is_same_v<T, std::size_t>)
    return FieldKind::Count;
  else if constexpr (std::is_same_v<T, std::uint16_t>)
    return FieldKind::Port;
  else if constexpr (std::is_same_v<T, std::optional<std::uint16_t>>)
    return FieldKind::OptionalPort;
  else if constexpr (std::is_same_v<T, std::optional<std::uint64_t>>)
    return FieldKind::Duration;
  else
    static_assert(sizeof(T) == 0, "an argument record holds its options as one of the field kinds");
}

template <auto Member>
struct MemberOf;
template <class R, class T, T R::*Member>
struct MemberOf<Member> {
  using Record = R;
  using Type = T;
};

template <auto Member>
void* member_at(void* record) {
  return &(static_cast<typename MemberOf<Member>::Record*>(record)->*Member);
}
}  // namespace table_detail

template <class Record>
inline constexpr const void* record_tag = &table_detail::tag<Record>;

template <auto Member>
inline constexpr FieldRef record_field{
    record_tag<typename table_detail::MemberOf<Member>::Record>, table_detail::member_name<Member>(),
    table_detail::kind_of<typename table_detail::MemberOf<Member>::Type>(), &table_detail::member_at<Member>};

// The field `ref` names in `record`; null when it is a field of another record or of another type.
template <class T, class Record>
  requires std::is_class_v<Record>
const T* field_in(const Record& record, const FieldRef& ref) {
  if (ref.record != record_tag<Record> || ref.kind != table_detail::kind_of<T>()) return nullptr;
  return static_cast<const T*>(ref.at(const_cast<Record*>(&record)));
}

struct OptionDecl {
  std::string_view id;          // the long name with "_" for "-", or a positional's id
  FieldRef field;               // the record field it fills, named as the id ("_" after a keyword: `new_`)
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
  // Conflicts the parser lets pass and the verb refuses, at its own point among its checks and in
  // its own words ("--stand-in cannot be used with --live"), in this order: ids, separated by blanks.
  std::string_view verb_conflicts;
  std::string_view requires_;  // ids, separated by blanks
  std::string_view group;      // a group of which exactly one member must be given
  bool plan_only = false;      // a `plan` flag that expand, identity and price do not own
  Repeat repeat = Repeat::Unset;
  std::string_view help;

  constexpr bool positional() const { return long_name.empty(); }
  constexpr bool takes_value() const { return kind != OptionKind::Flag; }
};

// Calls `each` with every id of a blank-separated list (`conflicts`, `verb_conflicts`, `requires_`), in order.
template <class Each>
constexpr void for_each_id(std::string_view ids, Each&& each) {
  while (!ids.empty()) {
    const std::size_t blank = ids.find(' ');
    each(ids.substr(0, blank));
    ids = blank == std::string_view::npos ? std::string_view() : ids.substr(blank + 1);
  }
}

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

// The rows that fill a record of that type (its tag, `record_tag<R>`); empty for none.
std::span<const OptionDecl> record_options(const void* record);
template <class Record>
std::span<const OptionDecl> options_of() {
  return record_options(record_tag<Record>);
}

}  // namespace zu::cli
