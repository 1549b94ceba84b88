/*
 * Holds the value checks and the file steps that the record kinds share. The codecs test a JSON
 * value with check_at, which words the fault, and only then convert it with take, which
 * dereferences its results without testing them. Numbers pass through whole_number, so a count
 * means the same in a take and in a byte size. Records are read with one answer, nothing, for
 * whatever goes wrong, and are written as canonical JSON through write_atomic with the error kept.
 */
#include "runtime/store/records/record_frame.hpp"

#include <sys/stat.h>

#include <cmath>
#include <filesystem>

#include <fmt/format.h>

#include "core/json/utf8.hpp"
#include "runtime/store/atomic_file.hpp"
#include "runtime/store/read_whole.hpp"

namespace zu::runtime {

using core::CheckResult;
using core::JsonList;
using core::JsonObject;
using core::JsonValue;
using core::MemberPlace;
using core::ReadError;
namespace fs = std::filesystem;

namespace {

// Up to 2^53 a double holds every whole number exactly; 2^53 + 1 already rounds to a neighbour, so
// larger doubles are not taken as counts.
constexpr double kTwoTo53 = 9007199254740992.0;

// "the <member> of <record>".
std::string member_of(MemberPlace place) { return fmt::format("the {} of {}", place.member, place.record); }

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
    // 3.0 gives 3, while 3.5 and -1.0 give nothing. The range is tested before the cast below
    // because converting a double that does not fit the integer type is undefined behaviour.
    if (!std::isfinite(x) || std::trunc(x) != x || x < 0 || x > kTwoTo53) return std::nullopt;
    return static_cast<std::uint64_t>(x);
  }
  return std::nullopt;
}

std::optional<std::uint32_t> take_number(const JsonValue& value) {
  auto n = whole_number(value);
  // The bounds make the narrowing cast lossless: 4294967295 passes, while 0 and 4294967296 give
  // nothing.
  if (!n || *n < 1 || *n > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

// Any non-empty text will do, spaces and "@" included, unless one of the sequences searched for
// below occurs somewhere in it.
bool model_char_ok(std::string_view model) {
  if (model.empty()) return false;
  if (model.find('\n') != std::string_view::npos || model.find('\r') != std::string_view::npos) return false;
  return model.find("\xE2\x80\xA8") == std::string_view::npos && model.find("\xE2\x80\xA9") == std::string_view::npos;
}

// Letters are tested by range, so the locale plays no part and capitals are refused. "@" is not
// among the accepted characters, which RouteIdCodec relies on when it splits an id.
bool provider_ok(std::string_view provider) {
  if (provider.empty()) return false;
  for (char c : provider)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_')) return false;
  return true;
}

}  // namespace

// A name is one or more segments joined by dots, each starting with a lowercase letter:
// "image.edit_2" passes, "2d.image" and "image..edit" do not. segment_start is true while the
// first letter of a segment is still awaited.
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
  // Still awaiting a first letter here means the name ended in a dot, as "image." does.
  return !segment_start;
}

CheckResult StoreTextCodec::check_at(const JsonValue& v, MemberPlace place) const {
  if (v.is_text()) return std::nullopt;
  return core::not_an(member_of(place), v, "text");
}

CheckResult DigestCodec::check_at(const JsonValue& v, MemberPlace place) const {
  if (v.is_text() && core::is_digest(v.as_text())) return std::nullopt;
  return ReadError{fmt::format("{} is {}, not a digest", member_of(place), short_json(v))};
}

CheckResult CapabilityCodec::check_at(const JsonValue& v, MemberPlace place) const {
  // The text check goes first because as_text below needs a text value; its fault is passed on
  // unchanged.
  if (CheckResult refused = StoreTextCodec::check_at(v, place)) return refused;
  if (is_capability_name(v.as_text())) return std::nullopt;
  return ReadError{fmt::format("{} is not a capability name", short_json(v))};
}

CheckResult RouteIdCodec::check_at(const JsonValue& v, MemberPlace place) const {
  if (CheckResult refused = StoreTextCodec::check_at(v, place)) return refused;
  std::string_view id = v.as_text();
  // Splitting at the last "@" lets a model name hold one itself: "a@b@c" is model "a@b" at
  // provider "c". An id without "@", or with nothing on one side of it, is refused.
  std::size_t at = id.rfind('@');
  if (at != std::string_view::npos && model_char_ok(id.substr(0, at)) && provider_ok(id.substr(at + 1)))
    return std::nullopt;
  return ReadError{fmt::format("{} {} is not <model>@<provider>", place.record, short_json(v))};
}

CheckResult ObjectValueCodec::check_at(const JsonValue& v, MemberPlace place) const {
  if (v.is_object()) return std::nullopt;
  return core::not_an(member_of(place), v, "an object");
}

CheckResult ObjectMembersCodec::check_at(const JsonValue& v, MemberPlace place) const {
  return ObjectValueCodec{}.check_at(v, place);
}

CheckResult TakeCodec::check_at(const JsonValue& v, MemberPlace place) const {
  if (!v.is_list()) return core::not_an(member_of(place), v, "a list");
  // put writes an empty take as an empty list, so this is the check that stops such a record when
  // a save tests its own JSON.
  if (v.as_list().empty()) return ReadError{member_of(place) + " is empty"};
  for (const JsonValue& element : v.as_list())
    if (!take_number(element))
      return ReadError{fmt::format("{} holds {}, not a whole number from 1", member_of(place), short_json(element))};
  return std::nullopt;
}

// Needs a value check_at has accepted, since each number is converted again and dereferenced. [1,
// 2.0] becomes 1 and 2, and put then writes both as integers.
Take TakeCodec::take(JsonValue& v) const {
  Take take;
  take.reserve(v.as_list().size());
  for (const JsonValue& element : v.as_list()) take.push_back(*take_number(element));
  return take;
}

JsonValue TakeCodec::put(const Take& take) const {
  JsonList list;
  list.reserve(take.size());
  for (std::uint32_t n : take) list.emplace_back(n);
  return list;
}

// Null is a good value and means that no cost is recorded, which differs from a cost of zero.
// Anything else must convert through usd_from_json, whose own error text goes into the fault.
CheckResult CostCodec::check_at(const JsonValue& v, MemberPlace place) const {
  if (v.is_null()) return std::nullopt;
  auto usd = core::usd_from_json(v);
  if (!usd) return ReadError{fmt::format("{}: {}", member_of(place), usd.error())};
  return std::nullopt;
}

std::optional<core::Usd> CostCodec::take(JsonValue& v) const {
  if (v.is_null()) return std::nullopt;
  return *core::usd_from_json(v);
}

JsonValue CostCodec::put(const std::optional<core::Usd>& cost) const {
  return cost ? core::micros_to_value(*cost) : JsonValue(nullptr);
}

// Zero passes here, unlike in a take, because an empty file has a size too.
CheckResult ByteSizeCodec::check_at(const JsonValue& v, MemberPlace place) const {
  if (whole_number(v)) return std::nullopt;
  return ReadError{fmt::format("{} is {}, not a whole number of bytes", member_of(place), short_json(v))};
}

std::uint64_t ByteSizeCodec::take(JsonValue& v) const { return *whole_number(v); }

JsonValue write_take(const Take& take) { return TakeCodec{}.put(take); }

// A missing, oversized, non-UTF-8 or unparsable file gives nothing, without a reason. A caller
// that must tell these apart has to take the steps itself, as read_job_record_file does.
std::optional<JsonValue> read_record_json(const Store& store, std::string_view relative_path) {
  auto bytes = read_whole_file(store.root() / relative_path, kMaxRecordBytes);
  if (!bytes || !core::is_utf8(*bytes)) return std::nullopt;
  auto value = core::parse_json(*bytes);
  if (!value) return std::nullopt;
  return std::move(*value);
}

StoreResult<void> write_record_file(const Store& store, std::string_view relative_path, const JsonValue& value,
                                    bool read_only) {
  // Comes before the move and the write, so a refusal leaves the target as it was.
  ZU_TRY_VOID(store.prune_guard());
  const fs::path target = store.root() / relative_path;
  // A record's name held by what no save writes (a folder, a pipe, a link) is kept beside it, not replaced.
  struct stat st;
  // lstat looks at a link itself, where stat would report the file behind it. A failing lstat, as
  // for a record not yet written, skips the move. If move_aside finds nothing there, the name has
  // become free since the lstat, and the write goes on.
  if (::lstat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    if (auto aside = move_aside(target); !aside && aside.error() != std::errc::no_such_file_or_directory)
      return std::unexpected(StoreError::io(relative_path, aside.error()));
  // An error code that tests true is the failure; an empty one falls through to success.
  if (auto e = write_atomic(target, core::canonical_json(value), read_only))
    return std::unexpected(StoreError::io(relative_path, e));
  return {};
}

// Only builds the error. The caller has already found that the file is absent.
StoreError names_missing_file(std::string_view record_path, std::string_view digest) {
  return StoreError::io(record_path, fmt::format("it names {}, which is not in the store", stored_file_name(digest)));
}

}  // namespace zu::runtime
