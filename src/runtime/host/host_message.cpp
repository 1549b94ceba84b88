/*
 * Sorts a received body into a message, an error answer or a broken connection. Text that passes
 * the strict parse has its request id noted before the envelope reader consumes the value; text
 * that fails it goes to IdScan, a lenient scanner that looks for an id in the raw bytes. In both
 * cases a found id turns the fault into an answer to that one request, and without one the whole
 * connection fails.
 */
#include "runtime/host/host_message.hpp"

#include <vector>

#include "core/json/json.hpp"
#include "core/json/utf8.hpp"

namespace zu::runtime {

using core::JsonValue;

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Splits the top-level members without validating their values, so a fault deep inside one member
// need not hide the id. pos_ only moves forward, and a failed step ends the scan with no id.
class IdScan {
 public:
  explicit IdScan(std::string_view bytes) : s_(bytes) {}

  std::optional<RpcId> run() {
    skip_blanks();
    if (!eat('{')) return std::nullopt;
    int ids = 0, methods = 0;
    std::optional<JsonValue> id;
    for (;;) {
      skip_blanks();
      std::size_t key_start = pos_;
      // An empty object and a trailing comma both end here, as no quote follows.
      if (!at('"') || !skip_text()) return std::nullopt;
      std::string_view key_bytes = s_.substr(key_start, pos_ - key_start);
      skip_blanks();
      if (!eat(':')) return std::nullopt;
      skip_blanks();
      std::size_t value_start = pos_;
      if (!skip_value()) return std::nullopt;
      std::string_view value_bytes = s_.substr(value_start, pos_ - value_start);
      auto key = core::parse_json(key_bytes);
      if (!key || !key->is_text()) return std::nullopt;
      if (key->as_text() == "id") {
        // Counted even when the value does not parse, so a second "id" makes the request ambiguous
        // and the scan yields nothing.
        ++ids;
        auto parsed = core::parse_json(value_bytes);
        id = parsed ? std::optional<JsonValue>(std::move(*parsed)) : std::nullopt;
      } else if (key->as_text() == "method") {
        ++methods;
      }
      skip_blanks();
      if (eat(',')) continue;
      if (eat('}')) break;
      return std::nullopt;
    }
    if (ids != 1 || methods != 1 || !id || !(id->is_number() || id->is_text())) return std::nullopt;
    auto read = rpc_id_from_value(*id);
    if (!read) return std::nullopt;
    return std::move(*read);
  }

 private:
  bool at(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
  bool eat(char c) {
    if (!at(c)) return false;
    ++pos_;
    return true;
  }
  void skip_blanks() {
    while (pos_ < s_.size() && is_blank(s_[pos_])) ++pos_;
  }
  // From an opening quote past the next quote no backslash escapes.
  bool skip_text() {
    ++pos_;
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == '\\') {
        // May step one past the end when the backslash is the last byte. The bounds checks then
        // fail and the text counts as unterminated, so callers never cut a substring there.
        pos_ += 2;
        continue;
      }
      ++pos_;
      if (c == '"') return true;
    }
    return false;
  }
  bool skip_value() {
    if (pos_ >= s_.size()) return false;
    char c = s_[pos_];
    if (c == '"') return skip_text();
    if (c == '[' || c == '{') {
      // A stack of expected closers instead of recursion, so deep nesting does not use up the call
      // stack. For {"a":[1]} it holds } then ], and each closer must match the top.
      std::vector<char> closers;
      while (pos_ < s_.size()) {
        char d = s_[pos_];
        if (d == '"') {
          if (!skip_text()) return false;
          continue;
        }
        ++pos_;
        if (d == '[' || d == '{') {
          closers.push_back(d == '[' ? ']' : '}');
        } else if (d == ']' || d == '}') {
          if (closers.empty() || closers.back() != d) return false;
          closers.pop_back();
          if (closers.empty()) return true;
        }
      }
      return false;
    }
    // A bare token runs to a blank, comma or closer and is not checked: 1.2.3 passes as a skipped
    // value. An empty one, as in {"id":,}, is refused.
    std::size_t start = pos_;
    while (pos_ < s_.size()) {
      char d = s_[pos_];
      if (is_blank(d) || d == ',' || d == ']' || d == '}') break;
      if (d == '"' || d == '[' || d == '{') return false;
      ++pos_;
    }
    return pos_ > start;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

// The id of an object that has a method member and an id the id rules take, noted before the envelope
// reads (and consumes) the value.
std::optional<RpcId> noted_request_id(const JsonValue& value) {
  // A response has no method, so no id is noted for it and a bad one breaks the connection instead
  // of being answered.
  if (!value.is_object() || !value.find("method")) return std::nullopt;
  const JsonValue* id = value.find("id");
  if (!id || !(id->is_number() || id->is_text())) return std::nullopt;
  auto read = rpc_id_from_value(*id);
  if (!read) return std::nullopt;
  return std::move(*read);
}

HostMessage not_i_json(std::string_view bytes, std::string reason) {
  if (std::optional<RpcId> id = salvage_request_id(bytes))
    return AnswerInvalid{std::move(*id), rpc_error_new(ErrorCode::parse_error, "the message is not I-JSON: " + reason)};
  return BreakConnection{"the node host sent a message that is not I-JSON: " + reason};
}

}  // namespace

std::optional<RpcId> salvage_request_id(std::string_view bytes) { return IdScan(bytes).run(); }

HostMessage read_host_message(std::string body) {
  // The order matters for the reason given: bytes that are not UTF-8 are reported as such and
  // never reach the strict parse of the whole body.
  if (!core::is_utf8(body)) return not_i_json(body, "it is not UTF-8");
  auto value = core::parse_json(body);
  if (!value) return not_i_json(body, std::move(value).error().message);
  std::optional<RpcId> id = noted_request_id(*value);
  auto message = message_from_value(std::move(*value));
  if (message) return std::move(*message);
  if (id) return AnswerInvalid{std::move(*id), std::move(message).error()};
  return BreakConnection{"the node host sent a message that is not JSON-RPC 2.0: " + message.error().message};
}

}  // namespace zu::runtime
