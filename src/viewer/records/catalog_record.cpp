#include "viewer/records/catalog_record.hpp"

#include <array>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "core/error/error_record.hpp"
#include "core/json/text_scan.hpp"
#include "core/util/read_to_end.hpp"

namespace zu::viewer {

namespace {

using core::JsonValue;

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
  Scanner s(text);
  auto v = s.value(1);
  return v ? std::move(*v) : JsonValue();
}

// A nested record's members, from its checked text.
std::expected<Held, CatalogReadError> held_of(Span text, std::string_view type) {
  Scanner s(text);
  s.skip_ws();
  Held held;
  if (s.peek() == '{') {
    s.seek(s.pos() + 1);
    auto done = s.members([&](std::string name) -> std::expected<void, CatalogReadError> {
      auto v = s.span(2);
      if (!v) return Fail(std::move(v).error());
      held.members.emplace_back(std::move(name), *v);
      return {};
    });
    if (!done) return Fail(std::move(done).error());
    return held;
  }
  if (s.peek() == '[') {
    s.seek(s.pos() + 1);
    held.positional = true;
    auto done = s.elements([&]() -> std::expected<void, CatalogReadError> {
      auto v = s.span(2);
      if (!v) return Fail(std::move(v).error());
      held.items.push_back(*v);
      return {};
    });
    if (!done) return Fail(std::move(done).error());
    return held;
  }
  return field_fault(fmt::format("invalid type: expected struct {}", type));
}

using FieldDecoder = std::function<std::expected<void, CatalogReadError>(std::size_t field, Span value)>;

// Matches held members to the fields in declaration order (the first `required` are required) and
// hands each field's text to `decode` once; optional fields holding null are skipped.
std::expected<void, CatalogReadError> decode_fields(const Held& held, std::span<const std::string_view> fields,
                                                    std::size_t required, std::string_view type,
                                                    const FieldDecoder& decode) {
  auto is_null = [](Span v) { return v == "null"; };
  if (held.positional) {
    if (held.items.size() < required)
      return field_fault(fmt::format("invalid length {}, expected struct {} with {} elements", held.items.size(), type,
                                     fields.size()));
    if (held.items.size() > fields.size())
      return field_fault(fmt::format("invalid length {}, expected fewer elements in struct {}", held.items.size(), type));
    for (std::size_t i = 0; i < held.items.size(); ++i) {
      if (i >= required && is_null(held.items[i])) continue;
      auto done = decode(i, held.items[i]);
      if (!done) return done;
    }
    return {};
  }
  std::vector<bool> seen(fields.size(), false);
  for (const auto& [name, value] : held.members) {
    std::size_t i = 0;
    while (i < fields.size() && fields[i] != name) ++i;
    if (i == fields.size()) continue;
    if (seen[i]) return field_fault(fmt::format("duplicate field `{}`", name));
    seen[i] = true;
    if (i >= required && is_null(value)) continue;
    auto done = decode(i, value);
    if (!done) return done;
  }
  for (std::size_t i = 0; i < required; ++i)
    if (!seen[i]) return field_fault(fmt::format("missing field `{}`", fields[i]));
  return {};
}

std::expected<std::string, CatalogReadError> text_field(Span value) {
  JsonValue v = value_of(value);
  if (!v.is_text()) return field_fault("invalid type: expected a string");
  return std::move(v.as_text());
}

std::expected<CatalogWorkflow, CatalogReadError> decode_workflow(Span text) {
  auto held = held_of(text, "Workflow");
  if (!held) return Fail(std::move(held).error());
  static constexpr std::array<std::string_view, 2> kFields = {"id", "source"};
  CatalogWorkflow out;
  auto done = decode_fields(*held, kFields, 2, "Workflow", [&](std::size_t i, Span v) -> std::expected<void, CatalogReadError> {
    auto t = text_field(v);
    if (!t) return Fail(std::move(t).error());
    (i == 0 ? out.id : out.source) = std::move(*t);
    return {};
  });
  if (!done) return Fail(std::move(done).error());
  return out;
}

std::expected<RunMetadata, CatalogReadError> decode_metadata(Span text) {
  auto held = held_of(text, "RunMetadata");
  if (!held) return Fail(std::move(held).error());
  static constexpr std::array<std::string_view, 3> kFields = {"created_at", "workflow", "name"};
  RunMetadata out;
  auto done = decode_fields(*held, kFields, 1, "RunMetadata", [&](std::size_t i, Span v) -> std::expected<void, CatalogReadError> {
    if (i == 1) {
      auto w = decode_workflow(v);
      if (!w) return Fail(std::move(w).error());
      out.workflow = std::move(*w);
      return {};
    }
    auto t = text_field(v);
    if (!t) return Fail(std::move(t).error());
    if (i == 0) out.created_at = std::move(*t);
    else out.name = std::move(*t);
    return {};
  });
  if (!done) return Fail(std::move(done).error());
  return out;
}

std::expected<Record, CatalogReadError> decode_run(const Held& held) {
  static constexpr std::array<std::string_view, 5> kFields = {"id", "root", "identity", "title", "metadata"};
  RunRecord out;
  auto done = decode_fields(held, kFields, 4, "Run", [&](std::size_t i, Span v) -> std::expected<void, CatalogReadError> {
    if (i == 4) {
      auto m = decode_metadata(v);
      if (!m) return Fail(std::move(m).error());
      out.metadata = std::move(*m);
      return {};
    }
    auto t = text_field(v);
    if (!t) return Fail(std::move(t).error());
    switch (i) {
      case 0: out.id = std::move(*t); break;
      case 1: out.root = std::move(*t); break;
      case 2: out.identity = std::move(*t); break;
      default: out.title = std::move(*t); break;
    }
    return {};
  });
  if (!done) return Fail(std::move(done).error());
  return Record(std::move(out));
}

std::expected<Record, CatalogReadError> decode_plan(const Held& held) {
  static constexpr std::array<std::string_view, 4> kFields = {"id", "graph", "title", "created_at"};
  PlanRecord out;
  auto done = decode_fields(held, kFields, 3, "Plan", [&](std::size_t i, Span v) -> std::expected<void, CatalogReadError> {
    if (i == 1) {
      out.graph = value_of(v);
      return {};
    }
    auto t = text_field(v);
    if (!t) return Fail(std::move(t).error());
    if (i == 0) out.id = std::move(*t);
    else if (i == 2) out.title = std::move(*t);
    else out.created_at = std::move(*t);
    return {};
  });
  if (!done) return Fail(std::move(done).error());
  return Record(std::move(out));
}

}  // namespace

std::expected<Record, CatalogReadError> decode_catalog_record(std::string_view bytes) {
  Scanner s(bytes);
  s.skip_ws();
  std::optional<std::string> tag;
  Held held;
  auto read_tag = [&]() -> std::expected<void, CatalogReadError> {
    s.skip_ws();
    std::size_t at = s.pos();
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
      if (!tag) return read_tag();
      auto v = s.span(2);
      if (!v) return Fail(std::move(v).error());
      held.items.push_back(*v);
      return {};
    });
    if (!done) return Fail(std::move(done).error());
    if (!tag) return s.fault("missing field `kind`");
  } else {
    auto v = s.value(1);
    if (!v) return Fail(std::move(v).error());
    return s.fault("invalid type: expected a tagged record");
  }
  s.skip_ws();
  if (!s.at_end()) return s.fault("trailing characters");
  return *tag == "run" ? decode_run(held) : decode_plan(held);
}

std::expected<Record, CatalogReadError> read_catalog_record(core::UniqueFd file) {
  auto bytes = core::read_to_end(file.get());
  file.reset();
  if (!bytes) return Fail(CatalogReadError{core::os_error_text(bytes.error()), std::nullopt, std::nullopt});
  return decode_catalog_record(*bytes);
}

}  // namespace zu::viewer
