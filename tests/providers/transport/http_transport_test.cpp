// The real sender against the scripted fake server: what goes on the wire, the answers it returns
// whatever their status, failures worded by the phase they reached, TLS, proxies, cancellation and
// descriptors.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <sstream>
#include <set>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "core/util/spawn.hpp"
#include "fake_http/fake_http.hpp"
#include "providers/transport/http_transport.hpp"
#include "providers/transport/spool_sink.hpp"

namespace zu::providers {
namespace {

namespace asio = boost::asio;
using testing::FakeHttp;
using testing::FakeHttpOptions;

const bool kSigpipeIgnored = [] {
  signal(SIGPIPE, SIG_IGN);
  return true;
}();

core::JsonObject spec(std::string_view json) { return core::parse_json(json)->as_object(); }

std::unique_ptr<FakeHttp> start_fake(FakeHttpOptions options = {}) {
  auto fake = FakeHttp::start(options);
  if (!fake) ADD_FAILURE() << fake.error();
  return fake ? std::move(*fake) : nullptr;
}

std::unique_ptr<HttpTransport> make_transport(std::optional<std::string> ca = std::nullopt,
                                              const core::EnvironmentSource* env = nullptr,
                                              std::chrono::milliseconds connect = std::chrono::seconds(10)) {
  HttpTransportOptions options;
  options.ca_file = std::move(ca);
  options.environment = env;
  options.connect_timeout = connect;
  auto t = HttpTransport::create(std::move(options));
  EXPECT_TRUE(t.has_value());
  return t ? std::move(*t) : nullptr;
}

struct Sent {
  boost::system::error_code ec;
  SendOutcome outcome;
};

Sent send(Transport& t, HttpRequest r, std::shared_ptr<BodySink> sink = nullptr) {
  asio::io_context io;
  std::optional<Sent> got;
  async_send(t, std::move(r), std::move(sink),
             asio::bind_executor(io, [&](boost::system::error_code ec, SendOutcome o) { got = Sent{ec, std::move(o)}; }));
  io.run();
  return got ? std::move(*got) : Sent{asio::error::fault, std::unexpected(TransportError{})};
}

HttpRequest get(std::string url, RequestPurpose purpose = RequestPurpose::Call) {
  HttpRequest r;
  r.url = std::move(url);
  r.purpose = purpose;
  return r;
}

std::set<int> open_fds() {
  std::set<int> fds;
  DIR* dir = opendir("/proc/self/fd");
  int own = dirfd(dir);
  while (dirent* e = readdir(dir))
    if (e->d_name[0] != '.' && std::atoi(e->d_name) != own) fds.insert(std::atoi(e->d_name));
  closedir(dir);
  return fds;
}

TEST(HttpTransport, SendsTheHeaderSetAndReturnsTheAnswer) {
  auto fake = start_fake();
  ASSERT_TRUE(fake);
  ASSERT_TRUE(fake->route("/v1/x", spec(R"({"status":201,"headers":[["X-Request-Id","r-1"],["X-Bin","\u00ff"]],"body":"hello"})")));
  auto t = make_transport();
  HttpRequest r = get(fake->base_url() + "/v1/x?q=1");
  request_add_header(r, "X-Note", "a");
  request_add_header(r, "x-empty", "");
  r.credential = RequestCredential{"x-api-key", "", std::make_shared<const std::string>("sk-planted")};
  Sent s = send(*t, std::move(r));
  ASSERT_FALSE(s.ec);
  ASSERT_TRUE(s.outcome.has_value()) << s.outcome.error().message;
  EXPECT_EQ(s.outcome->status, 201);
  EXPECT_EQ(s.outcome->body, "hello");
  EXPECT_EQ(response_header(*s.outcome, "x-request-id"), "r-1");
  EXPECT_EQ(s.outcome->headers.front().first, "x-request-id");
  EXPECT_EQ(response_header(*s.outcome, "x-bin"), std::nullopt);  // not UTF-8: dropped
  EXPECT_EQ(response_header(*s.outcome, "content-length"), "5");
  auto req = fake->next("request");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->find("method")->as_text(), "GET");
  EXPECT_EQ(req->find("target")->as_text(), "/v1/x?q=1");
  EXPECT_EQ(req->find("version")->as_text(), "HTTP/1.1");
  EXPECT_EQ(FakeHttp::header(*req, "user-agent"), "zezuv-ud/0.5.0");
  EXPECT_EQ(FakeHttp::header(*req, "accept-encoding"), "identity");
  EXPECT_EQ(FakeHttp::header(*req, "x-empty"), "");
  EXPECT_EQ(FakeHttp::header(*req, "accept"), std::nullopt);
  EXPECT_EQ(FakeHttp::header(*req, "expect"), std::nullopt);
  const auto& headers = req->find("headers")->as_list();
  EXPECT_EQ(headers.back().as_list()[0].as_text(), "x-api-key");
  EXPECT_EQ(headers.back().as_list()[1].as_text(), "sk-planted");
}

TEST(HttpTransport, RefusesAUserAgentThatIsNoHeaderValue) {
  HttpTransportOptions options;
  options.user_agent = "zezuv-ud/0.5.0\r\nX: y";
  auto t = HttpTransport::create(options);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error(), "the transport's user-agent is not a valid header value");
}

TEST(HttpTransport, DownloadsCarryNoUserAgentAndRedirectsAreReturned) {
  auto fake = start_fake();
  ASSERT_TRUE(fake);
  ASSERT_TRUE(fake->route("/moved", spec(R"({"status":301,"headers":[["Location","/elsewhere"]],"body":""})")));
  auto t = make_transport();
  Sent s = send(*t, get(fake->base_url() + "/moved", RequestPurpose::Download));
  ASSERT_TRUE(s.outcome.has_value());
  EXPECT_EQ(s.outcome->status, 301);
  auto req = fake->next("request");
  ASSERT_TRUE(req);
  EXPECT_EQ(FakeHttp::header(*req, "user-agent"), std::nullopt);
  EXPECT_FALSE(fake->next("request", std::chrono::milliseconds(300)).has_value());  // not followed
}

TEST(HttpTransport, PostsBodiesWithTheirContentTypes) {
  auto fake = start_fake();
  ASSERT_TRUE(fake);
  ASSERT_TRUE(fake->route("*", spec(R"({"status":200,"body":"ok"})")));
  auto t = make_transport();
  struct Case {
    HttpRequest req;
    std::string type;
    std::string body;
  };
  std::vector<Case> cases;
  HttpRequest json = request_with_json_body(get(fake->base_url() + "/j"), *core::parse_json(R"({"b":1,"a":"x"})"));
  json.method = HttpMethod::Post;
  cases.push_back({json, "application/json", R"({"b":1,"a":"x"})"});
  HttpRequest big = request_with_body(get(fake->base_url() + "/big"), BytesBody{"application/octet-stream", std::string(2 << 20, 'z')});
  big.method = HttpMethod::Post;
  cases.push_back({big, "application/octet-stream", std::string(2 << 20, 'z')});
  HttpRequest empty = get(fake->base_url() + "/e");
  empty.method = HttpMethod::Post;
  cases.push_back({empty, "", ""});
  for (Case& c : cases) {
    Sent s = send(*t, c.req);
    ASSERT_TRUE(s.outcome.has_value()) << s.outcome.error().message;
    auto req = fake->next("request");
    ASSERT_TRUE(req);
    EXPECT_EQ(req->find("method")->as_text(), "POST");
    EXPECT_EQ(FakeHttp::header(*req, "content-type").value_or(""), c.type);
    EXPECT_EQ(FakeHttp::header(*req, "expect"), std::nullopt);  // libcurl adds one above 1 MB
    EXPECT_EQ(FakeHttp::body(*req), c.body);
  }
}

TEST(HttpTransport, AnswerCapHoldsWithAndWithoutADeclaredLength) {
  auto fake = start_fake();
  ASSERT_TRUE(fake);
  ASSERT_TRUE(fake->route("/len", spec(R"({"body_size":1000})")));
  ASSERT_TRUE(fake->route("/chunked", spec(R"({"body_size":1000,"framing":"chunked","chunk_bytes":100})")));
  ASSERT_TRUE(fake->route("/close", spec(R"({"body_size":1000,"framing":"close"})")));
  auto t = make_transport();
  for (std::string path : {"/len", "/chunked", "/close"}) {
    HttpRequest exact = get(fake->base_url() + path);
    exact.max_response_bytes = 1000;
    Sent ok = send(*t, exact);
    ASSERT_TRUE(ok.outcome.has_value()) << path << ": " << ok.outcome.error().message;
    EXPECT_EQ(ok.outcome->body.size(), 1000u);
    exact.max_response_bytes = 999;
    Sent over = send(*t, exact);
    ASSERT_FALSE(over.outcome.has_value()) << path;
    EXPECT_EQ(over.outcome.error().message, "the response is larger than 999 bytes");
    EXPECT_EQ(over.outcome.error().kind, TransportErrorKind::TooLarge);
    EXPECT_TRUE(over.outcome.error().sent);
  }
}

TEST(HttpTransport, FailuresAreWordedByPhase) {
  auto fake = start_fake();
  ASSERT_TRUE(fake);
  ASSERT_TRUE(fake->route("/silent", spec(R"({"silence":true})")));
  ASSERT_TRUE(fake->route("/trickle", spec(R"({"body_size":4000,"trickle_bytes":100,"trickle_ms":50})")));
  ASSERT_TRUE(fake->route("/short", spec(R"({"body":"abc","framing":"wrong_length","length":100})")));
  ASSERT_TRUE(fake->route("/reset", spec(R"({"body":"abc","reset_after":0})")));
  ASSERT_TRUE(fake->route("/reset-body", spec(R"({"body_size":100000,"reset_after":2000})")));
  ASSERT_TRUE(fake->route("/garbage", spec(R"({"raw":"SSH-2.0-not http\r\n\r\n"})")));
  ASSERT_TRUE(fake->route("/endless", spec(R"({"endless_headers":true})")));
  ASSERT_TRUE(fake->route("/interim", spec(R"({"interim":[100],"status":200,"body":"fine"})")));
  ASSERT_TRUE(fake->route("/trailers", spec(R"({"body":"abc","framing":"chunked","headers":[["Trailer","x-late"]],"trailers":[["x-late","1"]]})")));
  auto t = make_transport();
  std::string target = "http://127.0.0.1";
  using K = TransportErrorKind;
  struct Case {
    std::string path;
    std::chrono::milliseconds timeout;
    K kind;
    bool sent;
    std::string message;
  } cases[] = {
      {"/silent", std::chrono::milliseconds(500), K::Timeout, true, "the request to " + target + " timed out after 0.5 s"},
      {"/trickle", std::chrono::milliseconds(700), K::Timeout, true, "the request to " + target + " timed out after 0.7 s"},
      {"/short", std::chrono::seconds(10), K::Broken, true, "the response from " + target + " could not be read"},
      {"/reset", std::chrono::seconds(10), K::Broken, true, "the connection to " + target + " broke"},
      {"/reset-body", std::chrono::seconds(10), K::Broken, true, "the response from " + target + " could not be read"},
      {"/garbage", std::chrono::seconds(10), K::Broken, true, "the connection to " + target + " broke"},
      {"/endless", std::chrono::seconds(10), K::Broken, true, "the connection to " + target + " broke"},
  };
  for (const Case& c : cases) {
    HttpRequest r = get(fake->base_url() + c.path + "?key=sk-planted");
    r.timeout = c.timeout;
    Sent s = send(*t, r);
    ASSERT_FALSE(s.ec) << c.path;
    ASSERT_FALSE(s.outcome.has_value()) << c.path;
    EXPECT_EQ(s.outcome.error().message, c.message) << c.path;
    EXPECT_EQ(s.outcome.error().kind, c.kind) << c.path;
    EXPECT_EQ(s.outcome.error().sent, c.sent) << c.path;
  }
  Sent interim = send(*t, get(fake->base_url() + "/interim"));
  ASSERT_TRUE(interim.outcome.has_value());
  EXPECT_EQ(interim.outcome->status, 200);
  EXPECT_EQ(interim.outcome->body, "fine");
  Sent trailers = send(*t, get(fake->base_url() + "/trailers"));
  ASSERT_TRUE(trailers.outcome.has_value()) << trailers.outcome.error().message;
  EXPECT_EQ(trailers.outcome->body, "abc");
  EXPECT_EQ(response_header(*trailers.outcome, "trailer"), "x-late");
  EXPECT_EQ(response_header(*trailers.outcome, "x-late"), std::nullopt);

  // Nothing listens on a port the fake just gave back.
  unsigned closed_port;
  {
    auto gone = start_fake();
    ASSERT_TRUE(gone);
    closed_port = gone->port();
  }
  Sent refused = send(*t, get("http://127.0.0.1:" + std::to_string(closed_port) + "/x"));
  ASSERT_FALSE(refused.outcome.has_value());
  EXPECT_EQ(refused.outcome.error().message, "could not connect to http://127.0.0.1");
  EXPECT_EQ(refused.outcome.error().kind, K::Connect);
  EXPECT_FALSE(refused.outcome.error().sent);
}

TEST(HttpTransport, TlsTrustsOnlyTheGivenAuthorityAndTimesOutAStalledHandshake) {
  auto fake = start_fake({.tls = true});
  ASSERT_TRUE(fake);
  ASSERT_TRUE(fake->route("*", spec(R"({"body":"secure"})")));
  auto good = make_transport(fake->ca_file());
  Sent ok = send(*good, get(fake->base_url() + "/x"));
  ASSERT_TRUE(ok.outcome.has_value()) << ok.outcome.error().message;
  EXPECT_EQ(ok.outcome->body, "secure");
  Sent pinned = send(*good, get("https://LOCALHOST.:" + std::to_string(fake->port()) + "/x"));
  ASSERT_TRUE(pinned.outcome.has_value()) << pinned.outcome.error().message;
  ASSERT_TRUE(fake->next("request"));
  ASSERT_TRUE(fake->next("request"));

  auto other = make_transport(fake->other_ca_file());
  Sent bad = send(*other, get(fake->base_url() + "/x"));
  ASSERT_FALSE(bad.outcome.has_value());
  EXPECT_EQ(bad.outcome.error().message, "could not connect to https://127.0.0.1");
  EXPECT_EQ(bad.outcome.error().kind, TransportErrorKind::Connect);
  EXPECT_FALSE(bad.outcome.error().sent);
  EXPECT_FALSE(fake->next("request", std::chrono::milliseconds(200)).has_value());

  ASSERT_TRUE(fake->script(*core::parse_json(R"({"mode":{"stall_handshake":true}})")));
  auto impatient = make_transport(fake->ca_file(), {}, std::chrono::milliseconds(300));
  Sent stalled = send(*impatient, get(fake->base_url() + "/x"));
  ASSERT_FALSE(stalled.outcome.has_value());
  EXPECT_EQ(stalled.outcome.error().message, "could not connect to https://127.0.0.1");
  EXPECT_EQ(stalled.outcome.error().kind, TransportErrorKind::Timeout);
  EXPECT_FALSE(stalled.outcome.error().sent);
}

TEST(HttpTransport, ProxiesOnlyForHttpsToHostsThatAreNotLocal) {
  auto server = start_fake({.tls = true, .host = "127.0.0.2"});
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->route("*", spec(R"({"body":"via"})")));
  std::string port = std::to_string(server->port());
  auto proxy = start_fake({.proxy = true, .tunnel_to = "127.0.0.2:" + port});
  ASSERT_TRUE(proxy);
  std::string proxy_url = proxy->base_url();
  core::MapEnvironment env{{"https_proxy", proxy_url}};
  auto t = make_transport(server->ca_file(), &env);

  Sent via = send(*t, get("https://proxy-probe.invalid:" + port + "/x"));
  ASSERT_TRUE(via.outcome.has_value()) << via.outcome.error().message;
  EXPECT_EQ(via.outcome->body, "via");
  auto connect = proxy->next("connect");
  ASSERT_TRUE(connect);
  EXPECT_EQ(connect->find("target")->as_text(), "proxy-probe.invalid:" + port);

  Sent direct = send(*t, get("https://127.0.0.2:" + port + "/x"));
  ASSERT_TRUE(direct.outcome.has_value()) << direct.outcome.error().message;
  // LOCALHOST. is pinned to 127.0.0.1 and ::1, where nothing listens: refused, and never proxied.
  Sent local = send(*t, get("https://LOCALHOST.:" + port + "/x"));
  ASSERT_FALSE(local.outcome.has_value());
  EXPECT_EQ(local.outcome.error().message, "could not connect to https://LOCALHOST.");
  // Plain http never goes through the proxy either.
  Sent plain = send(*t, get("http://proxy-probe.invalid:" + port + "/x"));
  ASSERT_FALSE(plain.outcome.has_value());
  EXPECT_EQ(plain.outcome.error().kind, TransportErrorKind::Connect);
  EXPECT_FALSE(proxy->next("connect", std::chrono::milliseconds(300)).has_value());
}

TEST(HttpTransport, CancelClosesTheConnectionAndLeaksNoDescriptor) {
  auto fake = start_fake();
  ASSERT_TRUE(fake);
  ASSERT_TRUE(fake->route("/hang", spec(R"({"silence":true})")));
  auto t = make_transport();
  std::set<int> before = open_fds();
  for (int round = 0; round < 3; ++round) {
    asio::io_context io;
    asio::cancellation_signal cancel;
    std::optional<boost::system::error_code> result;
    async_send(*t, get(fake->base_url() + "/hang"),
               asio::bind_cancellation_slot(cancel.slot(), asio::bind_executor(io, [&](boost::system::error_code ec, SendOutcome) {
                                              result = ec;
                                            })));
    std::thread runner([&] { io.run(); });
    auto req = fake->next("request");
    ASSERT_TRUE(req);
    // Every descriptor the exchange holds is close-on-exec.
    for (int fd : open_fds())
      if (!before.contains(fd)) {
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
      }
    std::atomic<double> cancelled_ms{0};
    asio::post(io, [&] {
      // The fake stamps its events on the same monotonic clock (CLOCK_MONOTONIC), so the time to
      // the connection's end is measured where it happens, not where the test hears of it.
      cancelled_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
      cancel.emit(asio::cancellation_type::terminal);
    });
    auto closed = fake->next("closed");
    runner.join();
    ASSERT_TRUE(closed);
    EXPECT_LT(closed->find("at_ms")->number_as_double() - cancelled_ms.load(), 100.0);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, asio::error::operation_aborted);
  }
  EXPECT_EQ(open_fds(), before);
}

TEST(HttpTransport, ChildSpawnedMidExchangeHoldsOnlyTheStandardStreams) {
  auto fake = start_fake();
  ASSERT_TRUE(fake);
  // Held until the child has listed its descriptors, so the exchange is open the whole while.
  ASSERT_TRUE(fake->route("/slow", spec(R"({"hold":"listed","body":"late"})")));
  auto t = make_transport();
  asio::io_context io;
  std::optional<SendOutcome> got;
  async_send(*t, get(fake->base_url() + "/slow"), asio::bind_executor(io, [&](auto, SendOutcome o) { got = std::move(o); }));
  std::thread runner([&] { io.run(); });
  ASSERT_TRUE(fake->next("request"));
  core::SpawnRequest ls;
  ls.argv = {"/bin/sh", "-c", "exec ls /proc/self/fd"};
  ls.stdout_mode = core::StdioMode::Pipe;
  ls.register_group = false;
  auto child = core::spawn_process(ls);
  ASSERT_TRUE(child.has_value());
  std::string listing;
  char buf[256];
  for (ssize_t n; (n = ::read(child->stdout_fd.get(), buf, sizeof buf)) > 0;) listing.append(buf, std::size_t(n));
  (void)core::wait_child(child->pid);
  // ls itself holds one more: the folder it reads.
  std::istringstream in(listing);
  std::vector<int> fds;
  for (int fd; in >> fd;) fds.push_back(fd);
  ASSERT_GE(fds.size(), 3u);
  EXPECT_EQ(std::vector<int>(fds.begin(), fds.begin() + 3), (std::vector<int>{0, 1, 2}));
  EXPECT_LE(fds.size(), 4u) << listing;
  ASSERT_TRUE(fake->release("listed"));
  runner.join();
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->body, "late");
}

TEST(HttpTransport, ManySendsAtOnceEachGetTheirOwnAnswer) {
  auto fake = start_fake();
  ASSERT_TRUE(fake);
  ASSERT_TRUE(fake->route("/ok", spec(R"({"body":"ok"})")));
  ASSERT_TRUE(fake->route("/missing", spec(R"({"status":404,"body":"no"})")));
  ASSERT_TRUE(fake->route("/big", spec(R"({"body_size":300000,"framing":"chunked","chunk_bytes":16384})")));
  ASSERT_TRUE(fake->route("/slow", spec(R"({"delay_ms":200,"body":"slow"})")));
  auto t = make_transport();
  asio::io_context io;
  std::vector<std::optional<SendOutcome>> got(64);
  const char* paths[] = {"/ok", "/missing", "/big", "/slow"};
  for (int i = 0; i < 64; ++i) {
    HttpRequest r = get(fake->base_url() + paths[i % 4]);
    if (i % 8 == 2) r.max_response_bytes = 1000;  // some of the big ones are too large
    async_send(*t, std::move(r), asio::bind_executor(io, [&got, i](auto, SendOutcome o) { got[i] = std::move(o); }));
  }
  std::thread a([&] { io.run(); }), b([&] { io.run(); });
  a.join();
  b.join();
  for (int i = 0; i < 64; ++i) {
    ASSERT_TRUE(got[i]) << i;
    if (i % 8 == 2) {
      ASSERT_FALSE(got[i]->has_value()) << i;
      EXPECT_EQ(got[i]->error().kind, TransportErrorKind::TooLarge);
      continue;
    }
    ASSERT_TRUE(got[i]->has_value()) << i << ": " << got[i]->error().message;
    switch (i % 4) {
      case 0: EXPECT_EQ((*got[i])->body, "ok"); break;
      case 1: EXPECT_EQ((*got[i])->status, 404); break;
      case 2: EXPECT_EQ((*got[i])->body.size(), 300000u); break;
      case 3: EXPECT_EQ((*got[i])->body, "slow"); break;
    }
  }
}

TEST(HttpTransport, DestroyingTheTransportAbortsItsSends) {
  auto fake = start_fake();
  ASSERT_TRUE(fake);
  ASSERT_TRUE(fake->route("/hang", spec(R"({"silence":true})")));
  auto t = make_transport();
  asio::io_context io;
  std::vector<boost::system::error_code> codes;
  for (int i = 0; i < 3; ++i)
    async_send(*t, get(fake->base_url() + "/hang"), asio::bind_executor(io, [&](boost::system::error_code ec, auto) { codes.push_back(ec); }));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(fake->next("request"));
  t.reset();
  io.run();
  ASSERT_EQ(codes.size(), 3u);
  for (auto ec : codes) EXPECT_EQ(ec, asio::error::operation_aborted);
}

TEST(HttpTransport, BodySinkTakesTheAnswerInsteadOfMemory) {
  auto fake = start_fake();
  ASSERT_TRUE(fake);
  ASSERT_TRUE(fake->route("/clip", spec(R"({"body_size":200000,"framing":"chunked","chunk_bytes":7000})")));
  auto t = make_transport();
  auto sink = SpoolFileSink::create(std::filesystem::temp_directory_path().string());
  ASSERT_TRUE(sink.has_value()) << sink.error();
  Sent s = send(*t, get(fake->base_url() + "/clip", RequestPurpose::Download), *sink);
  ASSERT_TRUE(s.outcome.has_value());
  EXPECT_TRUE(s.outcome->body.empty());
  EXPECT_EQ((*sink)->size(), 200000u);
  EXPECT_EQ((*sink)->read_all().value(), std::string(200000, 'x'));
}

TEST(HttpTransport, RefusalsReachNoServer) {
  auto fake = start_fake();
  ASSERT_TRUE(fake);
  ASSERT_TRUE(fake->route("*", spec(R"({"body":"never"})")));
  auto t = make_transport();
  std::vector<HttpRequest> refused;
  HttpRequest header = get(fake->base_url() + "/a");
  request_add_header(header, "x-note", "a\r\nInjected: yes");
  refused.push_back(header);
  HttpRequest cred = get(fake->base_url() + "/b");
  cred.credential = RequestCredential{"authorization", "Bearer ", std::make_shared<const std::string>("k\n")};
  refused.push_back(cred);
  refused.push_back(request_with_json_body(get(fake->base_url() + "/c"), core::JsonValue(std::string("\xff"))));
  HttpRequest download = get(fake->base_url() + "/d", RequestPurpose::Download);
  request_add_header(download, "x-session", "s");
  refused.push_back(download);
  for (HttpRequest& r : refused) {
    Sent s = send(*t, r);
    ASSERT_FALSE(s.outcome.has_value()) << r.url;
    EXPECT_EQ(s.outcome.error().kind, TransportErrorKind::Invalid) << s.outcome.error().message;
    EXPECT_FALSE(s.outcome.error().sent);
  }
  EXPECT_FALSE(fake->next("open", std::chrono::milliseconds(300)).has_value());
}

TEST(HttpTransport, PlantedKeysReachNoMessage) {
  auto fake = start_fake();
  ASSERT_TRUE(fake);
  ASSERT_TRUE(fake->route("*", spec(R"({"silence":true})")));
  auto t = make_transport();
  std::string base = fake->base_url();
  std::vector<HttpRequest> requests;
  requests.push_back(get("https://sk-planted:sk-planted@example.com/x"));
  requests.push_back(get(base + "/sk-planted?key=sk-planted#sk-planted"));
  requests.push_back(get("ftp://sk-planted.example/x"));
  HttpRequest header = get(base + "/h");
  request_add_header(header, "x-note", "sk-planted\n");
  requests.push_back(header);
  HttpRequest cred = get("http://example.com/sk-planted");
  cred.credential = RequestCredential{"authorization", "Bearer ", std::make_shared<const std::string>("sk-planted")};
  requests.push_back(cred);
  for (HttpRequest& r : requests) {
    r.timeout = std::chrono::milliseconds(300);
    Sent s = send(*t, r);
    ASSERT_FALSE(s.outcome.has_value()) << r.url;
    EXPECT_EQ(s.outcome.error().message.find("sk-planted"), std::string::npos) << s.outcome.error().message;
  }
}

}  // namespace
}  // namespace zu::providers
