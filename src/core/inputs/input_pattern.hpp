#pragma once
// The regular-expression engine of input patterns and glob segments: RE2 over UTF-8, errors not
// logged, with the limits the program promises (a compiled program of at most 10 MiB, nesting at most
// 250 deep). The same options compile a pattern when the schema is built and when a value is checked.

#include <memory>
#include <string_view>

#include <re2/re2.h>

namespace zu::core {

// The compiled pattern, or null when it does not compile within the limits.
std::unique_ptr<RE2> compile_input_pattern(std::string_view pattern);

}  // namespace zu::core
