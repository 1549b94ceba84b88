#pragma once
// The dotted path of a document member in reader messages (steps.draw.with.prompt, assert.2.message).
// Readers pass it down as a chain of views; the text is written only when a refusal needs it.

#include <cstddef>
#include <string>
#include <string_view>

namespace zu::core {

class FieldPath {
 public:
  // A top-level path such as "steps" or "inputs.style".
  FieldPath(std::string_view root) : root_(root) {}
  FieldPath(const char* root) : root_(root) {}

  // The path of a member: this path, "." and the key. The returned path refers to this one and to
  // the key, so both must outlive it; a temporary path cannot be extended.
  FieldPath member(std::string_view key) const& { return FieldPath(this, key, 0, false); }
  FieldPath member(std::string_view key) const&& = delete;
  // The path of a list item: this path, "." and the index from 0.
  FieldPath item(std::size_t index) const& { return FieldPath(this, {}, index, true); }
  FieldPath item(std::size_t index) const&& = delete;

  std::string text() const;
  void append_to(std::string& out) const;

 private:
  FieldPath(const FieldPath* parent, std::string_view key, std::size_t index, bool is_index)
      : parent_(parent), root_(key), index_(index), is_index_(is_index) {}

  const FieldPath* parent_ = nullptr;
  std::string_view root_;  // the whole text at the top, else the member's key
  std::size_t index_ = 0;
  bool is_index_ = false;
};

}  // namespace zu::core
