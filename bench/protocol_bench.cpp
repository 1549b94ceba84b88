// The node protocol's codec without I/O: a large base64 file.put from its first byte to the decoded
// bytes (8 KiB pieces through the frame decoder, UTF-8 check, strict parse, envelope, params reader,
// strict base64), beside copying the same bytes in the same pieces; and small requests framed, decoded
// and read.

#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "core/text/base64.hpp"
#include "runtime/host/frame.hpp"
#include "runtime/host/host_message.hpp"
#include "runtime/protocol/file_put.hpp"

namespace {

using namespace zu::runtime;
using zu::core::JsonValue;

constexpr std::size_t kPiece = 8192;

std::string file_put_frame(std::size_t decoded_bytes) {
  std::mt19937_64 rng(7);
  std::string bytes(decoded_bytes, '\0');
  for (char& c : bytes) c = static_cast<char>(rng());
  std::string body = R"({"jsonrpc":"2.0","id":9,"method":"file.put","params":{"run_id":"r1","base64":")" +
                     zu::core::encode_base64(bytes) + R"(","kind":"image/png","name":"a.png"}})";
  std::string frame;
  encode_frame(frame, body);
  return frame;
}

void BM_FilePutDecoded(benchmark::State& state) {
  std::string frame = file_put_frame(static_cast<std::size_t>(state.range(0)) << 20);
  for (auto _ : state) {
    FrameDecoder decoder;
    std::string body;
    for (std::size_t at = 0; at < frame.size(); at += kPiece) {
      std::string_view piece = std::string_view(frame).substr(at, kPiece);
      FrameStep step = decoder.decode(piece);
      if (auto* b = std::get_if<std::string>(&step)) body = std::move(*b);
    }
    HostMessage message = read_host_message(std::move(body));
    auto& request = std::get<RpcRequest>(std::get<RpcMessage>(message));
    auto params = file_put_params_from_value(std::move(*request.params));
    auto bytes = zu::core::decode_base64(std::get<Base64Source>(params->source).base64);
    benchmark::DoNotOptimize(bytes->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_FilePutDecoded)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);

// The bare stream: the same bytes gathered in the same pieces into one growing buffer.
void BM_FilePutBareStream(benchmark::State& state) {
  std::string frame = file_put_frame(static_cast<std::size_t>(state.range(0)) << 20);
  for (auto _ : state) {
    std::string gathered;
    gathered.reserve(kPiece * 8);
    for (std::size_t at = 0; at < frame.size(); at += kPiece) gathered.append(std::string_view(frame).substr(at, kPiece));
    benchmark::DoNotOptimize(gathered.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_FilePutBareStream)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);

void BM_SmallRequestCodec(benchmark::State& state) {
  RpcRequest request{std::int64_t{1}, "fact",
                     *zu::core::parse_json(R"({"run_id":"run-1","name":"seed","value":{"a":[1,2,3],"b":"text"}})")};
  for (auto _ : state) {
    std::string frame = frame_message(request);
    FrameDecoder decoder;
    std::string_view input = frame;
    FrameStep step = decoder.decode(input);
    HostMessage message = read_host_message(std::move(std::get<std::string>(step)));
    benchmark::DoNotOptimize(&message);
  }
}
BENCHMARK(BM_SmallRequestCodec);

}  // namespace

BENCHMARK_MAIN();
