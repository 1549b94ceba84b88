/*
 * Writes a chain of path views as dotted text by recursing into the parent first, so the outermost
 * name comes out leftmost.
 */
#include "core/project/field_path.hpp"

namespace zu::core {

void FieldPath::append_to(std::string& out) const {
  if (parent_) {
    parent_->append_to(out);
    out.push_back('.');
  }
  if (is_index_)
    out += std::to_string(index_);
  else
    out += root_;
}

std::string FieldPath::text() const {
  std::string out;
  append_to(out);
  return out;
}

}  // namespace zu::core
