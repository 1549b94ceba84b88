#pragma once
// Invocation ids: 16 lower-case hexadecimal characters naming one invocation of a run (and the paid-call
// layer's own ids), and the hexadecimal text of bytes.

#include <string>
#include <string_view>

namespace zu::runtime {

// The first 16 characters of the SHA-256 of "<ns since 1970>:<pid>:<process-wide counter>".
std::string new_invocation_id();

// Appends two lower-case hexadecimal digits per byte.
void to_hex(std::string_view bytes, std::string& out);

}  // namespace zu::runtime
