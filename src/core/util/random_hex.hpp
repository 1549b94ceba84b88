#pragma once
// Identifiers and secrets drawn from the kernel's random source, written as lower-case hexadecimal.

#include <cstddef>
#include <expected>
#include <string>
#include <system_error>

namespace zu::core {

// `bytes` random bytes by getrandom(2), two characters each.
std::expected<std::string, std::error_code> random_hex(std::size_t bytes);

}  // namespace zu::core
