// Arbitrary bytes as a node host's output: the frame decoder gives the same bodies and the same end
// whether the bytes come whole or in pieces; each body then goes through UTF-8, the strict parse, the
// salvage of a request id and the envelope, and what reads as a message writes back to itself.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.hpp"
#include "runtime/host/frame.hpp"
#include "runtime/host/host_message.hpp"

namespace {

using namespace zu::runtime;

[[noreturn]] void broken(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size() < 200 ? detail.size() : 200), detail.data());
  std::abort();
}

struct Decoded {
  std::vector<std::string> bodies;
  std::optional<FrameError> end;
  bool operator==(const Decoded&) const = default;
};

// Pieces of varying sizes from a small generator seeded by the input's first byte.
Decoded decode(std::string_view stream, unsigned seed) {
  FrameDecoder decoder;
  Decoded out;
  std::uint32_t state = seed * 2654435761u + 1;
  while (!stream.empty()) {
    state = state * 1103515245u + 12345u;
    std::size_t piece = seed == 0 ? stream.size() : 1 + (state >> 16) % 9000;
    std::string_view chunk = stream.substr(0, piece);
    stream.remove_prefix(chunk.size());
    for (;;) {
      FrameStep step = decoder.decode(chunk);
      if (auto* body = std::get_if<std::string>(&step)) {
        out.bodies.push_back(std::move(*body));
        continue;
      }
      if (auto* fault = std::get_if<FrameError>(&step)) {
        out.end = *fault;
        return out;
      }
      if (!chunk.empty()) broken("the decoder asked for more bytes and left some", chunk);
      break;
    }
  }
  out.end = decoder.finish();
  return out;
}

void check_body(const std::string& body) {
  HostMessage verdict = read_host_message(body);
  if (auto* message = std::get_if<RpcMessage>(&verdict)) {
    std::string text;
    write_message(text, *message);
    if (text != zu::core::compact_json(message_to_value(*message))) broken("two writers disagree", text);
    auto again = zu::core::parse_json(text);
    if (!again) broken("a written message does not parse", text);
    auto read = message_from_value(std::move(*again));
    if (!read || !(*read == *message)) broken("a written message reads back otherwise", text);
    return;
  }
  if (auto* answer = std::get_if<AnswerInvalid>(&verdict)) {
    if (answer->error.code == -32700) {
      if (salvage_request_id(body) != std::optional<RpcId>(answer->id)) broken("a -32700 answer without salvage", body);
      if (!answer->error.message.starts_with("the message is not I-JSON: ")) broken("a -32700 text", answer->error.message);
    } else if (answer->error.code != -32600) {
      broken("an answer code", answer->error.message);
    }
    return;
  }
  const std::string& reason = std::get<BreakConnection>(verdict).reason;
  if (!reason.starts_with("the node host sent a message that is not I-JSON: ") &&
      !reason.starts_with("the node host sent a message that is not JSON-RPC 2.0: "))
    broken("a break text", reason);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  Decoded whole = decode(stream, 0);
  Decoded pieces = decode(stream, data[0] | 1u);
  if (!(whole == pieces)) broken("whole and in pieces differ", stream);
  for (const std::string& body : whole.bodies) check_body(body);
  // The bytes themselves as one body: the writer frames them, the decoder gives them back.
  std::string frame;
  encode_frame(frame, stream);
  Decoded framed = decode(frame, data[0]);
  if (framed.bodies.size() != 1 || framed.bodies[0] != stream || framed.end) broken("a framed body", stream);
  check_body(std::string(stream));
  return 0;
}
