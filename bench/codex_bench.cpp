// A 48 MiB image line from Codex: through our reader (8 KiB reads, the line cap, JSON parse, routing
// to the thread's channel) and the item's strict base64 decode, against read(2) of the same pipe and
// the bare decode. Peak memory is reported as the growth of the resident peak per byte of line.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <string>
#include <thread>

#include "providers/codex/codex_readers.hpp"
#include "providers/codex/codex_session.hpp"
#include "providers/wire/data_url.hpp"
#include "runtime/async/runtime.hpp"

namespace {

using namespace zu;

constexpr std::size_t kImageBytes = 36 * 1024 * 1024;  // 48 MiB once in base64

const std::string& encoded() {
  static const std::string text = [] {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve(kImageBytes / 3 * 4);
    std::uint32_t x = 12345;
    for (std::size_t i = 0; i < kImageBytes / 3 * 4; ++i) {
      x = x * 1103515245 + 12345;
      out.push_back(alphabet[(x >> 16) & 63]);
    }
    return out;
  }();
  return text;
}

const std::string& line() {
  static const std::string text = R"({"method":"item/completed","params":{"threadId":"t","turnId":"u","item":)"
                                  R"({"type":"imageGeneration","status":"completed","result":")" +
                                  encoded() + "\"}}}\n";
  return text;
}

// A writer thread feeds the line into a pipe; the read end is returned.
int feed(std::thread& writer) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
  writer = std::thread([fd = fds[1]] {
    const std::string& text = line();
    std::size_t at = 0;
    while (at < text.size()) {
      ssize_t n = ::write(fd, text.data() + at, text.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  return fds[0];
}

long peak_kib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void BM_ReaderAndDecode(benchmark::State& state) {
  (void)line();
  auto rt = runtime::Runtime::start("codex-bench", 1);
  const long before = peak_kib();
  for (auto _ : state) {
    std::thread writer;
    int fd = feed(writer);
    auto protocol = std::make_shared<providers::CodexProtocol>();
    auto [tx, rx] = runtime::unbounded_channel<providers::CodexNotice>();
    protocol->threads.emplace("t", std::move(tx));
    boost::asio::co_spawn((*rt)->executor(), providers::read_codex_output(fd, protocol, {}), boost::asio::use_future).get();
    writer.join();
    auto notice = rx.try_receive();
    if (!notice) state.SkipWithError("no notice");
    auto image = providers::codex_turn_image(*notice->params.find("item"));
    if (!image) state.SkipWithError("no image");
    benchmark::DoNotOptimize(image->size());
  }
  state.counters["peak_per_line_byte"] = static_cast<double>(peak_kib() - before) * 1024.0 / static_cast<double>(line().size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line().size()));
  (*rt)->shutdown();
}

void BM_ReadAndDecodeBaseline(benchmark::State& state) {
  (void)line();
  for (auto _ : state) {
    std::thread writer;
    int fd = feed(writer);
    std::string got;
    char buf[8192];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    writer.join();
    const std::size_t start = got.find("\"result\":\"") + 10;
    auto image = providers::decode_base64_strict(std::string_view(got).substr(start, encoded().size()));
    if (!image) state.SkipWithError("no image");
    benchmark::DoNotOptimize(image->size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line().size()));
}

// The baseline first, so the reader's peak is measured above the baseline's own.
BENCHMARK(BM_ReadAndDecodeBaseline)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ReaderAndDecode)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
