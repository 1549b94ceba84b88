#pragma once
// One HTTP answer as a handler builds it: status, header fields in order and a body that is text, bytes
// the program carries, a slice of an open file, or nothing. The server writes the framing.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "core/json/json.hpp"
#include "core/util/unique_fd.hpp"
#include "viewer/http/request.hpp"

namespace zu::viewer {

// Bytes of an open file, sent by the server in pieces read with pread; the descriptor is shared so a
// read in flight keeps it open even when the answer is gone.
struct FileSlice {
  std::shared_ptr<const core::UniqueFd> file;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

struct Answer {
  unsigned status = 200;
  HeaderList headers;
  // Nothing, owned text, text shared by answers to several requests, bytes that live as long as the
  // program, or a file slice.
  std::variant<std::monostate, std::string, std::shared_ptr<const std::string>, std::string_view, FileSlice> body;

  std::optional<std::string_view> header(std::string_view name) const { return first_header(headers, name); }
  // Removes every field of that name, then appends the new one.
  void set_header(std::string_view name, std::string value);
  void add_header(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); }
  std::uint64_t body_size() const;
};

// The status with a short plain-text body: the server's and the router's own refusals.
Answer plain_answer(unsigned status, std::string_view text);
// The status with the JSON object {"error": message} and the JSON content type, no cache setting.
Answer error_answer(unsigned status, std::string_view message);
// 200 with the document's compact text in member order, the JSON content type and "no-store".
Answer json_no_store(const core::JsonValue& document);
// The same for a document already written as compact text.
Answer json_text_no_store(std::string text);

}  // namespace zu::viewer
