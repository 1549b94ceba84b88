#pragma once
// Content-Length framing of node-protocol messages, without I/O: the decoder takes the bytes a stream
// gave, in any pieces, and hands out frame bodies; the writer frames a message as one contiguous buffer.
// A frame is ASCII header lines ended by CR LF (at most 8 KiB each, one Content-Length among them), a
// blank line, and exactly the announced number of body bytes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "runtime/protocol/rpc_message.hpp"

namespace zu::runtime {

// The two kinds of frame fault: the stream ended inside a frame, or the frame breaks the format.
enum class FrameErrorKind : std::uint8_t { UnexpectedEnd, InvalidData };

struct FrameError {
  FrameErrorKind kind;
  std::string message;
  friend bool operator==(const FrameError&, const FrameError&) = default;
};

FrameError frame_eof_error(std::string_view text);
FrameError frame_invalid_data_error(std::string_view text);

struct NeedMoreBytes {
  friend bool operator==(NeedMoreBytes, NeedMoreBytes) = default;
};

// A complete body, a request for more bytes, or the fault that ends the stream's reading.
using FrameStep = std::variant<NeedMoreBytes, std::string, FrameError>;

class FrameDecoder {
 public:
  static constexpr std::size_t kLineLimit = 8192;      // bytes of one header line, CR LF included
  static constexpr std::size_t kBodyReserve = 65536;   // reserved ahead of the body bytes that arrived
  // The longest body taken: a peer that announces more is refused before its bytes are held (the
  // largest answer a peer gives, a clip in base64, stays well below it).
  static constexpr std::uint64_t kBodyLimit = std::uint64_t{1} << 30;

  // Takes bytes from the front of `input` until a body is complete, a fault is found or the input is
  // used up. Bytes after a body stay in `input` for the next call. After a fault the decoder gives that
  // fault again.
  FrameStep decode(std::string_view& input);
  // The stream ended: none between frames, else the unexpected-end fault.
  std::optional<FrameError> finish() const;

 private:
  enum class Phase : std::uint8_t { Header, Body, Failed };

  std::optional<FrameError> header_line();
  void start_frame();

  Phase phase_ = Phase::Header;
  bool begun_ = false;
  std::optional<std::uint64_t> length_;
  std::string line_;
  std::string body_;
  FrameError fault_{FrameErrorKind::InvalidData, {}};
};

// Appends "Content-Length: <n>\r\n\r\n" and the body.
void encode_frame(std::string& out, std::string_view body);
// The compact JSON text of the message, framed, in one buffer sized up front.
std::string frame_message(const RpcMessage& message);

}  // namespace zu::runtime
