// The client and the probe against a Python peer that plays the service (its answer scripted per
// request), a lock held by flock(1) in another process and a descriptor written by hand: the request's
// bytes, the descriptor and response refusals, the time and size limits, and the probe's states.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "peer_process.hpp"
#include "project_fixture.hpp"
#include "viewer/http/listener.hpp"
#include "viewer/service/local_project.hpp"
#include "viewer/service/service_client.hpp"

namespace zu::viewer {
namespace {

namespace fs = std::filesystem;
using core::JsonObject;
using core::JsonValue;
using testing::ProjectFolder;
using Clock = std::chrono::steady_clock;

// Sixteen hexadecimal digits four times over, 64 in all. The refusal cases are cut from it:
// substr(1) leaves 63 digits, an added "a" makes 65, and a leading "g" keeps the length but breaks
// the alphabet.
const std::string kClientToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// Shared by the descriptor and the scripted status, so the two agree until a case puts 64 times
// 'f' in its place.
const std::string kClientInstance(64, 'e');

// A file that can't be opened reads as an empty string, so a missing request shows up as a failed
// comparison, not as an exception.
std::string client_slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

class ServiceClient : public ::testing::Test {
 protected:
  // A fatal assertion here keeps the test body from running, so the tests can rely on a project, a
  // started peer and its port.
  void SetUp() override {
    auto opened = write_local_project(folder.root(), "runs");
    ASSERT_TRUE(opened);
    project = *opened;
    script = folder.root() / "script";
    request = folder.root() / "request";
    // Written before the peer starts, so the script file already exists whenever the peer looks
    // for it.
    answer("ok", "{}");
    peer = std::make_unique<testing::PeerProcess>(std::vector<std::string>{
        "python3", std::string(ZU_SOURCE_DIR) + "/tests/viewer/service/fake_service.py", script.string(),
        request.string()});
    ASSERT_TRUE(peer->line().starts_with("ready ")) << peer->line();
    // The peer names its port on its first line. The six characters of "ready " are skipped, so
    // "ready 40123" gives 40123.
    port = static_cast<std::uint16_t>(std::stoi(peer->line().substr(6)));
  }

  // How the peer answers the next request.
  void answer(std::string_view mode, std::string_view body) const {
    // The first line holds the mode and the rest is the body. A call replaces the former script,
    // so it has to come before the request it is meant for.
    ProjectFolder::write(script, std::string(mode) + "\n" + std::string(body));
  }
  // Needs the port, so it is usable only after SetUp. Its project, instance, pid and port are the
  // ones running() repeats, and the probe compares the two.
  JsonValue descriptor(std::string token = kClientToken) const {
    JsonObject o;
    o.emplace("port", port);
    o.emplace("project_id", project.project_id);
    o.emplace("instance_id", kClientInstance);
    o.emplace("pid", 777);
    o.emplace("token", std::move(token));
    return o;
  }
  // The status document a consistent service answers, before a case changes one member.
  JsonValue running() const {
    JsonObject o;
    o.emplace("kind", "zu-service-status-v1");
    o.emplace("state", "running");
    o.emplace("protocol_version", 1);
    o.emplace("project_id", project.project_id);
    o.emplace("instance_id", kClientInstance);
    o.emplace("pid", 777);
    o.emplace("url", "http://127.0.0.1:" + std::to_string(port) + "/");
    return o;
  }

  // Members are destroyed in reverse order, so the peer object goes before the folder that holds
  // its script and request files.
  ProjectFolder folder;
  LocalProject project;
  fs::path script;
  fs::path request;
  std::unique_ptr<testing::PeerProcess> peer;
  std::uint16_t port = 0;
};

TEST_F(ServiceClient, SendsTheRequestByteForByte) {
  answer("ok", R"({"kind":"zu-service-stop-v1"})");
  auto got = service_request(descriptor(), "POST", "/api/service/stop");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->find("kind")->as_text(), "zu-service-stop-v1");
  EXPECT_EQ(client_slurp(request), "POST /api/service/stop HTTP/1.1\r\nHost: 127.0.0.1:" +
                                       std::to_string(port) + "\r\nAuthorization: Bearer " + kClientToken +
                                       "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");

  // Upper-case hexadecimal is a credential too; the client passes it on as it stands.
  std::string upper = kClientToken;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF. Digits pass through unchanged.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  answer("ok", "{}");
  ASSERT_TRUE(service_request(descriptor(upper), "GET", "/api/service"));
  // The whole file is compared again, so this also needs the peer to have replaced the first
  // request, not appended to it.
  EXPECT_EQ(client_slurp(request), "GET /api/service HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                       "\r\nAuthorization: Bearer " + upper +
                                       "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

TEST_F(ServiceClient, RefusesDescriptorsBeforeConnecting) {
  struct Case {
    const char* name;
    std::function<void(JsonObject&)> change;
    std::string_view error;
  };
  // Each row spoils one member of an otherwise valid descriptor, so the expected error can only
  // come from that member. 65536 is one above the largest port and would become 0 if it were
  // narrowed to 16 bits unchecked.
  const Case cases[] = {
      {"no port", [](JsonObject& o) { o.erase("port"); }, kInvalidPort},
      {"port 0", [](JsonObject& o) { o["port"] = 0; }, kInvalidPort},
      {"port 65536", [](JsonObject& o) { o["port"] = 65536; }, kInvalidPort},
      {"negative port", [](JsonObject& o) { o["port"] = -80; }, kInvalidPort},
      {"port as text", [](JsonObject& o) { o["port"] = "80"; }, kInvalidPort},
      {"port as a float", [](JsonObject& o) { o["port"] = JsonValue::float_unchecked(80.5); }, kInvalidPort},
      {"no token", [](JsonObject& o) { o.erase("token"); }, kInvalidCredential},
      {"63 digits", [](JsonObject& o) { o["token"] = kClientToken.substr(1); }, kInvalidCredential},
      {"65 digits", [](JsonObject& o) { o["token"] = kClientToken + "a"; }, kInvalidCredential},
      {"not hexadecimal", [](JsonObject& o) { o["token"] = "g" + kClientToken.substr(1); },
       kInvalidCredential},
      {"token as a number", [](JsonObject& o) { o["token"] = 7; }, kInvalidCredential},
  };
  for (const Case& c : cases) {
    // Built anew for each row, so that one row's change doesn't carry over into the next.
    JsonValue d = descriptor();
    c.change(d.as_object());
    auto got = service_request(d, "GET", "/api/service");
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().text(), c.error) << c.name;
  }
  // Each test gets its own fixture and folder, and no valid request was made in this one, so the
  // file would exist only if a refused descriptor had still led to a connection.
  EXPECT_FALSE(fs::exists(request));  // nothing reached the peer
}

TEST_F(ServiceClient, RefusesResponsesItCannotTrust) {
  struct Case {
    const char* mode;
    const char* body;
    // An owning string, since the parser's message in one row is computed at run time and a view
    // of it would dangle.
    std::string error;  // empty: accepted
  };
  const std::string kNot(kNotAccepted);
  // The two size rows pin the default limit from both sides: 65536 bytes are still accepted, one
  // more is refused. The row with a stray "x" takes its text from the parser itself, so it shows
  // that the parser's message is passed on unchanged.
  const Case cases[] = {
      {"http10", "{}", kNot},
      {"unauthorized", "", kNot},
      {"chunked", "{}", kNot},
      {"short", "{}", kNot},
      {"nohead", "{}", std::string(kInvalidResponse)},
      {"notutf8", "", std::string(kResponseNotUtf8)},
      {"ok", "[]", "line 1: expected a JSON object"},
      {"ok", R"({"a":1} x)", core::parse_json(R"({"a":1} x)").error().message},
      {"size:65536", "", ""},
      {"size:65537", "", std::string(kResponseTooLarge)},
  };
  for (const Case& c : cases) {
    answer(c.mode, c.body);
    auto got = service_request(descriptor(), "GET", "/api/service");
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.mode << ": " << got.error().text();
      // The padded answer of 65536 bytes still has to parse, and to an object without members.
      EXPECT_TRUE(got->as_object().empty()) << c.mode;
    } else {
      ASSERT_FALSE(got) << c.mode;
      EXPECT_EQ(got.error().text(), c.error) << c.mode;
    }
  }
}

TEST_F(ServiceClient, TimeLimits) {
  // A peer that reads the request and then sends nothing: the read's own time-out, after about a second.
  answer("silent", "");
  auto begun = Clock::now();
  auto silent = service_request(descriptor(), "GET", "/api/service");
  auto took = Clock::now() - begun;
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().kind, IoError::Kind::Os);
  // This is EAGAIN, which a blocking socket read reports when its receive time-out runs out.
  EXPECT_EQ(silent.error().code, std::errc::resource_unavailable_try_again) << silent.error().text();
  // The lower bound shows that the client really waited, the upper one that it gave up after a
  // single time-out and did not start another.
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::milliseconds(2500));

  // Bytes keep coming, one per read, until the response deadline has passed between two reads. The
  // deadline leaves the peer time to begin on a loaded machine: a wait that outlasts it is the read's
  // own time-out instead.
  ServiceClientLimits slow;
  // One byte per read makes the 32 MiB answer take 33,554,432 reads. Finishing within two seconds
  // would need over 16 million reads a second, so the deadline comes first.
  slow.read_size = 1;
  slow.response = std::chrono::milliseconds(2000);
  // Twice the size of the scripted answer, so the size limit can't be what ends the request.
  slow.largest_response = 64u << 20;
  answer("size:" + std::to_string(32u << 20), "");
  auto dripping = service_request(descriptor(), "GET", "/api/service", slow);
  ASSERT_FALSE(dripping);
  EXPECT_EQ(dripping.error().text(), kResponseTimedOut);

  // Nobody listening: the connection's own error.
  peer->kill();
  // The descriptor still names the killed peer's port.
  auto refused = service_request(descriptor(), "GET", "/api/service");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, std::errc::connection_refused) << refused.error().text();
}

// The steps build on one another: the first probe makes the lock file, the holder then keeps it
// locked through the answer and descriptor cases, and its end leads back to "stopped".
TEST_F(ServiceClient, ProbeStates) {
  const fs::path lock = project.service_dir / kLockFile;
  // Compares the whole document and not just its state, so identifiers left over from a descriptor
  // or an answer would fail too.
  auto expect_state = [&](std::string_view state, const std::string& label) {
    JsonValue got = probe_service(project);
    EXPECT_EQ(got, service_status_document(project.project_id, state)) << label << ": " << core::compact_json(got);
  };

  // No lock file yet: made empty, and nobody holds it, whatever descriptor lies about.
  ASSERT_TRUE(write_service_state_file(project.service_dir / kDescriptorFile, descriptor()));
  expect_state("stopped", "no lock file");
  EXPECT_TRUE(fs::is_regular_file(lock));
  EXPECT_EQ(fs::file_size(lock), 0u);

  auto holder = testing::hold_lock(lock);
  answer("ok", core::compact_json(running()));
  JsonValue live = probe_service(project);
  // Compared as text, because comparing values need not notice a changed member order.
  EXPECT_EQ(core::compact_json(live), core::compact_json(running()));  // the answer itself, in its order
  EXPECT_TRUE(client_slurp(request).starts_with("GET /api/service HTTP/1.1\r\n"));

  struct Case {
    const char* name;
    std::function<void(JsonObject&)> change;
    const char* state;
  };
  // Each row differs from the accepted answer in one member, so every identity check is tried
  // alone. The answer arrives intact each time, which is why the state is "incompatible" and not
  // "unavailable".
  const Case answers[] = {
      {"protocol version 2", [](JsonObject& o) { o["protocol_version"] = 2; }, "incompatible"},
      {"protocol version 1.0", [](JsonObject& o) { o["protocol_version"] = JsonValue::float_unchecked(1.0); },
       "incompatible"},
      {"another kind", [](JsonObject& o) { o["kind"] = "zu-service-status-v2"; }, "incompatible"},
      {"another project", [](JsonObject& o) { o["project_id"] = std::string(64, '0'); }, "incompatible"},
      {"another instance", [](JsonObject& o) { o["instance_id"] = std::string(64, 'f'); }, "incompatible"},
      {"no instance", [](JsonObject& o) { o.erase("instance_id"); }, "incompatible"},
      {"another pid", [](JsonObject& o) { o["pid"] = 778; }, "incompatible"},
      {"another port", [](JsonObject& o) { o["url"] = "http://127.0.0.1:1/"; }, "incompatible"},
      {"stopping", [](JsonObject& o) { o["state"] = "stopping"; }, "incompatible"},
  };
  for (const Case& c : answers) {
    JsonValue doc = running();
    c.change(doc.as_object());
    std::string body = core::compact_json(doc);
    // This row needs 1.0 on the wire, to show that a float is refused even where its value equals
    // 1. The pattern is 20 characters long, the count given to replace, and the edit relies on
    // compact_json having written the float as a plain 1.
    if (std::string_view(c.name) == "protocol version 1.0") {
      auto at = body.find(R"("protocol_version":1)");
      body.replace(at, 20, R"("protocol_version":1.0)");
    }
    answer("ok", body);
    expect_state(c.state, c.name);
  }
  // The scripted body is the consistent one, so the state follows from the failed exchange and not
  // from the document.
  for (const char* mode : {"http10", "unauthorized", "chunked", "nohead"}) {
    answer(mode, core::compact_json(running()));
    expect_state("unavailable", mode);
  }

  const fs::path instance = project.service_dir / kDescriptorFile;
  fs::remove(instance);
  // The lock is still held, so a missing descriptor does not count as "stopped": something runs
  // but can't be asked.
  expect_state("unavailable", "held without a descriptor");
  fs::create_symlink(folder.root() / "elsewhere.json", instance);
  // The link's target is a valid descriptor, so the link itself is the only reason left for the
  // refusal.
  ASSERT_TRUE(write_service_state_file(folder.root() / "elsewhere.json", descriptor()));
  expect_state("unavailable", "descriptor through a link");
  // Removes the link and not its target. It has to go first, because the state file writer refuses
  // a path that is a link.
  fs::remove(instance);
  ASSERT_TRUE(write_service_state_file(instance, descriptor("not a token")));
  expect_state("unavailable", "descriptor without a credential");

  // The service was killed: its descriptor stays behind, and the lock tells it is stale.
  ASSERT_TRUE(write_service_state_file(instance, descriptor()));
  // The kernel drops a flock when its last open descriptor closes, so killing the holder frees it.
  // The descriptor is valid again and the peer still runs, which leaves the lock alone to decide
  // the state.
  holder->kill();
  expect_state("stopped", "holder killed");
}

TEST(ServiceStatusPrint, LinesOfEachState) {
  JsonObject running;
  running.emplace("kind", "zu-service-status-v1");
  running.emplace("state", "running");
  running.emplace("url", "http://127.0.0.1:8787/");
  JsonValue stopped = service_status_document(std::string(64, 'a'), "stopped");
  // A state that is not text is shown as "unavailable", while a running document without a url
  // gives just an empty line.
  JsonObject odd;
  odd.emplace("state", 3);
  JsonObject no_url;
  no_url.emplace("state", "running");
  EXPECT_EQ(service_state_text(running, false), "http://127.0.0.1:8787/\n");
  EXPECT_EQ(service_state_text(running, false, "abc"), "http://127.0.0.1:8787/?token=abc\n");
  // The token is added only to the plain link. The JSON form must not carry it, even when the
  // caller passes one.
  EXPECT_EQ(service_state_text(running, true, "abc").find("abc"), std::string::npos) << "the document stays";
  EXPECT_EQ(service_state_text(stopped, false), "ZU service: stopped\n");
  EXPECT_EQ(service_state_text(odd, false), "ZU service: unavailable\n");
  EXPECT_EQ(service_state_text(no_url, false), "\n");
  // A stopped service has no instance, pid or url, yet the members stay in the document as null.
  EXPECT_EQ(service_state_text(stopped, true),
            R"({"kind":"zu-service-status-v1","state":"stopped","protocol_version":1,"project_id":")" +
                std::string(64, 'a') + R"(","instance_id":null,"pid":null,"url":null})" + "\n");
}

TEST(ServiceStatusPrint, WritesDescriptorOneAndReportsItsFailure) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  std::fflush(stdout);  // what the test runner holds buffered is its own
  // Keeps the runner's standard output so it can be put back. Until then the results are only
  // stored, since a failed assertion would print into the pipe or to a closed descriptor.
  int saved = ::dup(1);
  ::dup2(pipe_fds[1], 1);
  auto printed = print_service_state(service_status_document("p", "stopped"), false);
  ::close(1);  // a closed standard output
  auto closed = print_service_state(service_status_document("p", "stopped"), false);
  ::dup2(saved, 1);
  ::close(saved);
  ::close(pipe_fds[1]);
  char buf[64] = {};
  // Every write end is closed by now, so if nothing was printed this returns 0 instead of
  // blocking. The short line fits the pipe's buffer, which is why it could be written before
  // anyone read.
  ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
  ::close(pipe_fds[0]);
  ASSERT_TRUE(printed);
  // A failed read gives -1, which would turn into a huge length if it were cast unchecked.
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "ZU service: stopped\n");
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().message.starts_with("service output: ")) << closed.error().message;
}

}  // namespace
}  // namespace zu::viewer
