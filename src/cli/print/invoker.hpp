#pragma once
// How the program was started, which decides the name it gives itself in usage lines, help pages and
// messages: read once from VELTO_ZU_INVOKER.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zu::cli {

enum class Invoker : std::uint8_t { ZezuvUd = 0, Velto = 1, Python = 2 };

// Unset, empty or "zezuv-ud" is the program itself; "velto" and "python" are the SDK's front doors.
// Anything else: "VELTO_ZU_INVOKER must be one of zezuv-ud, velto, python".
std::expected<Invoker, std::string> parse_invoker(std::optional<std::string_view> value);

// "zezuv-ud", "velto zu" or "python -m velto.zu".
std::string_view program_name(Invoker invoker);

// The process-wide cell: the first store holds; later ones leave it as it is.
void set_current_invoker(Invoker invoker);
std::optional<Invoker> current_invoker();

}  // namespace zu::cli
