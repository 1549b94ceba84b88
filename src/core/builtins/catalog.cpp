/*
 * Reads the embedded JSON catalog of built-in node types into checked `BuiltinType` records.
 * `catalog_from_text` works in two passes: `read_entry` first turns each entry into a
 * `CatalogEntry`, then the entries are checked against each other and built into node specs.
 * `builtin_catalog` does this once for the embedded text and keeps the result, which
 * `find_builtin_type` searches. The first error ends the reading.
 */
#include "core/builtins/catalog.hpp"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "core/builtins/json_record.hpp"
#include "core/text/text.hpp"

namespace zu::core {

extern const std::string_view kCatalogText;

namespace {

// One entry as the document gives it, before its checks.
struct CatalogEntry {
  std::string uses;
  // Held beside the spec to check `uses` and to fill the finished type's `major`.
  std::uint32_t major = 0;
  std::optional<std::string> capability;
  std::string body;
  TypeSpec spec;
};

std::expected<RetryMode, std::string> read_retry(const JsonRecord& record) {
  ZU_TRY(text, record.text("retry"));
  if (text == "service") return RetryMode::Service;
  if (text == "engine") return RetryMode::Engine;
  return std::unexpected(
      fmt::format("{}: {} is not one of service, engine", record.member_path("retry"), quote(text)));
}

// `path` locates the entry in error messages, as `types.3` does for the fourth. Members are read
// in a fixed order, so with several bad ones the earliest in that order is reported.
std::expected<CatalogEntry, std::string> read_entry(const JsonValue& value, std::string path) {
  ZU_TRY(record, (JsonRecord::open(value, std::move(path),
                                   {"uses", "name", "major", "version", "description", "inputs", "params", "outputs",
                                    "judge", "capability", "calls", "resources", "tools", "view", "retry", "body"})));
  CatalogEntry e;
  ZU_TRY(uses, record.text("uses"));
  ZU_TRY(name, record.text("name"));
  ZU_TRY(major, record.unsigned_number("major", std::numeric_limits<std::uint32_t>::max()));
  ZU_TRY(version, record.unsigned_number("version", std::numeric_limits<std::uint64_t>::max()));
  ZU_TRY(description, record.optional_text("description"));
  ZU_TRY(inputs, record.text_map("inputs"));
  ZU_TRY(params, record.object("params"));
  ZU_TRY(outputs, record.text_map("outputs"));
  ZU_TRY(judge, record.boolean("judge"));
  ZU_TRY(capability, record.optional_text("capability"));
  ZU_TRY(calls, record.object("calls"));
  ZU_TRY(resources, record.text_list("resources"));
  ZU_TRY(tools, record.text_list("tools"));
  ZU_TRY(view, record.optional_text("view"));
  ZU_TRY(retry, read_retry(record));
  ZU_TRY(body, record.text("body"));
  e.uses = std::move(uses);
  // The narrowing loses nothing, because `major` was read with the 32-bit maximum as its limit.
  e.major = static_cast<std::uint32_t>(major);
  e.capability = std::move(capability);
  e.body = std::move(body);
  e.spec.name = std::move(name);
  e.spec.description = std::move(description);
  e.spec.inputs = std::move(inputs);
  e.spec.params = *params;
  e.spec.outputs = std::move(outputs);
  e.spec.judge = judge;
  e.spec.calls = *calls;
  e.spec.resources = std::move(resources);
  e.spec.tools = std::move(tools);
  e.spec.view = std::move(view);
  e.spec.version = version;
  e.spec.retry = retry;
  return e;
}

// An unknown word gives no value rather than an error, so that the caller can name the entry in
// its message. The word "none" is a valid kind and must not be confused with that.
std::optional<BodyKind> body_kind(std::string_view text) {
  if (text == "capability") return BodyKind::Capability;
  if (text == "python") return BodyKind::Python;
  if (text == "engine") return BodyKind::Engine;
  if (text == "none") return BodyKind::None;
  return std::nullopt;
}

}  // namespace

// Reading finishes before checking starts, so a malformed `types.5` is reported even when
// `types.0` and `types.1` are duplicates.
std::expected<std::vector<BuiltinType>, std::string> catalog_from_text(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return std::unexpected(std::move(parsed).error().message);
  ZU_TRY(root, (JsonRecord::open(*parsed, "", {"kind", "types"})));
  ZU_TRY(kind, root.text("kind"));
  ZU_TRY(list, root.list("types"));
  std::vector<CatalogEntry> entries;
  entries.reserve(list->size());
  for (std::size_t i = 0; i < list->size(); ++i) {
    ZU_TRY(entry, read_entry((*list)[i], fmt::format("types.{}", i)));
    entries.push_back(std::move(entry));
  }
  // The kind is checked once the whole document has read, so a malformed entry is reported first.
  if (kind != "zu-std-catalog-v1") return std::unexpected(fmt::format("its kind is {}, not zu-std-catalog-v1", kind));

  std::vector<BuiltinType> types;
  types.reserve(entries.size());
  for (CatalogEntry& e : entries) {
    // `uses` must repeat the name and major exactly: name "text" with major 2 requires
    // `zu/text@2`.
    const std::string expected = fmt::format("zu/{}@{}", e.spec.name, e.major);
    if (e.uses != expected) return std::unexpected(fmt::format("{} should be {}", e.uses, expected));
    // Since `uses` already matches name and major, this also keeps each such pair unique, and
    // `find_builtin_type` can stop at its first match.
    for (const BuiltinType& accepted : types)
      if (accepted.uses == e.uses) return std::unexpected(fmt::format("{} is declared twice", e.uses));
    const auto body = body_kind(e.body);
    if (!body) return std::unexpected(fmt::format("{}: {} is not a body kind", e.uses, e.body));
    // Refuses both mismatches: a capability body that names no capability, and another body kind
    // that names one.
    if ((*body == BodyKind::Capability) != e.capability.has_value())
      return std::unexpected(fmt::format("{}: a capability body and a capability come together", e.uses));
    // The spec is built while the entry is still whole; its `uses` and name are moved out
    // afterwards, once no message needs them.
    auto spec = build_node_spec(e.spec, e.capability);
    if (!spec) return std::unexpected(fmt::format("{}: {}", e.uses, spec.error()));
    types.push_back(BuiltinType{std::move(*spec), std::move(e.uses), std::move(e.spec.name), e.major, *body});
  }
  return types;
}

// The first call reads the catalog, and later calls return the same vector. An invalid embedded
// text aborts the program, so callers have no error to handle.
const std::vector<BuiltinType>& builtin_catalog() {
  static const std::vector<BuiltinType> catalog = [] {
    auto read = catalog_from_text(kCatalogText);
    if (!read) {
      std::fprintf(stderr, "the embedded built-in catalog is invalid: %s\n", read.error().c_str());
      std::abort();
    }
    return std::move(*read);
  }();
  return catalog;
}

// Name and major must both match; another major of the same name gives null. The pointer stays
// valid for the life of the program, as the catalog is never changed after it is built.
const BuiltinType* find_builtin_type(std::string_view name, std::uint32_t major) {
  for (const BuiltinType& type : builtin_catalog())
    if (type.name == name && type.major == major) return &type;
  return nullptr;
}

}  // namespace zu::core
