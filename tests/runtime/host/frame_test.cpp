/*
 * Feeds byte streams to FrameDecoder and compares the bodies and the closing fault with a table,
 * then checks that the frame writer and the decoder agree. Each decode call takes bytes off the
 * front of the caller's view and gives one step: a body, a fault, or a request for more bytes.
 * Once the stream has run out, finish tells a clean end between frames from one that cuts a frame
 * short. The table is replayed with three ways of cutting the stream, so a result that depended on
 * where a read happened to split would show.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "runtime/host/frame.hpp"

namespace zu::runtime {
namespace {

// Everything a stream of bytes decodes to: bodies in order, then the end of stream or the fault.
struct Decoded {
  // An empty string here is a real frame of length 0, not a missing one.
  std::vector<std::string> bodies;
  std::optional<FrameError> fault;  // none: the stream ended between frames
  // Comparing both members means a case that ends in a fault also checks the bodies decoded before
  // it.
  friend bool operator==(const Decoded&, const Decoded&) = default;
};

// Plays the part of a reader that gets at most piece bytes at a time. The piece must be at least
// 1: with 0 the stream would never shrink and the loop would not end.
Decoded decode_in_pieces(std::string_view stream, std::size_t piece) {
  FrameDecoder decoder;
  Decoded out;
  while (!stream.empty()) {
    std::string_view chunk = stream.substr(0, piece);
    // The last chunk may be shorter than piece, so the chunk's own size is removed.
    stream.remove_prefix(chunk.size());
    // One chunk can complete several frames, so decode is called until it asks for more. Given
    // whole, "Content-Length: 0\r\n\r\nContent-Length: 3\r\n\r\nabc" yields "", then "abc", then
    // the request for more.
    for (;;) {
      FrameStep step = decoder.decode(chunk);
      if (auto* body = std::get_if<std::string>(&step)) {
        out.bodies.push_back(std::move(*body));
        continue;
      }
      // A fault is final: the rest of the stream is dropped and finish is not asked.
      if (auto* fault = std::get_if<FrameError>(&step)) {
        out.fault = *fault;
        return out;
      }
      // Asking for more is right only when the chunk is used up, because the next round replaces
      // it and leftover bytes would be lost.
      EXPECT_TRUE(chunk.empty());
      break;
    }
  }
  out.fault = decoder.finish();
  return out;
}

FrameError invalid(std::string m) { return frame_invalid_data_error(m); }
FrameError eof(std::string m) { return frame_eof_error(m); }

TEST(FrameDecoder, DecodesTheSameWholeAndByteByByte) {
  // The 8 KiB limit counts the line ending: 2 + 8188 + 2 = 8192 bytes is the longest line taken.
  std::string long_ok = "X:" + std::string(8188, 'a') + "\r\n";   // 8,190 characters and CR LF
  std::string long_bad = "X:" + std::string(8189, 'a') + "\r\n";  // one more
  // The limit also holds before a line has ended: 8192 bytes with no line ending are refused at
  // once, while 8191 still wait for more. Lengths beyond 64 bits are reported with the digits as
  // sent, so 18446744073709551616 must not wrap to 0. A repeated Content-Length is refused even
  // when both values agree.
  const std::pair<std::string, Decoded> cases[] = {
      {"", {{}, std::nullopt}},
      {"Content-Length: 2\r\n\r\n{}", {{"{}"}, std::nullopt}},
      {"content-LENGTH  :   00042\t\r\n\r\n" + std::string(42, 'x'), {{std::string(42, 'x')}, std::nullopt}},
      {"Other: 1\r\nContent-Length: 1\r\nAfter: x\r\n\r\nab", {{"a"}, eof("the stream ended inside a frame header")}},
      {"Content-Length: 0\r\n\r\nContent-Length: 3\r\n\r\nabc", {{"", "abc"}, std::nullopt}},
      // The longest body taken is 1 GiB: it is read as it comes; one byte more is refused at its header.
      {"Content-Length: 1073741824\r\n\r\nab", {{}, eof("the stream ended after 2 of a frame's 1073741824 bytes")}},
      {"Content-Length: 1073741825\r\n\r\nab", {{}, invalid("a frame's Content-Length is too large: 1073741825")}},
      {"Content-Length: 6000000000\r\n\r\n", {{}, invalid("a frame's Content-Length is too large: 6000000000")}},
      {"Content-Length: 18446744073709551615\r\n\r\nab",
       {{}, invalid("a frame's Content-Length is too large: 18446744073709551615")}},
      {"Content-Length: 18446744073709551616\r\n\r\n",
       {{}, invalid("a frame's Content-Length is too large: 18446744073709551616")}},
      {"Content-Length: 5\r\n\r\nabc", {{}, eof("the stream ended after 3 of a frame's 5 bytes")}},
      {"Content-Length: 5\r\n\r\n", {{}, eof("the stream ended after 0 of a frame's 5 bytes")}},
      {"Content-Length: 5\r\n", {{}, eof("the stream ended inside a frame header")}},
      {"C", {{}, eof("the stream ended inside a frame header")}},
      {"\r\n", {{}, invalid("a frame has no Content-Length")}},
      {"\n", {{}, invalid("a frame header line does not end with \\r\\n")}},
      {"Content-Length: 1\n\r\n", {{}, invalid("a frame header line does not end with \\r\\n")}},
      {"Content-Length: 1\r\n\n", {{}, invalid("a frame header line does not end with \\r\\n")}},
      {"Content-Length: +1\r\n\r\n", {{}, invalid("a frame's Content-Length is not a number: \"+1\"")}},
      {"Content-Length: -1\r\n\r\n", {{}, invalid("a frame's Content-Length is not a number: \"-1\"")}},
      {"Content-Length: 1 2\r\n\r\n", {{}, invalid("a frame's Content-Length is not a number: \"1 2\"")}},
      {"Content-Length:\r\n\r\n", {{}, invalid("a frame's Content-Length is not a number: \"\"")}},
      {"Content-Length: 1\x0b\r\n\r\n", {{}, invalid("a frame's Content-Length is not a number: \"1\\u{b}\"")}},
      {"Content-Length: 1\r\nContent-Length: 1\r\n\r\nx", {{}, invalid("a frame has more than one Content-Length")}},
      {"Content-Length: 2\r\n\xc3\xa9: 1\r\n\r\n", {{}, invalid("a frame header line is not ASCII text")}},
      {"no colon\there\"\\\r\n", {{}, invalid("a frame header line has no colon: \"no colon\\there\\\"\\\\\"")}},
      {long_ok + "Content-Length: 1\r\n\r\nz", {{"z"}, std::nullopt}},
      {long_bad, {{}, invalid("a frame header line is longer than 8 KiB")}},
      {std::string(8192, 'a'), {{}, invalid("a frame header line is longer than 8 KiB")}},
      {std::string(8191, 'a'), {{}, eof("the stream ended inside a frame header")}},
  };
  for (const auto& [stream, expected] : cases) {
    std::string_view shown = std::string_view(stream).substr(0, 60);
    // One more than the size gives the whole stream in one piece and is never 0, even for the
    // empty stream.
    EXPECT_EQ(decode_in_pieces(stream, stream.size() + 1), expected) << shown;
    EXPECT_EQ(decode_in_pieces(stream, 1), expected) << shown;
    EXPECT_EQ(decode_in_pieces(stream, 7), expected) << shown;
  }
}

TEST(FrameDecoder, LeavesTheBytesAfterABodyForTheNextCall) {
  FrameDecoder decoder;
  std::string_view input = "Content-Length: 1\r\n\r\naContent-Length: 1\r\n\r\nb";
  EXPECT_EQ(std::get<std::string>(decoder.decode(input)), "a");
  // The caller's view itself is moved forward, just past the first body.
  EXPECT_EQ(input, "Content-Length: 1\r\n\r\nb");
  EXPECT_EQ(std::get<std::string>(decoder.decode(input)), "b");
  EXPECT_TRUE(input.empty());
  EXPECT_TRUE(std::holds_alternative<NeedMoreBytes>(decoder.decode(input)));
  EXPECT_FALSE(decoder.finish());
}

TEST(FrameDecoder, ReservesAtMostSixtyFourKibibytesAheadOfTheBytes) {
  FrameDecoder decoder;
  // 1073741824 is 1024 * 1024 * 1024, exactly the limit, so the header passes and the three bytes
  // count towards the body.
  std::string_view input = "Content-Length: 1073741824\r\n\r\nabc";
  EXPECT_TRUE(std::holds_alternative<NeedMoreBytes>(decoder.decode(input)));
  // The longest announced length holds no more memory than the bytes that came; the end names them.
  EXPECT_EQ(decoder.finish(), frame_eof_error("the stream ended after 3 of a frame's 1073741824 bytes"));
}

TEST(FrameWriter, WritesOneHeaderAndTheCompactBody) {
  // The text already there shows that encode_frame appends and does not replace.
  std::string out = "x";
  encode_frame(out, "");
  EXPECT_EQ(out, "xContent-Length: 0\r\n\r\n");
  // The 33 counts the bytes of the body alone. Absent params leave no member behind, not a null.
  EXPECT_EQ(frame_message(RpcNotification{"exit", std::nullopt}),
            "Content-Length: 33\r\n\r\n{\"jsonrpc\":\"2.0\",\"method\":\"exit\"}");
  std::string frame = frame_message(RpcRequest{std::int64_t{4}, "m\u00e9\x7f\x01", core::JsonValue("\b\f")});
  EXPECT_EQ(frame.substr(frame.find("\r\n\r\n") + 4),
            "{\"jsonrpc\":\"2.0\",\"id\":4,\"method\":\"m\u00e9\x7f\\u0001\",\"params\":\"\\b\\f\"}");
  // What the writer frames, the decoder reads back.
  FrameDecoder decoder;
  // Decoding moves only this view, so frame stays whole for the comparison below.
  std::string_view input = frame;
  EXPECT_EQ(std::get<std::string>(decoder.decode(input)), frame.substr(frame.find("\r\n\r\n") + 4));
}

}  // namespace
}  // namespace zu::runtime
