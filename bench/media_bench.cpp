// A 512 MiB clip taken the way a collected video job takes it: downloaded by the provider transport
// into an unnamed spool file, its facts read through a read-only mapping, and stored from the
// descriptor; against the yardstick of a bare libcurl download that discards the bytes followed by
// `store_file` of the same clip already on disk. Both talk to a small Beast server in this process
// that streams the clip without holding it. Prints the ratio the media road is held to (1.3) and the
// growth of peak memory (held under 64 MiB). ZU_MEDIA_BENCH_DIR sets where spool, store and clip live.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <boost/asio.hpp>

#include "providers/checks/answer_checks.hpp"
#include "providers/transport/http_transport.hpp"
#include "providers/transport/spool_sink.hpp"
#include "runtime/calls/output_store.hpp"
#include "runtime/calls/spooled_file.hpp"
#include "runtime/store/cache_lock.hpp"
#include "runtime/store/content_store.hpp"
#include "runtime/store/work_lock.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace zu;

namespace {

// Must stay a multiple of 1 MiB: the sending and writing loops subtract whole blocks from an
// unsigned count and stop at exactly zero, here after 512 blocks.
constexpr std::uint64_t kPayload = 512ULL << 20;

using Bytes = std::vector<std::uint8_t>;
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes zeros(std::size_t n) { return Bytes(n, 0); }
// Big-endian, lowest `n` bytes of `v`; higher bytes are dropped. `be(720, 2)` gives 02 D0.
Bytes be(std::uint64_t v, int n) {
  Bytes out;
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return out;
}
Bytes u16(std::uint64_t v) { return be(v, 2); }
Bytes u32(std::uint64_t v) { return be(v, 4); }
// The size field counts its own four bytes and the four of the type, so an empty body gives 8.
Bytes box(std::string_view type, const Bytes& body) { return cat({u32(body.size() + 8), text(type), body}); }
// The version byte and three flag bytes count as body, so the box is 12 bytes longer than `body`.
Bytes full_box(std::string_view type, int version, std::uint32_t flags, const Bytes& body) {
  return box(type, cat({Bytes{static_cast<std::uint8_t>(version)}, be(flags, 3), body}));
}

// An MP4 header for a 720x1280 clip of 5 s at 24 frames a second, then the header of an `mdat` box
// whose payload follows unwritten.
std::string clip_head() {
  // Width and height sit at offsets 24 and 26 of the entry body. The rest is padded with zeros to
  // 78 bytes, which makes the whole box 86 bytes.
  Bytes entry = box("avc1", [] {
    Bytes body = cat({zeros(24), u16(720), u16(1280)});
    body.resize(78, 0);
    return body;
  }());
  // The `stts` entry says 120 samples of 1000 ticks each. At the 24000 ticks a second set in
  // `mdhd` that is 120000 ticks, or 5 s at 24 frames a second; change these numbers together.
  Bytes stbl = box("stbl", cat({full_box("stsd", 0, 0, cat({u32(1), entry})), full_box("stts", 0, 0, cat({u32(1), u32(120), u32(1000)})),
                                full_box("stsz", 0, 0, cat({u32(0), u32(120)}))}));
  Bytes mdia = box("mdia", cat({full_box("mdhd", 0, 0, cat({u32(0), u32(0), u32(24000), u32(120000), u32(0)})),
                                full_box("hdlr", 0, 0, cat({u32(0), text("vide"), zeros(12), Bytes{0}})), box("minf", stbl)}));
  Bytes trak = box("trak", cat({full_box("tkhd", 0, 3, cat({u32(0), u32(0), u32(1), zeros(68)})), mdia}));
  // The movie header carries a duration of 0, so the 5 s can only be read from the track's own
  // boxes.
  Bytes moov = box("moov", cat({full_box("mvhd", 0, 0, cat({u32(0), u32(0), u32(600), u32(0), zeros(80)})), trak}));
  // The explicit length 12 is needed because the literal holds zero bytes; without it the view
  // would end after the first `isom`. The zero before `mdat` is a placeholder for the size patched
  // in below.
  Bytes file = cat({box("ftyp", text(std::string_view("isom\0\0\0\0isom", 12))), moov, u32(0), text("mdat")});
  // The size covers the payload and the 8-byte box header: 536870912 + 8 is 0x20000008, written as
  // 20 00 00 08 over the placeholder, which starts 8 bytes before the end.
  const std::uint64_t mdat = kPayload + 8;
  // A 32-bit box size: the payload is below 4 GiB.
  std::size_t at = file.size() - 8;
  for (int i = 0; i < 4; ++i) file[at + i] = static_cast<std::uint8_t>(mdat >> (24 - 8 * i));
  return std::string(file.begin(), file.end());
}

// Both the server thread and the benchmark thread read this; initialisation of a local static is
// thread-safe, and the string is constant afterwards.
const std::string& head() {
  static const std::string h = clip_head();
  return h;
}
std::uint64_t clip_size() { return head().size() + kPayload; }

// Streams the clip to every connection in 1 MiB writes.
class ClipServer {
 public:
  // Port 0 lets the system pick a free port, which `url()` reads back. The accept coroutine is
  // spawned before the thread starts, because `run()` returns at once when the context has no
  // work.
  ClipServer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}), block_(1 << 20, '\x5a') {
    acceptor_.listen(64);
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // `stop()` makes `run()` return so that the join can finish. The join has to happen before the
  // members go, as the thread uses all of them and destroying a joinable thread ends the process.
  ~ClipServer() {
    io_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/clip.mp4"; }

 private:
  // Errors arrive as values through `as_tuple`, and a failed accept ends the loop. Each connection
  // gets its own coroutine, so a long transfer does not hold up the next accept; all of them share
  // the one thread.
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(acceptor_.get_executor(), serve(std::move(socket)), asio::detached);
    }
  }
  asio::awaitable<void> serve(asio::ip::tcp::socket socket) {
    std::string request;
    char buffer[4096];
    // Reads up to the blank line that ends the request headers. The request itself is not looked
    // at: any path gets the clip.
    while (request.find("\r\n\r\n") == std::string::npos) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      request.append(buffer, n);
    }
    const std::string top = "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: " + std::to_string(clip_size()) +
                            "\r\nConnection: close\r\n\r\n" + head();
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(top), asio::as_tuple(asio::use_awaitable));
    // The same block is sent again and again, and each write is awaited before the next, so the
    // reader sets the pace and memory use does not grow with the clip. The first error ends the
    // loop.
    for (std::uint64_t left = kPayload; !ec && left > 0; left -= block_.size())
      std::tie(ec, n) = co_await asio::async_write(socket, asio::buffer(block_), asio::as_tuple(asio::use_awaitable));
    socket.shutdown(asio::ip::tcp::socket::shutdown_send);
  }

  // Declaration order matters: the acceptor is built on `io_`, and the thread comes last.
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::string block_;
  std::thread thread_;
};

ClipServer& server() {
  static ClipServer s;
  return s;
}

fs::path bench_dir() {
  // The process id keeps concurrent runs apart. Spool, cache and the yardstick's clip all live
  // below this folder, which `main` removes at the end.
  static const fs::path dir = [] {
    const char* base = std::getenv("ZU_MEDIA_BENCH_DIR");
    fs::path d = fs::path(base ? base : "/var/tmp") / ("zu-media-bench-" + std::to_string(::getpid()));
    fs::create_directories(d / "spool");
    return d;
  }();
  return dir;
}

struct BenchStore {
  // The lock tables stand before `store` because its constructor takes them, and members are
  // initialised in declaration order.
  runtime::CacheLockTable locks;
  runtime::WorkLockTable work;
  runtime::Store store{bench_dir() / "cache", locks, work};
};
BenchStore& store() {
  static BenchStore s;
  return s;
}

// Drops a stored copy so that every iteration copies the clip again.
void forget(const std::string& digest) {
  if (auto path = runtime::digest_path(store().store, digest)) {
    std::error_code ignored;
    fs::remove(*path, ignored);
  }
}

// VmHWM is the peak resident size, in KiB. `substr(6)` drops the label, and `stoull` skips the
// blanks and stops before the unit. Returns 0 if the line is not found.
std::uint64_t peak_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
  return 0;
}
// On Linux, writing 5 here sets the peak back to the current resident size. The temporary stream
// closes at the end of the statement, so the reset is done before the next read of the peak.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

providers::HttpTransport& transport() {
  static auto t = std::move(*providers::HttpTransport::create({}));
  return *t;
}

// Filled by `RatioReporter`, read by `main`. They hold time per iteration in each benchmark's
// display unit, milliseconds for both, so the unit cancels in the ratio.
double g_road_seconds = 0, g_yardstick_seconds = 0;

void BM_MediaRoad(benchmark::State& state) {
  const std::string url = server().url();
  std::uint64_t grown = 0;
  for (auto _ : state) {
    // Resetting on each pass makes `before` the memory in use now, so the growth belongs to this
    // pass alone.
    reset_peak();
    const std::uint64_t before = peak_kib();
    auto sink = providers::SpoolFileSink::create((bench_dir() / "spool").string());
    if (!sink) return state.SkipWithError(sink.error().c_str());
    providers::HttpRequest request;
    request.url = url;
    request.purpose = providers::RequestPurpose::Download;
    // The body is the payload plus the MP4 header, so the limit leaves 1 MiB above the payload.
    request.max_response_bytes = kPayload + (1 << 20);
    asio::io_context io;
    std::optional<providers::SendOutcome> sent;
    providers::async_send(transport(), std::move(request), *sink,
                          asio::bind_executor(io, [&](auto, providers::SendOutcome o) { sent = std::move(o); }));
    io.run();
    // `sent` stays empty if the handler never ran. The size check also catches a transfer that
    // ended short, and it has to come before `release()` gives the file away.
    if (!sent || !*sent || (*sink)->size() != clip_size()) return state.SkipWithError("the download failed");
    auto clip = std::make_shared<const runtime::SpooledFile>((*sink)->release(), clip_size());
    {
      auto view = runtime::BytesView::map(*clip);
      if (!view) return state.SkipWithError(view.error().c_str());
      auto facts = providers::check_video_output(view->bytes());
      // 720 is the width written by `clip_head`, so this shows that the facts came from the clip's
      // header.
      if (!facts || facts->width != 720) return state.SkipWithError("the clip has no facts");
    }
    runtime::ProviderOutput output{"video/mp4", clip};
    auto stored = runtime::store_output(store().store, "video", output);
    if (!stored) return state.SkipWithError(stored.error().message().c_str());
    // Keeps the largest growth of all passes, not the last.
    grown = std::max(grown, peak_kib() - before);
    state.PauseTiming();
    forget(stored->digest);
    state.ResumeTiming();
  }
  state.counters["peak_growth_mib"] = static_cast<double>(grown) / 1024.0;
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(clip_size()));
}
// Wall time is used because much of the work happens in the kernel and on other threads, which the
// CPU time of this thread would miss.
BENCHMARK(BM_MediaRoad)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Returning fewer bytes than were offered would make libcurl abort the transfer.
std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

void BM_CurlDiscardThenStoreFile(benchmark::State& state) {
  const std::string url = server().url();
  const fs::path on_disk = bench_dir() / "clip.mp4";
  {
    // Writes the same bytes the server sends. The enclosing braces close the stream, so the file
    // is complete before `store_file` reads it.
    std::ofstream out(on_disk, std::ios::binary);
    out << head();
    const std::string block(1 << 20, '\x5a');
    for (std::uint64_t left = kPayload; left > 0; left -= block.size()) out << block;
  }
  for (auto _ : state) {
    CURL* e = curl_easy_init();
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &discard);
    if (curl_easy_perform(e) != CURLE_OK) state.SkipWithError("bare curl failed");
    curl_easy_cleanup(e);
    // Runs after the download has finished, so the yardstick is the sum of the two steps.
    auto stored = runtime::store_file(store().store, on_disk, "clip.mp4");
    if (!stored) return state.SkipWithError(stored.error().message().c_str());
    state.PauseTiming();
    forget(stored->digest);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(clip_size()));
}
BENCHMARK(BM_CurlDiscardThenStoreFile)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const double per = run.GetAdjustedRealTime();
      // Compared by prefix because the reported name has the iteration count and the real-time
      // mark appended.
      if (run.benchmark_name().starts_with("BM_MediaRoad")) g_road_seconds = per;
      if (run.benchmark_name().starts_with("BM_CurlDiscardThenStoreFile")) g_yardstick_seconds = per;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // A time stays 0 when a filter leaves its benchmark out; then there is no ratio to print.
  if (g_road_seconds > 0 && g_yardstick_seconds > 0)
    std::printf("media road / (curl discarding + store_file): %.2f (held to 1.3)\n", g_road_seconds / g_yardstick_seconds);
  std::error_code ignored;
  fs::remove_all(bench_dir(), ignored);
  return 0;
}
