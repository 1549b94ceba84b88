// The provider transport against bare libcurl with the same options, both talking to a small Beast
// server in the same process: sequential sends, 64 in flight, a 100 MB answer, cancel to FIN, and
// the multipart writer against one SHA-256 pass and a copy.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <dirent.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "providers/transport/http_transport.hpp"
#include "providers/transport/multipart.hpp"
#include "providers/transport/spool_sink.hpp"

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace zu::providers;

namespace {

// Shared by the server that fills the /big body and the benchmarks that compare a received length
// with it, so a short answer counts as a failure. It must stay below the 134,217,728 byte cap that
// get() sets.
constexpr std::size_t kBig = 100'000'000;

// Answers /small with two bytes, /big with 100 MB, and never answers /hang (noting when the client's
// FIN arrives).
class BeastFake {
 public:
  // Port 0 lets the kernel pick a free port, which url() reads back from the acceptor. The accept
  // loop is spawned before the threads start, because io_.run() returns at once when the context
  // has no work.
  BeastFake() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    big_.assign(kBig, 'b');
    acceptor_.listen(1024);
    asio::co_spawn(io_, accept(), asio::detached);
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // Stopping makes run() return even while an accept or a hanging read is pending. The joins must
  // finish before the members go, since the threads use them.
  ~BeastFake() {
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + std::string(path);
  }
  // Waits for a total since the server started, not for new arrivals: the counter never goes back,
  // so the third cancelled request has to wait for 3.
  void wait_hanging(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return hanging_ >= count; });
  }
  // The count is a running total here too. The time returned is that of the latest end, which
  // belongs to the caller's request as long as one request hangs at a time.
  std::chrono::steady_clock::time_point wait_fin(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return fins_ >= count; });
    return last_fin_;
  }

 private:
  // Each connection gets a detached coroutine of its own, so one stuck in /hang holds up neither
  // the accept loop nor the other answers. as_tuple hands errors back as values, so a failed
  // accept ends the loop without an exception.
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(acceptor_.get_executor(), serve(std::move(socket)), asio::detached);
    }
  }
  // The socket is taken by value so that the coroutine frame owns it: whichever co_return is
  // taken, the connection closes with the frame.
  asio::awaitable<void> serve(asio::ip::tcp::socket socket) {
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> request;
    auto [ec, n] = co_await http::async_read(socket, buffer, request, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    std::string_view target = request.target();
    if (target == "/hang") {
      {
        // The inner block drops the lock before the co_await below. The coroutine may resume on
        // another of the three threads, and a std::mutex has to be unlocked by the thread that
        // locked it.
        std::lock_guard lock(mutex_);
        ++hanging_;
      }
      changed_.notify_all();
      char byte;
      // The client has nothing more to send after its request, so this read stays pending until
      // the connection ends. The result is ignored: an error completes the wait just as an orderly
      // end of stream does.
      co_await socket.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
      std::lock_guard lock(mutex_);
      ++fins_;
      // Stamped here on the server side, so the time the waiting benchmark thread needs to wake up
      // is not part of the sample.
      last_fin_ = std::chrono::steady_clock::now();
      changed_.notify_all();
      co_return;
    }
    std::string_view body = target == "/big" ? std::string_view(big_) : std::string_view("ok");
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    // Head and body go out in one gathered write without being joined, which spares a 100 MB copy
    // per answer. The buffers only point at their bytes: head lives in the coroutine frame across
    // the co_await, and the body is big_ or a literal.
    std::array<asio::const_buffer, 2> out = {asio::buffer(head), asio::buffer(body.data(), body.size())};
    co_await asio::async_write(socket, out, asio::as_tuple(asio::use_awaitable));
    socket.shutdown(asio::ip::tcp::socket::shutdown_send);
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::string big_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Both totals, and last_fin_ with them, are read and written under mutex_.
  int hanging_ = 0, fins_ = 0;
  std::chrono::steady_clock::time_point last_fin_;
};

// Built at the first call and kept for the rest of the process. The benchmarks ask for a URL
// before their loops, so filling the 100 MB body is not timed.
BeastFake& fake() {
  static BeastFake f;
  return f;
}

HttpTransport& transport() {
  static auto t = std::move(*HttpTransport::create({}));
  return *t;
}

// The count includes the descriptor that opendir itself holds. That one is there in both readings,
// so it cancels out when two counts are subtracted. The dot test skips "." and "..".
int open_fds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

// The second number in statm is the resident size in pages: 25,600 pages of 4,096 bytes give 100
// MiB.
double rss_mib() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Turns the asynchronous send into a blocking one. The handler is bound to a private io_context,
// and run() returns once it has been called; this depends on the pending send counting as work on
// that context.
SendOutcome send_one(HttpRequest r, std::shared_ptr<BodySink> sink = nullptr) {
  asio::io_context io;
  // Starts out as an error, so a run() that ended without calling the handler would be reported as
  // a failed send.
  SendOutcome out = std::unexpected(TransportError{});
  async_send(transport(), std::move(r), std::move(sink), asio::bind_executor(io, [&](auto, SendOutcome o) { out = std::move(o); }));
  io.run();
  return out;
}

HttpRequest get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  r.max_response_bytes = 128ULL << 20;
  return r;
}

// Bare libcurl with the transport's options.
struct Bare {
  // Has two modes: with ready set, bytes are copied there from offset at; otherwise they are
  // appended to into. One of the pointers must be set, and a ready buffer needs room for the whole
  // answer.
  std::string* into = nullptr;
  char* ready = nullptr;
  std::size_t at = 0;
};
// libcurl calls this once per piece received. Returning the full length says the piece was
// consumed; a different count would make libcurl abort the transfer.
std::size_t bare_write(char* data, std::size_t size, std::size_t n, void* user) {
  auto* b = static_cast<Bare*>(user);
  std::size_t len = size * n;
  if (b->ready) {
    std::memcpy(b->ready + b->at, data, len);
    b->at += len;
  } else {
    b->into->append(data, len);
  }
  return len;
}
// A header name followed by a bare colon tells libcurl to leave out a header it would add by
// itself. libcurl keeps the pointer and does not copy the list, so one static list serves all
// handles and is never freed.
curl_slist* bare_headers() {
  static curl_slist* list = [] {
    curl_slist* l = nullptr;
    for (const char* h : {"Expect:", "Accept:", "Content-Type:", "accept-encoding: identity"}) l = curl_slist_append(l, h);
    return l;
  }();
  return list;
}
// The caller owns the handle and must clean it up, and the sink must outlive the transfer because
// the handle stores its address.
CURL* bare_easy(const std::string& url, Bare* sink) {
  CURL* e = curl_easy_init();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // Together with FRESH_CONNECT this makes each request open and close its own connection. Without
  // the pair, the multi handle could reuse connections from its cache and skip the connect cost.
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 300000L);
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_USERAGENT, "zezuv-ud/0.5.0");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, bare_headers());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &bare_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, sink);
  return e;
}

void BM_TransportSequential(benchmark::State& state) {
  std::string url = fake().url("/small");
  send_one(get(url));  // warm: the thread, the resolver pin, the fake
  int fds = open_fds();
  double rss = rss_mib();
  for (auto _ : state) {
    auto r = send_one(get(url));
    if (!r) state.SkipWithError(r.error().message.c_str());
  }
  // The warm send is already behind the first reading, so this shows growth caused by the loop.
  // One descriptor left open per send would read 1,000 in the short run and 20,000 in the long
  // one, which is why both lengths are registered.
  state.counters["fd_delta"] = open_fds() - fds;
  state.counters["rss_delta_mib"] = rss_mib() - rss;
}
BENCHMARK(BM_TransportSequential)->Iterations(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TransportSequential)->Iterations(20000)->Unit(benchmark::kMicrosecond);

void BM_BareCurlSequential(benchmark::State& state) {
  std::string url = fake().url("/small");
  for (auto _ : state) {
    std::string body;
    // Body, sink and handle are new for each request, so their setup and cleanup are timed, as the
    // per-call io_context is in send_one.
    Bare sink{&body};
    CURL* e = bare_easy(url, &sink);
    if (curl_easy_perform(e) != CURLE_OK) state.SkipWithError("bare curl failed");
    curl_easy_cleanup(e);
  }
}
BENCHMARK(BM_BareCurlSequential)->Iterations(1000)->Unit(benchmark::kMicrosecond);

void BM_Transport64InFlight(benchmark::State& state) {
  std::string url = fake().url("/small");
  for (auto _ : state) {
    asio::io_context io;
    // Needs no lock: all 64 handlers are bound to io, and this thread alone runs it.
    int ok = 0;
    for (int i = 0; i < 64; ++i)
      async_send(transport(), get(url), asio::bind_executor(io, [&](auto, SendOutcome o) { ok += o.has_value(); }));
    io.run();
    if (ok != 64) state.SkipWithError("a send failed");
  }
  state.SetItemsProcessed(state.iterations() * 64);
}
// Wall time is used because much of the work happens on other threads, which the CPU time of the
// benchmark thread would miss.
BENCHMARK(BM_Transport64InFlight)->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareMulti64InFlight(benchmark::State& state) {
  std::string url = fake().url("/small");
  CURLM* multi = curl_multi_init();
  for (auto _ : state) {
    std::vector<std::string> bodies(64);
    // Both vectors get their full size up front. Growing them later could move the elements and
    // break the addresses held by the sinks and the handles.
    std::vector<Bare> sinks(64);
    std::vector<CURL*> easies;
    for (int i = 0; i < 64; ++i) {
      sinks[i].into = &bodies[i];
      easies.push_back(bare_easy(url, &sinks[i]));
      curl_multi_add_handle(multi, easies.back());
    }
    int running = 1;
    while (running) {
      curl_multi_perform(multi, &running);
      // Sleeps until a socket is ready, for at most a second, instead of spinning. The check
      // avoids a pointless wait once the last transfer has finished.
      if (running) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    // An easy handle has to leave the multi handle before it is cleaned up.
    for (CURL* e : easies) {
      curl_multi_remove_handle(multi, e);
      curl_easy_cleanup(e);
    }
  }
  curl_multi_cleanup(multi);
  state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_BareMulti64InFlight)->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TransportBigAnswer(benchmark::State& state) {
  std::string url = fake().url("/big");
  double peak = 0;
  for (auto _ : state) {
    double before = rss_mib();
    auto r = send_one(get(url));
    // Read while r still holds the body, so about 95.4 MiB (100,000,000 / 1,048,576) is the body
    // itself when its pages are new. Later passes may reuse memory, hence the maximum over the
    // passes.
    peak = std::max(peak, rss_mib() - before);
    if (!r || r->body.size() != kBig) state.SkipWithError("big answer failed");
  }
  state.counters["rss_growth_mib"] = peak;
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBig));
}
BENCHMARK(BM_TransportBigAnswer)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TransportBigAnswerIntoSink(benchmark::State& state) {
  std::string url = fake().url("/big");
  for (auto _ : state) {
    auto sink = SpoolFileSink::create("/var/tmp");
    if (!sink) {
      state.SkipWithError(sink.error().c_str());
      return;
    }
    double before = rss_mib();
    auto r = send_one(get(url), *sink);
    // Overwritten on each pass, so the report shows the growth of the last one, not a peak.
    state.counters["rss_growth_mib"] = rss_mib() - before;
    if (!r || (*sink)->size() != kBig) state.SkipWithError("big answer into the sink failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBig));
}
BENCHMARK(BM_TransportBigAnswerIntoSink)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// Copies each piece into one ready buffer, as the bare client below does: the transport's own cost
// without the fresh pages of a new body.
struct ReadySink final : BodySink {
  // Refers to the caller's buffer, which must outlive the sink and already be as long as the
  // answer: write() copies by offset and never resizes it.
  std::string& ready;
  std::size_t at = 0;
  explicit ReadySink(std::string& r) : ready(r) {}
  bool write(std::string_view bytes) override {
    std::memcpy(ready.data() + at, bytes.data(), bytes.size());
    at += bytes.size();
    return true;
  }
};

void BM_TransportBigAnswerReadyBuffer(benchmark::State& state) {
  std::string url = fake().url("/big");
  std::string ready(kBig, '\0');
  for (auto _ : state) {
    // A new sink per pass brings the offset back to 0 while the same buffer is filled again. Its
    // pages were touched when the string was zero-filled before the loop.
    auto sink = std::make_shared<ReadySink>(ready);
    auto r = send_one(get(url), sink);
    if (!r || sink->at != kBig) state.SkipWithError("big answer into a ready buffer failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBig));
}
BENCHMARK(BM_TransportBigAnswerReadyBuffer)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareCurlBigAnswerReadyBuffer(benchmark::State& state) {
  std::string url = fake().url("/big");
  std::string ready(kBig, '\0');
  for (auto _ : state) {
    Bare sink{nullptr, ready.data(), 0};
    CURL* e = bare_easy(url, &sink);
    if (curl_easy_perform(e) != CURLE_OK || sink.at != kBig) state.SkipWithError("bare big failed");
    curl_easy_cleanup(e);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBig));
}
BENCHMARK(BM_BareCurlBigAnswerReadyBuffer)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CancelToFin(benchmark::State& state) {
  std::string url = fake().url("/hang");
  // Static because the server's totals outlive one call of this function: a second call has to go
  // on from 200, not start again at 1.
  static int hung = 0;
  std::vector<double> samples;
  for (auto _ : state) {
    asio::io_context io;
    asio::cancellation_signal cancel;
    async_send(transport(), get(url), asio::bind_cancellation_slot(cancel.slot(), asio::bind_executor(io, [](auto, auto) {})));
    // The context needs its own thread, since this one blocks until the server has read the
    // request. That wait makes sure the cancel hits a send in flight.
    std::thread runner([&] { io.run(); });
    fake().wait_hanging(++hung);
    auto at = std::chrono::steady_clock::now();
    // A cancellation signal must not be emitted while another thread may be using its slot, so the
    // emit is posted to the thread that runs io. The sample therefore includes this hop.
    asio::post(io, [&] { cancel.emit(asio::cancellation_type::terminal); });
    auto fin = fake().wait_fin(hung);
    // The runner and the posted lambda refer to io and cancel, so the thread must end before both
    // leave scope.
    runner.join();
    samples.push_back(std::chrono::duration<double, std::micro>(fin - at).count());
  }
  std::sort(samples.begin(), samples.end());
  // With 200 samples, p50 is index 100 and p99 is index 198, the second largest. The min keeps the
  // index inside the vector.
  state.counters["p50_us"] = samples[samples.size() / 2];
  state.counters["p99_us"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
}
BENCHMARK(BM_CancelToFin)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();

// A xorshift generator with a fixed, non-zero start (zero would stay zero) yields the same bytes
// on each call, so the multipart writer and its yardstick work on equal input. The size is a
// multiple of 8, so the last 8-byte copy ends exactly at the end.
std::vector<FormPart> big_form() {
  std::string data(64ULL << 20, '\0');
  std::uint64_t x = 88172645463325252ULL;
  for (std::size_t i = 0; i < data.size(); i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::memcpy(data.data() + i, &x, 8);
  }
  return {{"image", std::move(data), "in.png", "image/png"}, {"prompt", "a cat", std::nullopt, std::nullopt}};
}

void BM_Multipart64MiB(benchmark::State& state) {
  auto parts = big_form();
  for (auto _ : state) {
    std::string boundary = multipart_boundary(parts);
    std::string body = multipart_body(parts, boundary);
    benchmark::DoNotOptimize(body.data());
  }
  // Counts the 67,108,864 bytes of the image part alone, as the yardstick below does, so the two
  // rates compare directly.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(parts[0].data.size()));
}
BENCHMARK(BM_Multipart64MiB)->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_Sha256PlusCopy64MiB(benchmark::State& state) {
  auto parts = big_form();
  for (auto _ : state) {
    unsigned char digest[32];
    unsigned int n = 0;
    EVP_Digest(parts[0].data.data(), parts[0].data.size(), digest, &n, EVP_sha256(), nullptr);
    // The string is zero-filled before the copy overwrites it, so the timed work touches the
    // destination twice.
    std::string copy(parts[0].data.size(), '\0');
    std::memcpy(copy.data(), parts[0].data.data(), copy.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(parts[0].data.size()));
}
BENCHMARK(BM_Sha256PlusCopy64MiB)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
