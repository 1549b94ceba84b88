/*
 * Rebuilds a value recursively as a separate tree, adjusting only its numbers, and wraps plain
 * strings as a list value.
 */
#include <cmath>

#include "core/json/json.hpp"

namespace zu::core {

JsonValue to_json_value(const JsonValue& value) {
  return value.visit([](const auto& x) -> JsonValue {
    using T = std::decay_t<decltype(x)>;
    if constexpr (std::is_same_v<T, std::monostate>) {
      return JsonValue();
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
      // Equality compares the held alternative first, so a signed 5 would differ from an unsigned
      // 5 without this.
      return x >= 0 ? JsonValue(static_cast<std::uint64_t>(x)) : JsonValue(x);
    } else if constexpr (std::is_same_v<T, double>) {
      // The unchecked form keeps 2.0 a float, where `number_from_f64` would make it the integer 2.
      // Infinity becomes null instead of an error.
      return std::isfinite(x) ? JsonValue::float_unchecked(x) : JsonValue();
    } else if constexpr (std::is_same_v<T, JsonList>) {
      JsonList out;
      out.reserve(x.size());
      for (const auto& item : x) out.push_back(to_json_value(item));
      return JsonValue(std::move(out));
    } else if constexpr (std::is_same_v<T, JsonObject>) {
      JsonObject out;
      out.reserve(x.size());
      for (const auto& [key, member] : x) out.insert_or_assign(key, to_json_value(member));
      return JsonValue(std::move(out));
    } else {
      return JsonValue(x);
    }
  });
}

JsonValue text_list(const std::vector<std::string>& texts) {
  JsonList out;
  out.reserve(texts.size());
  for (const std::string& t : texts) out.emplace_back(t);
  return JsonValue(std::move(out));
}

}  // namespace zu::core
