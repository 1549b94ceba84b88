// The checked compact writer: a small staging buffer between the value and the sink.

#include <charconv>
#include <cmath>

#include "core/json/json_sink.hpp"
#include "core/json/utf8.hpp"

namespace zu::core {

namespace {

// Walks a value depth first, staging its text in `buffer_` and passing it to the sink in pieces of
// at least `kStage` bytes, except where a long text or the end forces out a shorter one. The first
// refusal unwinds the whole recursion.
class CheckedWriter {
 public:
  explicit CheckedWriter(JsonSink& sink) : sink_(sink) { buffer_.reserve(kStage + 256); }

  // False once the value cannot be written or the sink stopped; `error_` tells which.
  bool value(const JsonValue& v) {
    switch (v.kind()) {
      case JsonKind::Null: buffer_ += "null"; break;
      case JsonKind::Bool: buffer_ += v.as_bool() ? "true" : "false"; break;
      case JsonKind::Number:
        if (!number(v)) return false;
        break;
      case JsonKind::Text:
        if (!text(v.as_text())) return false;
        break;
      case JsonKind::List: {
        buffer_ += '[';
        bool first = true;
        for (const JsonValue& item : v.as_list()) {
          if (!first) buffer_ += ',';
          first = false;
          if (!value(item)) return false;
        }
        buffer_ += ']';
        break;
      }
      case JsonKind::Object: {
        buffer_ += '{';
        bool first = true;
        for (const JsonMember& m : v.as_object()) {
          if (!first) buffer_ += ',';
          first = false;
          if (!text(m.first)) return false;
          buffer_ += ':';
          if (!value(m.second)) return false;
        }
        buffer_ += '}';
        break;
      }
    }
    return drain(false);
  }

  bool finish() { return drain(true); }
  std::string_view error() const { return error_; }

 private:
  bool number(const JsonValue& v) {
    if (v.is_f64() && !std::isfinite(v.as_f64())) return refuse("unwritable_value");
    // From 2^63 up an integer takes the float form: 9223372036854775807 is written exactly, while
    // 9223372036854775808 becomes 9223372036854776000.
    if (v.is_u64() && v.as_u64() >= (1ULL << 63)) {
      write_number(buffer_, static_cast<double>(v.as_u64()));
    } else if (v.is_u64()) {
      char b[24];
      buffer_.append(b, std::to_chars(b, b + sizeof b, v.as_u64()).ptr);
    } else if (v.is_i64()) {
      char b[24];
      buffer_.append(b, std::to_chars(b, b + sizeof b, v.as_i64()).ptr);
    } else {
      write_number(buffer_, v.as_f64());
    }
    return true;
  }

  bool text(const std::string& s) {
    if (!is_utf8(s)) return refuse("unwritable_value");
    // The staged bytes must leave first, or the long text would overtake them in the output. The
    // test counts unquoted bytes, so a text of exactly 16384 still goes through the stage.
    if (s.size() > kStage) {
      // A long text goes straight through, so the stage never holds more than one piece.
      if (!drain(true)) return false;
      std::string quoted;
      write_canonical_string(quoted, s);
      if (!sink_.write(quoted)) return refuse("sink_stopped");
      return true;
    }
    write_canonical_string(buffer_, s);
    return drain(false);
  }

  // Without `all`, 16383 staged bytes stay and 16384 go out. An empty stage succeeds without
  // calling the sink.
  bool drain(bool all) {
    if (buffer_.empty() || (!all && buffer_.size() < kStage)) return true;
    bool ok = sink_.write(buffer_);
    buffer_.clear();
    return ok || refuse("sink_stopped");
  }

  bool refuse(std::string_view code) {
    error_ = code;
    return false;
  }

  static constexpr std::size_t kStage = 16 * 1024;
  JsonSink& sink_;
  std::string buffer_;
  // A view that owns nothing: `refuse` is given string literals, so the code copied into a
  // `JsonError` stays valid after the writer is gone.
  std::string_view error_;
};

}  // namespace

std::expected<void, JsonError> write_compact_checked(const JsonValue& value, JsonSink& sink) {
  CheckedWriter writer(sink);
  // `finish` sends the tail still below `kStage`, so a small value reaches the sink only here.
  // After a failure it is skipped: the staged tail is dropped, but pieces already written stay
  // with the sink.
  if (writer.value(value) && writer.finish()) return {};
  std::string_view code = writer.error();
  if (code == "unwritable_value")
    return std::unexpected(JsonError{code, "the value holds a number that is not finite or text that is not UTF-8"});
  return std::unexpected(JsonError{code, "the sink stopped the writing"});
}

}  // namespace zu::core
