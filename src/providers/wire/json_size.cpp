#include "providers/wire/json_size.hpp"

#include "core/json/json_sink.hpp"

namespace zu::providers {

namespace {

// Bytes the compact text has at least: every string's bytes and quotes, brackets, separators and
// literals, one byte per number. Stops adding once past `stop`. Nothing is built, so one huge string
// is judged without a copy.
std::uint64_t lower_bound(const core::JsonValue& value, std::uint64_t stop) {
  switch (value.kind()) {
    case core::JsonKind::Null: return 4;
    case core::JsonKind::Bool: return value.as_bool() ? 4 : 5;
    case core::JsonKind::Number: return 1;
    case core::JsonKind::Text: return value.as_text().size() + 2;
    case core::JsonKind::List: {
      const auto& items = value.as_list();
      std::uint64_t n = items.empty() ? 2 : items.size() + 1;
      for (const core::JsonValue& item : items) {
        n += lower_bound(item, stop);
        if (n > stop) return n;
      }
      return n;
    }
    case core::JsonKind::Object: {
      const auto& members = value.as_object();
      std::uint64_t n = members.empty() ? 2 : members.size() + 1;
      for (const auto& [key, item] : members) {
        n += key.size() + 3 + lower_bound(item, stop);
        if (n > stop) return n;
      }
      return n;
    }
  }
  return 0;
}

}  // namespace

bool json_exceeds_size(const core::JsonValue& value, std::uint64_t limit) {
  if (lower_bound(value, limit) > limit) return true;
  core::SizeLimitSink sink(limit);
  auto written = core::write_compact_checked(value, sink);
  // A value JSON cannot carry is not judged here: the transport refuses it in its own words.
  if (!written) return written.error().code == "sink_stopped";
  return sink.count() > limit;
}

}  // namespace zu::providers
