#pragma once
// The bytes of an answer's status line and header fields: the server adds the framing a handler leaves
// out (content-length, connection) and never lets a field break the head.

#include <string>

#include "viewer/http/answer.hpp"

namespace zu::viewer {

// Whether an answer of this status carries a body (not 1xx, 204 or 304).
bool status_has_body(unsigned status);

// The head of the answer. A HEAD request's answer keeps the length its GET body would have; a field
// whose name or value holds a line break or a control byte is left out.
std::string answer_head(const Answer& answer, bool close, unsigned request_version);

}  // namespace zu::viewer
