#pragma once
// The canonical text of an object written from a map the caller holds, without building it as a
// JsonObject first: each member's value is written by the caller.

#include <algorithm>
#include <string>
#include <vector>

#include "core/json/json.hpp"

namespace zu::core {

// Appends `{"name":value,...}` with the members of `members` (pairs of a name and anything) sorted as
// canonical text sorts them, `write_value(out, value)` writing each value's canonical text.
template <typename Map, typename WriteValue>
void write_canonical_members(std::string& out, const Map& members, WriteValue&& write_value) {
  using Member = typename Map::value_type;
  std::vector<const Member*> sorted;
  sorted.reserve(members.size());
  for (const Member& member : members) sorted.push_back(&member);
  std::sort(sorted.begin(), sorted.end(),
            [](const Member* a, const Member* b) { return compare_utf16(a->first, b->first) < 0; });
  out += '{';
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i) out += ',';
    write_canonical_string(out, sorted[i]->first);
    out += ':';
    write_value(out, sorted[i]->second);
  }
  out += '}';
}

}  // namespace zu::core
