/*
 * Builds the answers that handlers return and measures their bodies. Both JSON success helpers end
 * in json_text_no_store, so a document and ready-made text leave with the same header fields,
 * while error_answer sets no cache field.
 */
#include "viewer/http/answer.hpp"

#include <algorithm>

namespace zu::viewer {

// Names match without regard to ASCII case, so setting "Content-Type" replaces "content-type". The
// name is copied only after the erase, so it must not point into these headers.
void Answer::set_header(std::string_view name, std::string value) {
  std::erase_if(headers, [&](const auto& field) {
    // Equal sizes are checked first because std::equal is given no end for the field's name.
    return field.first.size() == name.size() &&
           std::equal(name.begin(), name.end(), field.first.begin(), [](char a, char b) {
             auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
             return lower(a) == lower(b);
           });
  });
  headers.emplace_back(std::string(name), std::move(value));
}

std::uint64_t Answer::body_size() const {
  struct Size {
    std::uint64_t operator()(std::monostate) const { return 0; }
    std::uint64_t operator()(const std::string& s) const { return s.size(); }
    // A null pointer counts as an empty body.
    std::uint64_t operator()(const std::shared_ptr<const std::string>& s) const { return s ? s->size() : 0; }
    std::uint64_t operator()(std::string_view s) const { return s.size(); }
    // The slice's stated length, not the file's size; it becomes the content-length before any
    // byte is read.
    std::uint64_t operator()(const FileSlice& f) const { return f.length; }
  };
  return std::visit(Size{}, body);
}

Answer plain_answer(unsigned status, std::string_view text) {
  Answer a;
  a.status = status;
  a.add_header("content-type", "text/plain; charset=utf-8");
  a.body = std::string(text);
  return a;
}

Answer error_answer(unsigned status, std::string_view message) {
  core::JsonObject object;
  object.emplace("error", core::JsonValue(message));
  Answer a;
  a.status = status;
  a.add_header("content-type", "application/json");
  a.body = core::compact_json(core::JsonValue(std::move(object)));
  return a;
}

Answer json_no_store(const core::JsonValue& document) { return json_text_no_store(core::compact_json(document)); }

Answer json_text_no_store(std::string text) {
  Answer a;
  a.add_header("content-type", "application/json");
  a.add_header("cache-control", "no-store");
  a.body = std::move(text);
  return a;
}

}  // namespace zu::viewer
