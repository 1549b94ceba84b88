#pragma once
// The check of one annotation mark, shared by the node's `annotate` requests and the marks of its
// answer: the members its shape needs, and every coordinate a fraction of the picture from 0 to 1.

#include <optional>
#include <string>

#include "runtime/protocol/mark.hpp"

namespace zu::runtime {

// None when the mark may be kept, else the refusal text.
std::optional<std::string> check_mark(const Mark& mark);

}  // namespace zu::runtime
