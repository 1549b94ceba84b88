/*
 * Decodes one catalog entry, a run or a plan, from JSON bytes, and builds the JSON value of a
 * record for writing. The first pass walks the whole document with Scanner, checks its grammar and
 * keeps the members beside the tag as views into the caller's bytes, because the tag that says how
 * to read them may come last. The second pass looks for repeated fields in that text, then builds
 * values and hands them to the tagged variant's declaration. Reading and writing share these
 * declarations, so both follow one list of fields.
 */
#include "viewer/records/catalog_record.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "core/error/error_record.hpp"
#include "core/json/text_scan.hpp"
#include "core/record/codec.hpp"
#include "core/util/read_to_end.hpp"

namespace zu::viewer {

namespace {

using core::JsonValue;

// Also bounds the recursion of value(): with the document itself at level 1, a container at level
// 127 is still read and one opening at level 128 is a fault.
constexpr int kMaxDepth = 127;

using Fail = std::unexpected<CatalogReadError>;

Fail field_fault(std::string message) { return Fail(CatalogReadError{std::move(message), std::nullopt, std::nullopt}); }

// A piece of the document already checked by the first pass.
using Span = std::string_view;

// The document's grammar. Strings and numbers are handed to the program's own JSON parser once their
// extent is known, so their escapes and number forms follow the one set of rules.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  std::size_t pos() const { return pos_; }
  void seek(std::size_t pos) { pos_ = pos; }
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return at_end() ? '\0' : text_[pos_]; }

  void skip_ws() {
    while (!at_end() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r')) ++pos_;
  }

  Fail fault(std::string message) const {
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < pos_ && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    return Fail(CatalogReadError{std::move(message), line, column});
  }

  // Finds the closing quote first, then decodes the piece, quotes included. pos_ moves past the
  // string only on success; an unterminated string reports the end of the text, a control
  // character its own place, and a bad escape the opening quote.
  std::expected<std::string, CatalogReadError> string() {
    if (peek() != '"') return fault("expected a string");
    std::size_t start = pos_;
    const char* p = text_.data() + pos_ + 1;
    const char* end = text_.data() + text_.size();
    for (;;) {
      p = core::scan_text_run(p, end);
      if (p == end) {
        pos_ = text_.size();
        return fault("unterminated string");
      }
      if (*p == '"') break;
      // A backslash takes the next byte with it, so an escaped quote does not end the string. The
      // four digits of a Unicode escape then pass as plain text here and are judged by parse_json.
      if (*p == '\\') {
        p += 2;
        if (p > end) p = end;
        continue;
      }
      pos_ = static_cast<std::size_t>(p - text_.data());
      return fault("control character in a string");
    }
    std::size_t stop = static_cast<std::size_t>(p - text_.data()) + 1;
    auto decoded = core::parse_json(text_.substr(start, stop - start));
    if (!decoded || !decoded->is_text()) return fault("invalid string");
    pos_ = stop;
    return std::move(decoded->as_text());
  }

  std::expected<JsonValue, CatalogReadError> number() {
    std::size_t start = pos_;
    // Takes the longest run of bytes that can occur in a number without checking their order: 1-2
    // is gathered whole, refused by parse_json, and reported at its first byte.
    while (!at_end()) {
      char c = text_[pos_];
      if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E') ++pos_;
      else break;
    }
    auto value = core::parse_json(text_.substr(start, pos_ - start));
    if (!value || !value->is_number()) {
      pos_ = start;
      return fault("invalid number");
    }
    return std::move(*value);
  }

  std::expected<JsonValue, CatalogReadError> literal(std::string_view word, JsonValue value) {
    if (text_.substr(pos_, word.size()) != word) return fault("expected a value");
    pos_ += word.size();
    return value;
  }

  // One value; containers at `level` (the document's own being level 1). Objects keep a repeated
  // name's first place and its last value.
  std::expected<JsonValue, CatalogReadError> value(int level) {
    skip_ws();
    char c = peek();
    if (c == '{' || c == '[') {
      if (level > kMaxDepth) return fault("nested too deeply");
      ++pos_;
      if (c == '{') {
        core::JsonObject object;
        auto done = members([&](std::string name) -> std::expected<void, CatalogReadError> {
          auto v = value(level + 1);
          if (!v) return Fail(std::move(v).error());
          object.insert_or_assign(std::move(name), std::move(*v));
          return {};
        });
        if (!done) return Fail(std::move(done).error());
        return JsonValue(std::move(object));
      }
      core::JsonList list;
      auto done = elements([&]() -> std::expected<void, CatalogReadError> {
        auto v = value(level + 1);
        if (!v) return Fail(std::move(v).error());
        list.push_back(std::move(*v));
        return {};
      });
      if (!done) return Fail(std::move(done).error());
      return JsonValue(std::move(list));
    }
    if (c == '"') {
      auto s = string();
      if (!s) return Fail(std::move(s).error());
      return JsonValue(std::move(*s));
    }
    if (c == 't') return literal("true", true);
    if (c == 'f') return literal("false", false);
    if (c == 'n') return literal("null", nullptr);
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    if (at_end()) return fault("end of input where a value was expected");
    return fault("expected a value");
  }

  // After "{": each member's name to `on_member`, which reads the value.
  template <typename F>
  std::expected<void, CatalogReadError> members(F&& on_member) {
    skip_ws();
    if (peek() == '}') {
      ++pos_;
      return {};
    }
    for (;;) {
      // A comma leads back here, where a name is required, so {"a":1,} fails with "expected a
      // string".
      skip_ws();
      auto name = string();
      if (!name) return Fail(std::move(name).error());
      skip_ws();
      if (peek() != ':') return fault("expected ':'");
      ++pos_;
      auto v = on_member(std::move(*name));
      if (!v) return v;
      skip_ws();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        return {};
      }
      return fault("expected ',' or '}'");
    }
  }

  // Like members(), starts just behind the opening bracket. Skipping whitespace before an element
  // is left to on_element, and [1,] fails because the callback then meets a closing bracket where
  // a value is due.
  template <typename F>
  std::expected<void, CatalogReadError> elements(F&& on_element) {
    skip_ws();
    if (peek() == ']') {
      ++pos_;
      return {};
    }
    for (;;) {
      auto v = on_element();
      if (!v) return v;
      skip_ws();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        return {};
      }
      return fault("expected ',' or ']'");
    }
  }

  // Checks one value at `level` and gives its text.
  std::expected<Span, CatalogReadError> span(int level) {
    // The value is built in full to find its faults and its extent, then thrown away; the piece
    // starts at its first byte, not at the whitespace before it.
    skip_ws();
    std::size_t start = pos_;
    auto v = value(level);
    if (!v) return Fail(std::move(v).error());
    return text_.substr(start, pos_ - start);
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// The members or elements of one record, held as checked text for the second pass.
struct Held {
  bool positional = false;
  std::vector<std::pair<std::string, Span>> members;
  std::vector<Span> items;
};

// Pieces already checked by the first pass: parsing them again cannot fail.
JsonValue value_of(Span text) {
  // The held pieces were read at level 2 in the first pass and start at level 1 here, so the depth
  // limit cannot refuse what it accepted before.
  Scanner s(text);
  auto v = s.value(1);
  return v ? std::move(*v) : JsonValue();
}

using core::member;
using core::optional_member;
constexpr core::TextCodec kText{};

// Unknown members are skipped, and each record may come as an object or as an array of its fields.
// The order of the rules is therefore part of the format: check_repeats and decode_variant take a
// name's index in names() as its place in an array.
template <typename T, typename... Rules>
constexpr auto catalog_record(std::string_view expected, Rules... rules) {
  return core::record<T>(expected, core::RecordForm::ObjectOrArray, core::UnknownMembers::Skip, rules...);
}

constexpr auto kWorkflow = catalog_record<CatalogWorkflow>(
    "struct Workflow", member<&CatalogWorkflow::id>("id", kText), member<&CatalogWorkflow::source>("source", kText));

constexpr auto kMetadata = catalog_record<RunMetadata>(
    "struct RunMetadata", member<&RunMetadata::created_at>("created_at", kText),
    optional_member<&RunMetadata::workflow>("workflow", kWorkflow), optional_member<&RunMetadata::name>("name", kText));

// In an array these fields follow the tag in this order, so with the tag taken off id is item 0,
// root 1, identity 2, title 3 and metadata 4.
constexpr auto kRun = catalog_record<RunRecord>(
    "struct Run", member<&RunRecord::id>("id", kText), member<&RunRecord::root>("root", kText),
    member<&RunRecord::identity>("identity", kText), member<&RunRecord::title>("title", kText),
    optional_member<&RunRecord::metadata>("metadata", kMetadata));

constexpr auto kPlan = catalog_record<PlanRecord>(
    "struct Plan", member<&PlanRecord::id>("id", kText), member<&PlanRecord::graph>("graph", core::AnyCodec{}),
    member<&PlanRecord::title>("title", kText), optional_member<&PlanRecord::created_at>("created_at", kText));

// The fields of a record and, where one of them holds a record of its own, that field and its fields:
// what may not be named twice in the record's object.
struct FieldSet {
  std::span<const std::string_view> names;
  std::string_view inner;
  const FieldSet* inner_fields = nullptr;
};

const FieldSet kWorkflowFields{kWorkflow.names()};
const FieldSet kMetadataFields{kMetadata.names(), "workflow", &kWorkflowFields};
const FieldSet kRunFields{kRun.names(), "metadata", &kMetadataFields};
const FieldSet kPlanFields{kPlan.names()};

Fail repeated(std::string_view name) { return field_fault(fmt::format("duplicate field `{}`", name)); }

std::expected<void, CatalogReadError> check_repeats(const std::vector<std::pair<std::string, Span>>& members,
                                                    const FieldSet& set);

// A record held as checked text: an array holds no names, an object none of its fields twice.
std::expected<void, CatalogReadError> check_repeats(Span text, const FieldSet& set) {
  Scanner s(text);
  s.skip_ws();
  if (s.peek() == '[') {
    if (set.inner_fields == nullptr) return {};
    s.seek(s.pos() + 1);
    std::size_t at = 0;
    std::optional<Span> inner;
    // Where the nested record sits in an array: the metadata names are created_at, workflow, name,
    // so workflow gives slot 1. A shorter array does not reach the slot, and inner stays empty.
    const std::size_t slot = static_cast<std::size_t>(
        std::find(set.names.begin(), set.names.end(), set.inner) - set.names.begin());
    auto done = s.elements([&]() -> std::expected<void, CatalogReadError> {
      auto v = s.span(2);
      if (!v) return Fail(std::move(v).error());
      if (at++ == slot) inner = *v;
      return {};
    });
    if (!done || !inner) return done;
    return check_repeats(*inner, *set.inner_fields);
  }
  // Null, text or a number has no names to repeat and passes; whether the field may hold it is
  // left to the declaration in read_with.
  if (s.peek() != '{') return {};
  s.seek(s.pos() + 1);
  std::vector<std::pair<std::string, Span>> members;
  auto done = s.members([&](std::string name) -> std::expected<void, CatalogReadError> {
    auto v = s.span(2);
    if (!v) return Fail(std::move(v).error());
    members.emplace_back(std::move(name), *v);
    return {};
  });
  if (!done) return done;
  return check_repeats(members, set);
}

std::expected<void, CatalogReadError> check_repeats(const std::vector<std::pair<std::string, Span>>& members,
                                                    const FieldSet& set) {
  // One flag per declared field, by its index in names. With id given twice in a run, the first
  // sets seen[0] and the second ends in "duplicate field `id`". Names arrive decoded, so one
  // spelled with escapes counts as the same.
  std::vector<bool> seen(set.names.size(), false);
  for (const auto& [name, value] : members) {
    auto field = std::find(set.names.begin(), set.names.end(), name);
    if (field == set.names.end()) continue;
    const auto i = static_cast<std::size_t>(field - set.names.begin());
    if (seen[i]) return repeated(name);
    seen[i] = true;
    if (set.inner_fields && name == set.inner)
      if (auto inner = check_repeats(value, *set.inner_fields); !inner) return inner;
  }
  return {};
}

// The held members as one value for the variant's declaration; a member that is no field may repeat,
// and keeps its first place and its last value.
template <typename Declaration>
std::expected<Record, CatalogReadError> decode_variant(const Held& held, const Declaration& declaration,
                                                       const FieldSet& set) {
  JsonValue value;
  if (held.positional) {
    core::JsonList items;
    items.reserve(held.items.size());
    for (std::size_t i = 0; i < held.items.size(); ++i) {
      // Only the item standing where the nested record belongs is looked into. The bound on i
      // comes first because an array may hold more items than there are fields.
      if (set.inner_fields && i < set.names.size() && set.names[i] == set.inner)
        if (auto inner = check_repeats(held.items[i], *set.inner_fields); !inner) return Fail(std::move(inner).error());
      items.push_back(value_of(held.items[i]));
    }
    value = JsonValue(std::move(items));
  } else {
    // Must come before the object is built: insert_or_assign below merges equal names, after which
    // a repeated field could no longer be seen.
    if (auto repeats = check_repeats(held.members, set); !repeats) return Fail(std::move(repeats).error());
    core::JsonObject object;
    object.reserve(held.members.size());
    for (const auto& [name, text] : held.members) object.insert_or_assign(name, value_of(text));
    value = JsonValue(std::move(object));
  }
  auto read = core::read_with(declaration, std::move(value));
  if (!read) return field_fault(std::move(read.error().message));
  return Record(std::move(*read));
}

}  // namespace

// The whole document is walked first, then text after it is refused, and only then are the fields
// judged: {"kind":"run"} x reports trailing characters, not its lack of fields. The held pieces
// point into bytes, which must stay valid until the call returns.
std::expected<Record, CatalogReadError> decode_catalog_record(std::string_view bytes) {
  Scanner s(bytes);
  s.skip_ws();
  std::optional<std::string> tag;
  Held held;
  auto read_tag = [&]() -> std::expected<void, CatalogReadError> {
    s.skip_ws();
    std::size_t at = s.pos();
    // Read as a full value, so a malformed one reports its own fault. A sound value that is
    // neither word puts pos_ back to at, so that the fault points at the tag and not behind it.
    auto v = s.value(2);
    if (!v) return Fail(std::move(v).error());
    if (!v->is_text() || (v->as_text() != "run" && v->as_text() != "plan")) {
      s.seek(at);
      return s.fault("unknown variant, expected `run` or `plan`");
    }
    tag = std::move(v->as_text());
    return {};
  };
  char c = s.peek();
  if (c == '{') {
    s.seek(s.pos() + 1);
    auto done = s.members([&](std::string name) -> std::expected<void, CatalogReadError> {
      if (name == "kind") {
        if (tag) return s.fault("duplicate field `kind`");
        return read_tag();
      }
      auto v = s.span(2);
      if (!v) return Fail(std::move(v).error());
      held.members.emplace_back(std::move(name), *v);
      return {};
    });
    if (!done) return Fail(std::move(done).error());
    if (!tag) return s.fault("missing field `kind`");
  } else if (c == '[') {
    s.seek(s.pos() + 1);
    held.positional = true;
    auto done = s.elements([&]() -> std::expected<void, CatalogReadError> {
      // In an array the tag has to be the first element; in an object it may stand anywhere.
      if (!tag) return read_tag();
      auto v = s.span(2);
      if (!v) return Fail(std::move(v).error());
      held.items.push_back(*v);
      return {};
    });
    if (!done) return Fail(std::move(done).error());
    if (!tag) return s.fault("missing field `kind`");
  } else {
    // A bare value is still parsed, so that bad JSON is reported as such before the complaint
    // about the type.
    auto v = s.value(1);
    if (!v) return Fail(std::move(v).error());
    return s.fault("invalid type: expected a tagged record");
  }
  s.skip_ws();
  if (!s.at_end()) return s.fault("trailing characters");
  if (*tag == "run") return decode_variant(held, kRun, kRunFields);
  return decode_variant(held, kPlan, kPlanFields);
}

core::JsonValue catalog_workflow_value(const CatalogWorkflow& workflow) { return kWorkflow.put(workflow); }

core::JsonValue catalog_record_value(const Record& record) {
  const bool run = std::holds_alternative<RunRecord>(record);
  core::JsonValue fields = run ? kRun.put(std::get<RunRecord>(record)) : kPlan.put(std::get<PlanRecord>(record));
  core::JsonObject out;
  out.reserve(fields.as_object().size() + 1);
  // Goes in before the fields so that it leads the object. Neither variant declares a field of
  // this name, so the emplace calls below cannot collide with it.
  out.emplace("kind", run ? "run" : "plan");
  for (auto it = fields.as_object().begin(); it != fields.as_object().end(); ++it)
    out.emplace(it->first, std::move(it.value()));
  return out;
}

std::expected<Record, CatalogReadError> read_catalog_record(core::UniqueFd file) {
  auto bytes = core::read_to_end(file.get());
  // Closed before the outcome is looked at, so a failed read releases the descriptor too and none
  // is held while decoding.
  file.reset();
  if (!bytes) return Fail(CatalogReadError{core::os_error_text(bytes.error()), std::nullopt, std::nullopt});
  return decode_catalog_record(*bytes);
}

}  // namespace zu::viewer
