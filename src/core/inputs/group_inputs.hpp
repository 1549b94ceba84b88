#pragma once
// The inputs a group step hands the workflow it runs: that workflow's defaults filled in, path texts
// bound to files through the caller's binder, and the values validated once they are all known.
// Problems come back as text beside the values; they never stop the expansion. Also the combinations
// of a matrix repeat.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.hpp"
#include "core/value/value.hpp"

namespace zu::core {

// Makes the file value of a path text and a declared kind; its refusals are finished messages.
class FileBinder {
 public:
  virtual ~FileBinder() = default;
  virtual std::expected<FileRef, std::string> bind(std::string_view text, std::string_view kind) = 0;
};

struct GroupInputs {
  Value value;                      // an Object: the bound values, or the caller's when binding failed
  std::vector<std::string> errors;  // at most one text
};

GroupInputs bind_group_inputs(const JsonValue& schema, const Value& values, FileBinder& binder);
// The path text of a value: null, true, 3, the text, a file's name, MISSING, else its display.
std::string group_value_text(const Value& value);
// A Failed or Pending value at any depth (collections searched by their values).
bool value_has_failed_or_pending(const Value& value);
// Every combination of one value per axis, the last axis varying fastest. The caller bounds the
// product of the axis lengths before asking.
std::vector<std::vector<Value>> matrix_combinations(const std::vector<std::vector<Value>>& axes);
// The index into each axis of the combination at `position` in that order, into `at` (one per axis),
// so that a caller can make one combination without making them all.
void matrix_combination_at(const std::vector<std::vector<Value>>& axes, std::size_t position,
                           std::vector<std::size_t>& at);

}  // namespace zu::core
