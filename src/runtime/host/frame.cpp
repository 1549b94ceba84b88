/*
 * Cuts a byte stream into frame bodies and frames outgoing messages. The decoder is a state
 * machine whose progress lives in its members, so a frame may arrive split at any byte: header
 * lines gather in line_, header_line judges each one, and the blank line switches to collecting
 * the body. A finished body resets the machine for the next frame, while a fault parks it in
 * Failed for good. Encoding keeps no state.
 */
#include "runtime/host/frame.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "core/text/escaped.hpp"

namespace zu::runtime {

FrameError frame_eof_error(std::string_view text) { return {FrameErrorKind::UnexpectedEnd, std::string(text)}; }
FrameError frame_invalid_data_error(std::string_view text) {
  return {FrameErrorKind::InvalidData, std::string(text)};
}

namespace {

std::string_view trim(std::string_view s, std::string_view blanks) {
  std::size_t b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

bool is_content_length(std::string_view name) {
  constexpr std::string_view want = "content-length";
  if (name.size() != want.size()) return false;
  for (std::size_t i = 0; i < want.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != want[i]) return false;
  }
  return true;
}

}  // namespace

// Leaves body_ alone, because decode calls this just before it moves the finished body out;
// header_line clears body_ when the next body begins.
void FrameDecoder::start_frame() {
  phase_ = Phase::Header;
  begun_ = false;
  length_.reset();
  line_.clear();
}

// Judges the header line in line_ (LF removed); sets length_ or moves to the body when it is the blank
// line.
std::optional<FrameError> FrameDecoder::header_line() {
  std::string_view line = line_;
  // The empty check guards back() and catches a line that was a lone LF.
  if (line.empty() || line.back() != '\r') return frame_invalid_data_error("a frame header line does not end with \\r\\n");
  line.remove_suffix(1);
  if (line.empty()) {
    if (!length_) return frame_invalid_data_error("a frame has no Content-Length");
    phase_ = Phase::Body;
    body_.clear();
    // The announced length is only a claim, so at most 64 KiB is reserved on its strength; a
    // longer body grows as its bytes arrive.
    body_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length_, kBodyReserve)));
    return std::nullopt;
  }
  if (std::any_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
    return frame_invalid_data_error("a frame header line is not ASCII text");
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos)
    return frame_invalid_data_error("a frame header line has no colon: " + core::escaped_quote(line));
  // Other headers are skipped once they have passed the ASCII and colon checks; their values are
  // not judged.
  if (!is_content_length(trim(line.substr(0, colon), " \t\n\v\f\r"))) return std::nullopt;
  if (length_) return frame_invalid_data_error("a frame has more than one Content-Length");
  std::string_view value = trim(line.substr(colon + 1), " \t");
  // from_chars would stop at the first non-digit and read "12x" as 12, so the whole value must be
  // digits first. After this check its only possible error is overflow.
  if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos)
    return frame_invalid_data_error("a frame's Content-Length is not a number: " + core::escaped_quote(value));
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  // A length of exactly 1073741824 still passes; one more is refused.
  if (ec != std::errc() || n > kBodyLimit)
    return frame_invalid_data_error("a frame's Content-Length is too large: " + std::string(value));
  length_ = n;
  return std::nullopt;
}

FrameStep FrameDecoder::decode(std::string_view& input) {
  for (;;) {
    switch (phase_) {
      case Phase::Failed: return fault_;
      case Phase::Header: {
        if (input.empty()) return NeedMoreBytes{};
        // Even one header byte counts as a begun frame, which is how finish tells a clean end from
        // a cut one.
        begun_ = true;
        // Cannot underflow, since a line_ that reaches the limit fails below. The LF must fall
        // within the room left: with 8191 bytes held, only an LF as byte 8192 is still accepted.
        std::size_t room = kLineLimit - line_.size();
        std::size_t n = std::min(room, input.size());
        const void* lf = std::memchr(input.data(), '\n', n);
        if (!lf) {
          line_.append(input.substr(0, n));
          input.remove_prefix(n);
          if (line_.size() < kLineLimit) return NeedMoreBytes{};
          phase_ = Phase::Failed;
          fault_ = frame_invalid_data_error("a frame header line is longer than 8 KiB");
          return fault_;
        }
        std::size_t at = static_cast<std::size_t>(static_cast<const char*>(lf) - input.data());
        line_.append(input.substr(0, at));
        input.remove_prefix(at + 1);
        if (std::optional<FrameError> fault = header_line()) {
          phase_ = Phase::Failed;
          fault_ = std::move(*fault);
          return fault_;
        }
        line_.clear();
        if (phase_ == Phase::Body && *length_ == 0) {
          start_frame();
          return std::string();
        }
        continue;
      }
      case Phase::Body: {
        std::uint64_t missing = *length_ - body_.size();
        // Takes no more than the body lacks, so the start of a following frame stays in input.
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(missing, input.size()));
        body_.append(input.substr(0, n));
        input.remove_prefix(n);
        if (body_.size() < *length_) return NeedMoreBytes{};
        // The reset must come after the size check, which reads length_, because it clears that
        // length.
        start_frame();
        return std::move(body_);
      }
    }
  }
}

std::optional<FrameError> FrameDecoder::finish() const {
  switch (phase_) {
    case Phase::Failed: return fault_;
    case Phase::Header:
      if (!begun_) return std::nullopt;
      return frame_eof_error("the stream ended inside a frame header");
    case Phase::Body:
      return frame_eof_error("the stream ended after " + std::to_string(body_.size()) + " of a frame's " +
                             std::to_string(*length_) + " bytes");
  }
  return std::nullopt;
}

void encode_frame(std::string& out, std::string_view body) {
  // A 64-bit size has at most 20 digits, so to_chars cannot run out of room.
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, body.size()).ptr;
  // The fixed text is 16 + 4 = 20 bytes, within the 24 allowed. A 5-byte body makes a frame of 20
  // + 1 + 5 = 26 bytes.
  out.reserve(out.size() + body.size() + 24 + static_cast<std::size_t>(end - digits));
  out += "Content-Length: ";
  out.append(digits, end);
  out += "\r\n\r\n";
  out.append(body);
}

std::string frame_message(const RpcMessage& message) {
  std::string body;
  body.reserve(128);
  write_message(body, message);
  std::string frame;
  frame.reserve(body.size() + 32);
  encode_frame(frame, body);
  return frame;
}

}  // namespace zu::runtime
