// The node protocol's codec without I/O: a large base64 file.put from its first byte to the decoded
// bytes (8 KiB pieces through the frame decoder, UTF-8 check, strict parse, envelope, params reader,
// strict base64), beside copying the same bytes in the same pieces; and small requests framed, decoded
// and read. Then the host connection: small requests through host_request to a blocking peer thread on a
// socketpair, one at a time and 64 in flight, beside a bare echo of the same frames on a socketpair and
// the same echo driven by a coroutine of the runtime (the floor any connection on it starts from).

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "core/text/base64.hpp"
#include "runtime/async/runtime.hpp"
#include "runtime/host/connection.hpp"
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

constexpr int kBatch = 64;

// Writes all of `bytes`, or gives up when the other end is gone.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A blocking peer: answers every request frame it reads with a small result for the same id.
void answering_peer(int fd) {
  FrameDecoder decoder;
  char buffer[8192];
  std::string out;
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return;
    std::string_view in(buffer, static_cast<std::size_t>(n));
    out.clear();
    for (;;) {
      FrameStep step = decoder.decode(in);
      auto* body = std::get_if<std::string>(&step);
      if (!body) break;
      std::size_t at = body->find("\"id\":") + 5;
      std::string id = body->substr(at, body->find(',', at) - at);
      encode_frame(out, R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{"ok":true}})");
    }
    if (!write_all(fd, out)) return;
  }
}

const JsonValue& small_params() {
  static const JsonValue params =
      *zu::core::parse_json(R"({"run_id":"run-1","name":"seed","value":{"a":[1,2,3],"b":"text"}})");
  return params;
}

struct ConnectedPeer {
  std::unique_ptr<Runtime> runtime = std::move(*Runtime::start("zu-bench", 1));
  HostConnection conn;
  std::thread peer;
  int peer_fd = -1;

  ConnectedPeer() {
    int pair[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
    peer_fd = pair[1];
    peer = std::thread(answering_peer, pair[1]);
    conn = start_host_connection(runtime->executor(), std::move(*socket_streams(pair[0])), no_request_handler());
    ::close(pair[0]);
  }
  ~ConnectedPeer() {
    end_connection(conn);
    ::shutdown(peer_fd, SHUT_RDWR);
    peer.join();
    ::close(peer_fd);
    conn = HostConnection();
    runtime.reset();
  }
};

void BM_HostRequestRoundTrip(benchmark::State& state) {
  ConnectedPeer c;
  for (auto _ : state) {
    auto done = boost::asio::co_spawn(
        c.runtime->executor(),
        [conn = c.conn]() -> boost::asio::awaitable<int> {
          int ok = 0;
          for (int i = 0; i < kBatch; ++i) {
            HostOutcome outcome = co_await host_request(conn, "fact", small_params());
            ok += outcome.has_value();
          }
          co_return ok;
        },
        boost::asio::use_future);
    if (done.get() != kBatch) state.SkipWithError("a request failed");
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_HostRequestRoundTrip)->UseRealTime();

void BM_HostRequestsInFlight(benchmark::State& state) {
  ConnectedPeer c;
  for (auto _ : state) {
    std::vector<std::future<HostOutcome>> waiting;
    waiting.reserve(kBatch);
    for (int i = 0; i < kBatch; ++i)
      waiting.push_back(boost::asio::co_spawn(c.runtime->executor(), host_request(c.conn, "fact", small_params()),
                                              boost::asio::use_future));
    for (auto& w : waiting)
      if (!w.get()) state.SkipWithError("a request failed");
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_HostRequestsInFlight)->UseRealTime();

// The yardstick: the same request frame echoed by a blocking thread on a bare socketpair.
void BM_BareSocketpairEcho(benchmark::State& state) {
  int pair[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
  std::thread echo([fd = pair[1]] {
    char buffer[8192];
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0 || !write_all(fd, std::string_view(buffer, static_cast<std::size_t>(n)))) return;
    }
  });
  std::string frame = frame_message(RpcRequest{std::int64_t{1}, "fact", small_params()});
  std::string back(frame.size(), '\0');
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      write_all(pair[0], frame);
      std::size_t got = 0;
      while (got < frame.size()) {
        ssize_t n = ::read(pair[0], back.data() + got, back.size() - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  ::shutdown(pair[0], SHUT_RDWR);
  echo.join();
  ::close(pair[0]);
  ::close(pair[1]);
}
BENCHMARK(BM_BareSocketpairEcho)->UseRealTime();

// The runtime's own floor: the same frames written and read back by a coroutine on one worker of the
// runtime, through a local stream socket, to the same blocking echo thread.
void BM_RuntimeSocketpairEcho(benchmark::State& state) {
  int pair[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
  std::thread echo([fd = pair[1]] {
    char buffer[8192];
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0 || !write_all(fd, std::string_view(buffer, static_cast<std::size_t>(n)))) return;
    }
  });
  auto runtime = std::move(*Runtime::start("zu-bench", 1));
  boost::asio::local::stream_protocol::socket socket(runtime->executor());
  socket.assign(boost::asio::local::stream_protocol(), pair[0]);
  std::string frame = frame_message(RpcRequest{std::int64_t{1}, "fact", small_params()});
  std::string back(frame.size(), '\0');
  for (auto _ : state) {
    boost::asio::co_spawn(
        runtime->executor(),
        [&]() -> boost::asio::awaitable<void> {
          for (int i = 0; i < kBatch; ++i) {
            co_await boost::asio::async_write(socket, boost::asio::buffer(frame), boost::asio::use_awaitable);
            co_await boost::asio::async_read(socket, boost::asio::buffer(back), boost::asio::use_awaitable);
          }
        },
        boost::asio::use_future)
        .get();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  socket.shutdown(boost::asio::socket_base::shutdown_both);
  echo.join();
  socket.close();
  ::close(pair[1]);
  runtime.reset();
}
BENCHMARK(BM_RuntimeSocketpairEcho)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
