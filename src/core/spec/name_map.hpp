#pragma once
// An insertion-ordered map from a name to a value: how node declarations keep ports, params and calls
// in the order they were written.

#include <string>
#include <utility>
#include <vector>

#include <tsl/ordered_map.h>

#include "core/json/json.hpp"

namespace zu::core {

template <typename V>
using NameMap = tsl::ordered_map<std::string, V, JsonKeyHash, JsonKeyEqual, std::allocator<std::pair<std::string, V>>,
                                 std::vector<std::pair<std::string, V>>>;

}  // namespace zu::core
