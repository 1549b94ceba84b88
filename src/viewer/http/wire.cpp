/*
 * Builds an answer's status line and fields in one pass: each field is checked, copied in order
 * and noted if it is content-length or connection, and only after the last one are the missing
 * framing fields added.
 */
#include "viewer/http/wire.hpp"

#include <algorithm>

#include <boost/beast/http/status.hpp>

namespace zu::viewer {

namespace {
bool safe_field_text(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    // Without the cast, where char is signed, bytes from 128 up would be negative and count as
    // control bytes.
    auto b = static_cast<unsigned char>(c);
    return (b < 32 && b != '\t') || b == 127;
  });
}
bool safe_field_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b > 32 && b < 127 && b != ':';
  });
}
}  // namespace

bool status_has_body(unsigned status) { return status >= 200 && status != 204 && status != 304; }

std::string answer_head(const Answer& answer, bool close, unsigned request_version) {
  std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " ";
  auto reason = boost::beast::http::obsolete_reason(boost::beast::http::int_to_status(answer.status));
  head.append(reason.empty() ? std::string_view("Unknown") : std::string_view(reason.data(), reason.size()));
  head += "\r\n";
  bool has_length = false, has_connection = false;
  for (const auto& [name, value] : answer.headers) {
    // A skipped field sets neither flag below, so a rejected content-length or connection still
    // lets the server's own be added.
    if (!safe_field_name(name) || !safe_field_text(value)) continue;
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; });
    if (lower == "content-length") has_length = true;
    if (lower == "connection") has_connection = true;
    head.append(name).append(": ").append(value).append("\r\n");
  }
  if (!has_length && status_has_body(answer.status))
    head.append("content-length: ").append(std::to_string(answer.body_size())).append("\r\n");
  if (!has_connection) {
    // HTTP/1.1 connections persist by default, so only a 1.0 request (version 10) needs keep-alive
    // spelled out.
    if (close) head += "connection: close\r\n";
    else if (request_version == 10) head += "connection: keep-alive\r\n";
  }
  head += "\r\n";
  return head;
}

}  // namespace zu::viewer
