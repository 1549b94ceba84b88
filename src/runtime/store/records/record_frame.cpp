#include "runtime/store/records/record_frame.hpp"

#include <sys/stat.h>

#include <cmath>
#include <filesystem>

#include <fmt/format.h>

#include "core/json/utf8.hpp"
#include "core/text/text.hpp"
#include "runtime/store/atomic_file.hpp"
#include "runtime/store/read_whole.hpp"

namespace zu::runtime {

using core::JsonList;
using core::JsonObject;
using core::JsonValue;
namespace fs = std::filesystem;

namespace {

constexpr double kTwoTo53 = 9007199254740992.0;

std::unexpected<std::string> refuse_frame(std::string message) { return std::unexpected(std::move(message)); }

// A number that equals its integral part and lies in [0, 2^53], converted; u64 taken unchanged.
std::optional<std::uint64_t> whole_number(const JsonValue& value) {
  if (value.is_u64()) return value.as_u64();
  if (value.is_i64()) {
    // Held signed only when negative.
    if (value.as_i64() < 0) return std::nullopt;
    return static_cast<std::uint64_t>(value.as_i64());
  }
  if (value.is_f64()) {
    double x = value.as_f64();
    if (!std::isfinite(x) || std::trunc(x) != x || x < 0 || x > kTwoTo53) return std::nullopt;
    return static_cast<std::uint64_t>(x);
  }
  return std::nullopt;
}

bool model_char_ok(std::string_view model) {
  if (model.empty()) return false;
  if (model.find('\n') != std::string_view::npos || model.find('\r') != std::string_view::npos) return false;
  return model.find("\xE2\x80\xA8") == std::string_view::npos && model.find("\xE2\x80\xA9") == std::string_view::npos;
}

bool provider_ok(std::string_view provider) {
  if (provider.empty()) return false;
  for (char c : provider)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_')) return false;
  return true;
}

}  // namespace

std::string_view json_type_name(const JsonValue& value) {
  switch (value.kind()) {
    case core::JsonKind::Null: return "null";
    case core::JsonKind::Bool: return "a boolean";
    case core::JsonKind::Number: return "a number";
    case core::JsonKind::Text: return "text";
    case core::JsonKind::List: return "a list";
    case core::JsonKind::Object: return "an object";
  }
  return "null";
}

std::string short_json(const JsonValue& value) {
  std::string text = core::canonical_json(value);
  if (text.size() <= 60 || core::character_count(text) <= 60) return text;
  return core::clip_text(text, 57) + "...";
}

ReadResult<const JsonObject*> expect_object(const JsonValue& value, std::string_view label) {
  if (!value.is_object()) return refuse_frame(fmt::format("{} is {}, not an object", label, json_type_name(value)));
  return &value.as_object();
}

ReadResult<const JsonList*> expect_list(const JsonValue& value, std::string_view label) {
  if (!value.is_list()) return refuse_frame(fmt::format("{} is {}, not a list", label, json_type_name(value)));
  return &value.as_list();
}

ReadResult<void> check_record_kind(const JsonObject& object, std::string_view expected, std::string_view label) {
  auto it = object.find("kind");
  if (it == object.end()) return refuse_frame(fmt::format("{} has no kind", label));
  if (!it->second.is_text() || it->second.as_text() != expected)
    return refuse_frame(fmt::format("the kind of {} is {}, not {}", label, short_json(it->second), expected));
  return {};
}

ReadResult<void> check_members(const JsonObject& object, std::string_view label,
                               std::initializer_list<std::string_view> required,
                               std::optional<std::string_view> optional) {
  for (std::string_view name : required)
    if (object.find(name) == object.end()) return refuse_frame(fmt::format("{} has no {}", label, name));
  for (const auto& [name, _] : object) {
    bool known = optional && name == *optional;
    for (std::string_view r : required) known = known || name == r;
    if (!known) return refuse_frame(fmt::format("{} has an unknown member {}", label, short_json(JsonValue(name))));
  }
  return {};
}

ReadResult<std::string> read_text_member(const JsonObject& object, std::string_view member, std::string_view label) {
  const JsonValue& value = object.find(member)->second;
  if (!value.is_text()) return refuse_frame(fmt::format("the {} of {} is {}, not text", member, label, json_type_name(value)));
  return value.as_text();
}

ReadResult<std::string> read_digest_member(const JsonObject& object, std::string_view member,
                                           std::string_view label) {
  const JsonValue& value = object.find(member)->second;
  if (!value.is_text() || !core::is_digest(value.as_text()))
    return refuse_frame(fmt::format("the {} of {} is {}, not a digest", member, label, short_json(value)));
  return value.as_text();
}

bool is_capability_name(std::string_view name) {
  if (name.empty()) return false;
  bool segment_start = true;
  for (char c : name) {
    if (c == '.') {
      if (segment_start) return false;
      segment_start = true;
      continue;
    }
    bool lower = c >= 'a' && c <= 'z';
    if (segment_start) {
      if (!lower) return false;
      segment_start = false;
    } else if (!(lower || (c >= '0' && c <= '9') || c == '_')) {
      return false;
    }
  }
  return !segment_start;
}

ReadResult<std::string> read_capability(const JsonObject& object, std::string_view label) {
  ZU_TRY(text, read_text_member(object, "capability", label));
  if (!is_capability_name(text)) return refuse_frame(fmt::format("{} is not a capability name", short_json(JsonValue(text))));
  return text;
}

ReadResult<JsonValue> read_request(const JsonObject& object, std::string_view label) {
  const JsonValue& value = object.find("request")->second;
  if (!value.is_object())
    return refuse_frame(fmt::format("the request of {} is {}, not an object", label, json_type_name(value)));
  return value;
}

ReadResult<Take> read_take(const JsonObject& object, std::string_view label) {
  const std::string take_label = fmt::format("the take of {}", label);
  ZU_TRY(list, expect_list(object.find("take")->second, take_label));
  if (list->empty()) return refuse_frame(fmt::format("the take of {} is empty", label));
  Take take;
  take.reserve(list->size());
  for (const JsonValue& element : *list) {
    ZU_TRY(n, read_take_number(element, label));
    take.push_back(n);
  }
  return take;
}

ReadResult<std::uint32_t> read_take_number(const JsonValue& value, std::string_view label) {
  auto n = whole_number(value);
  if (!n || *n < 1 || *n > 0xFFFFFFFFull)
    return refuse_frame(fmt::format("the take of {} holds {}, not a whole number from 1", label, short_json(value)));
  return static_cast<std::uint32_t>(*n);
}

ReadResult<std::optional<core::Usd>> read_cost_usd(const JsonValue& value, std::string_view label) {
  if (value.is_null()) return std::optional<core::Usd>();
  auto usd = core::usd_from_json(value);
  if (!usd) return refuse_frame(fmt::format("the cost_usd of {}: {}", label, usd.error()));
  return std::optional<core::Usd>(*usd);
}

ReadResult<CallRoute> read_call_route(const JsonValue& value) {
  constexpr std::string_view label = "the route";
  ZU_TRY(object, expect_object(value, label));
  ZU_TRY_VOID(check_members(*object, label, {"id", "fingerprint"}));
  ZU_TRY(id, read_text_member(*object, "id", label));
  std::size_t at = id.rfind('@');
  if (at == std::string::npos || !model_char_ok(std::string_view(id).substr(0, at)) ||
      !provider_ok(std::string_view(id).substr(at + 1)))
    return refuse_frame(fmt::format("the route {} is not <model>@<provider>", short_json(JsonValue(id))));
  ZU_TRY(fingerprint, read_digest_member(*object, "fingerprint", label));
  return CallRoute{std::move(id), std::move(fingerprint)};
}

JsonValue write_call_route(const CallRoute& route) {
  JsonObject object;
  object.insert({"id", route.id});
  object.insert({"fingerprint", route.fingerprint});
  return object;
}

ReadResult<FileEntry> read_file_entry(const JsonValue& value, bool key_allowed) {
  constexpr std::string_view label = "a file entry";
  ZU_TRY(object, expect_object(value, label));
  ZU_TRY_VOID(check_members(*object, label, {"digest", "kind", "name", "size"},
                            key_allowed ? std::optional<std::string_view>("key") : std::nullopt));
  FileEntry entry;
  if (object->find("key") != object->end()) {
    ZU_TRY(key, read_text_member(*object, "key", label));
    entry.key = std::move(key);
  }
  ZU_TRY(digest, read_digest_member(*object, "digest", label));
  ZU_TRY(kind, read_text_member(*object, "kind", label));
  ZU_TRY(name, read_text_member(*object, "name", label));
  const JsonValue& size = object->find("size")->second;
  auto bytes = whole_number(size);
  if (!bytes) return refuse_frame(fmt::format("the size of {} is {}, not a whole number of bytes", label, short_json(size)));
  entry.digest = std::move(digest);
  entry.kind = std::move(kind);
  entry.name = std::move(name);
  entry.size = *bytes;
  return entry;
}

JsonValue write_file_entry(const FileEntry& entry) {
  JsonObject object;
  object.insert({"digest", entry.digest});
  object.insert({"kind", entry.kind});
  object.insert({"name", entry.name});
  object.insert({"size", entry.size});
  if (entry.key) object.insert({"key", *entry.key});
  return object;
}

JsonValue write_take(const Take& take) {
  JsonList list;
  list.reserve(take.size());
  for (std::uint32_t n : take) list.emplace_back(n);
  return list;
}

JsonValue write_cost_usd(const std::optional<core::Usd>& cost) {
  return cost ? core::micros_to_value(*cost) : JsonValue(nullptr);
}

std::optional<JsonValue> read_record_json(const Store& store, std::string_view relative_path) {
  auto bytes = read_whole_file(store.root() / relative_path, kMaxRecordBytes);
  if (!bytes || !core::is_utf8(*bytes)) return std::nullopt;
  auto value = core::parse_json(*bytes);
  if (!value) return std::nullopt;
  return std::move(*value);
}

StoreResult<void> write_record_file(const Store& store, std::string_view relative_path, const JsonValue& value,
                                    bool read_only) {
  ZU_TRY_VOID(store.prune_guard());
  const fs::path target = store.root() / relative_path;
  // A record's name held by what no save writes (a folder, a pipe, a link) is kept beside it, not replaced.
  struct stat st;
  if (::lstat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    if (auto aside = move_aside(target); !aside && aside.error() != std::errc::no_such_file_or_directory)
      return std::unexpected(StoreError::io(relative_path, aside.error()));
  if (auto e = write_atomic(target, core::canonical_json(value), read_only))
    return std::unexpected(StoreError::io(relative_path, e));
  return {};
}

StoreError names_missing_file(std::string_view record_path, std::string_view digest) {
  return StoreError::io(record_path, fmt::format("it names {}, which is not in the store", stored_file_name(digest)));
}

}  // namespace zu::runtime
