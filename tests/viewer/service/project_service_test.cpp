// The project service over real sockets with one serving thread: its body from binding to stop, the
// bearer check, the catalog index, and the entry routes handed to per-entry viewer routers.

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "../http/raw_client.hpp"
#include "../lib/file_observation.hpp"
#include "project_fixture.hpp"
#include "runtime/store/atomic_file.hpp"
#include "viewer/http/open_page.hpp"
#include "viewer/http/owner_gate.hpp"
#include "viewer/service/catalog.hpp"
#include "viewer/service/project_service.hpp"
#include "viewer/service/service_body_ops.hpp"
#include "viewer/service/service_client.hpp"
#include "viewer/service/service_router.hpp"

namespace zu::viewer {
namespace {

namespace fs = std::filesystem;
using core::JsonValue;
using testing::event;
using testing::fixture_plan;
using testing::ProjectFolder;
using testing::RawAnswer;
using testing::RawClient;
using testing::started_event;

// Drives run_project_service over real loopback sockets and checks what a client sees. The fixture
// joins the parts: start() runs the body on its own thread and waits for it to print or end, ask
// and ask_owner send the requests, and stop() ends it with the bearer token. FakeOps stands behind
// the body's file, probe, print and browser callbacks, except in the test that uses the real ones,
// and ServiceRuntime runs the sockets' io_context on one thread. The three constants must differ,
// because the tests tell the bearer token from the page secret by which requests each one opens.
const std::string kToken(64, 'a');
const std::string kInstance(64, 'b');
const std::string kPageSecret(64, 'c');

// Both a missing file and text that does not parse give nullopt, so a caller cannot tell them
// apart.
std::optional<JsonValue> read_json(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto v = core::parse_json(text);
  if (!v) return std::nullopt;
  return *v;
}

// Each call opens a connection of its own. The extra text must be whole header lines, each ending
// in CRLF, because the blank line that ends the head follows it directly. HEAD is passed on to the
// reader, since its answer has no body to wait for. A refused connection gives nullopt, which the
// stop tests rely on.
std::optional<RawAnswer> ask(std::uint16_t port, const std::string& method, const std::string& path,
                             const std::string& extra = "") {
  RawClient client(port);
  if (!client.connected()) return std::nullopt;
  client.send(method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + extra + "\r\n");
  return client.read_answer(method == "HEAD");
}

// A request of the service's page, which holds the page secret.
std::optional<RawAnswer> ask_owner(std::uint16_t port, const std::string& method, const std::string& path) {
  return ask(port, method, path, "Authorization: Bearer " + kPageSecret + "\r\n");
}

// The verbs' side of the body for tests: whole-file writes, a real GET with the token as the probe,
// and a record of what was printed and opened.
struct FakeOps {
  // Guards printed and opened, which the callbacks fill while the body runs on another thread and
  // start() polls from the test's thread.
  std::mutex mutex;
  std::vector<std::string> printed;
  std::vector<std::string> opened;
  bool break_probe = false;

  // The callbacks that record or probe capture this, so the FakeOps object must outlive the body
  // that calls them.
  ServiceBodyOps ops() {
    ServiceBodyOps o;
    o.write_descriptor = [](const LocalProject& p, const ServiceDescriptor& d) -> core::Result<void> {
      // write_atomic returns its error, so a true value here means failure and is turned into an
      // Io error naming the file.
      if (auto e = runtime::write_atomic(p.service_dir / "instance.json", core::compact_json(service_descriptor_value(d)), false))
        return std::unexpected(core::io_error_with_path("instance.json", e));
      return {};
    };
    o.write_settings = [](const LocalProject& p, std::uint16_t port) -> core::Result<void> {
      if (auto e = runtime::write_atomic(p.service_dir / "settings.json", R"({"port":)" + std::to_string(port) + "}", false))
        return std::unexpected(core::io_error_with_path("settings.json", e));
      return {};
    };
    // Port and token are read back from the written descriptor, so the probe succeeds only if the
    // descriptor is on disk and the server already answers. With break_probe set, it sends 64 f's
    // instead of the token and is refused.
    o.probe = [this](const LocalProject& p) -> core::Result<JsonValue> {
      auto descriptor = read_json(p.service_dir / "instance.json");
      if (!descriptor) return core::fail(core::ErrorClass::Io, "no descriptor");
      auto port = static_cast<std::uint16_t>(descriptor->find("port")->as_u64());
      std::string token = break_probe ? std::string(64, 'f') : descriptor->find("token")->as_text();
      auto answer = ask(port, "GET", "/api/service", "Authorization: Bearer " + token + "\r\n");
      if (!answer) return core::fail(core::ErrorClass::Io, "no answer");
      core::JsonObject stopped;
      stopped.emplace("state", "unavailable");
      // An answer other than 200 is a state, "unavailable", and not an error. Errors are kept for
      // a missing descriptor or no answer at all.
      if (answer->status != 200) return JsonValue(std::move(stopped));
      return *core::parse_json(answer->body);
    };
    o.print_state = [this](const JsonValue& status, bool json, std::string_view secret) -> core::Result<void> {
      std::lock_guard l(mutex);
      // Without JSON, the record is the address with the secret added as a query. An empty secret
      // adds nothing, so the bare address is recorded.
      printed.push_back(json ? core::compact_json(status)
                             : status.find("url")->as_text() + (secret.empty() ? "" : "?token=" + std::string(secret)));
      return {};
    };
    o.open_browser = [this](std::string_view url) {
      std::lock_guard l(mutex);
      opened.emplace_back(url);
    };
    o.remove_descriptor = [](const LocalProject& p) {
      // The error code overload does not throw, and its result is dropped, so a descriptor that is
      // already gone does no harm.
      std::error_code ec;
      fs::remove(p.service_dir / "instance.json", ec);
    };
    return o;
  }
};

// Runs an io_context on one thread for the whole test. The work guard keeps run() from returning
// while nothing is queued. The destructor drops the guard and then joins, so it waits until the
// remaining work has ended. The thread is declared last because it starts using the context as
// soon as it is built.
class ServiceRuntime {
 public:
  ServiceRuntime() : thread_([this] { context_.run(); }) {}
  ~ServiceRuntime() {
    work_.reset();
    thread_.join();
  }
  boost::asio::any_io_executor executor() { return context_.get_executor(); }

 private:
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{context_.get_executor()};
  std::thread thread_;
};

// Port 0 makes the system choose a free port. The listener closes on return, which lets the body
// bind the same number afterwards. A failed bind gives 0.
std::uint16_t free_port() {
  auto l = LoopbackListener::bind(0);
  return l ? l->port() : 0;  // closed again as it goes
}

class ProjectService : public ::testing::Test {
 protected:
  // The state folder has to exist before a body runs. If this assertion fails, GoogleTest skips
  // the test itself.
  void SetUp() override {
    auto opened = write_local_project(folder.root(), "runs");
    ASSERT_TRUE(opened);
    project = *opened;
  }

  // Starts the body on its own thread and waits until it has printed its state.
  void start(bool open = true) {
    port = free_port();
    ServiceInputs in{project, port, kInstance, kToken, kPageSecret, open, false};
    // The inputs are captured by value because start() returns while the body still runs. The
    // async policy is needed too: a deferred call would not begin until someone waited for it
    // without a time limit.
    body = std::async(std::launch::async, [this, in] {
      return run_project_service(runtime.executor(), in, fake_ops, testing::file_observation());
    });
    // Polls for up to about 5 seconds, 500 waits of 10 ms. The lock is released before each wait
    // so that the body can print. A body that ends early, as after a failed readiness check, also
    // ends the polling.
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard l(fake.mutex);
        if (!fake.printed.empty()) return;
      }
      if (body.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready) return;
    }
  }
  void stop() {
    // The 200 only says that the stop was accepted; the wait below shows that the body really
    // ended. The result stays in the future for the caller to take.
    auto answer = ask(port, "POST", "/api/service/stop", "Authorization: Bearer " + kToken + "\r\n");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    ASSERT_EQ(body.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }

  ProjectFolder folder;
  LocalProject project;
  ServiceRuntime runtime;
  FakeOps fake;
  ServiceBodyOps fake_ops = fake.ops();
  std::uint16_t port = 0;
  // Declared last and so destroyed first. A future from std::async waits in its destructor, so the
  // body has ended before the runtime, callbacks and project it uses are destroyed.
  std::future<core::Result<void>> body;
};

TEST_F(ProjectService, ServesUntilAnAuthenticatedStopAndCleansUp) {
  start();
  ASSERT_EQ(fake.printed.size(), 1u);
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  // The address that opens: the page secret, never the bearer token.
  EXPECT_EQ(fake.printed[0], url + "?token=" + kPageSecret);
  EXPECT_EQ(fake.opened, std::vector<std::string>{url + "?token=" + kPageSecret});
  auto descriptor = read_json(project.service_dir / "instance.json");
  ASSERT_TRUE(descriptor);
  // Comparing the whole text pins the order of the members and rules out extra ones. The pid is
  // this process's own, since the body is a thread and not a child.
  EXPECT_EQ(core::compact_json(*descriptor),
            R"({"port":)" + std::to_string(port) + R"(,"project_id":")" + project.project_id + R"(","instance_id":")" +
                kInstance + R"(","pid":)" + std::to_string(::getpid()) + R"(,"token":")" + kToken + R"("})");

  struct Auth {
    std::string header;
    int status;
  };
  // Only the exact form passes. A lower-case scheme, a second blank, a token of 63 characters and
  // the page secret, which has the right length, all get the same 401.
  const std::vector<Auth> auths = {
      {"", 401},
      {"Authorization: bearer " + kToken + "\r\n", 401},
      {"Authorization: Bearer  " + kToken + "\r\n", 401},
      {"Authorization: Bearer " + kToken.substr(1) + "\r\n", 401},
      {"Authorization: Bearer " + kPageSecret + "\r\n", 401},
      {"Authorization: Bearer " + kToken + "\r\n", 200},
  };
  for (const auto& a : auths) {
    auto answer = ask(port, "GET", "/api/service", a.header);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, a.status) << a.header;
    auto doc = core::parse_json(answer->body);
    ASSERT_TRUE(doc);
    if (a.status == 401) {
      EXPECT_EQ(doc->find("error")->as_text(), kAuthenticationRequired);
    } else {
      EXPECT_EQ(doc->find("instance_id")->as_text(), kInstance);
      EXPECT_EQ(doc->find("url")->as_text(), url);
      EXPECT_EQ(static_cast<pid_t>(doc->find("pid")->number_as_double()), ::getpid());
    }
  }
  // The method is judged before the token: these two requests carry none and still get 405, while
  // the POST to the stop route below gets 401.
  EXPECT_EQ(ask(port, "GET", "/api/service/stop")->status, 405);
  EXPECT_EQ(ask(port, "POST", "/api/service")->status, 405);
  EXPECT_EQ(ask(port, "POST", "/api/service/stop")->status, 401);
  // The page's secret reads and never stops.
  EXPECT_EQ(ask(port, "POST", "/api/service/stop", "Authorization: Bearer " + kPageSecret + "\r\n")->status, 401);
  // Still running after 200 ms, so none of the refused stop requests has ended the body.
  EXPECT_EQ(body.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);

  // This connection sends nothing and is never closed by the test before the body ends, so
  // shutdown must not wait for idle clients.
  RawClient lingering(port);  // another client keeps a connection open
  ASSERT_TRUE(lingering.connected());
  // Two stops at once: either may come first, so each is answered or refused a connection after the
  // other's stop, and one of them is answered.
  auto second = std::async(std::launch::async, [this] {
    return ask(port, "POST", "/api/service/stop", "Authorization: Bearer " + kToken + "\r\n");
  });
  auto first = ask(port, "POST", "/api/service/stop", "Authorization: Bearer " + kToken + "\r\n");
  auto late = second.get();
  ASSERT_TRUE(first || late);
  if (first) {
    EXPECT_EQ(first->status, 200);
  }
  if (late) {
    EXPECT_EQ(late->status, 200);
  }
  ASSERT_EQ(body.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto b = body.get();
  EXPECT_TRUE(b) << b.error().message;
  // A clean stop removes the descriptor, which holds this run's pid and token, and keeps the
  // settings, which hold only the port.
  EXPECT_FALSE(fs::exists(project.service_dir / "instance.json"));
  EXPECT_TRUE(fs::exists(project.service_dir / "settings.json"));
}

TEST_F(ProjectService, RefusalsBeforeServing) {
  // Either secret being empty is refused, with one message for both. The message shows that this
  // check decides, not the attempt to bind port 1.
  for (const ServiceInputs& empty : {ServiceInputs{project, 1, kInstance, "", kPageSecret, false, false},
                                     ServiceInputs{project, 1, kInstance, kToken, "", false, false}}) {
    auto refused = run_project_service(runtime.executor(), empty, fake_ops, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "ZU service: Service identity and control token must be nonempty.");
  }

  // Holding the port here makes the body's own bind fail. That message comes without the "ZU
  // service: " prefix the other refusals carry, and neither state file is left behind.
  auto held = LoopbackListener::bind(0);
  ASSERT_TRUE(held);
  ServiceInputs busy{project, held->port(), kInstance, kToken, kPageSecret, false, false};
  auto in_use = run_project_service(runtime.executor(), busy, fake_ops, {});
  ASSERT_FALSE(in_use);
  EXPECT_EQ(in_use.error().message,
            "port " + std::to_string(held->port()) + " is in use; choose another with --port N");
  EXPECT_FALSE(fs::exists(project.service_dir / "instance.json"));
  EXPECT_FALSE(fs::exists(project.service_dir / "settings.json"));

  // Port 0 can bind anywhere, so the missing entries folder is what makes the body fail. Only the
  // prefix of the message is compared.
  fs::remove_all(project.service_dir / "entries");
  auto broken = run_project_service(runtime.executor(), ServiceInputs{project, 0, kInstance, kToken, kPageSecret, false, false},
                                    fake_ops, {});
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message.starts_with("ZU service: ")) << broken.error().message;
}

TEST_F(ProjectService, FailedReadinessLeavesTheDescriptor) {
  // Must be set before start(), because the probe reads it on the body's side without the lock.
  fake.break_probe = true;
  start(false);
  ASSERT_EQ(body.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto result = body.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "ZU service failed its readiness check");
  // Unlike a clean stop, a failed readiness check does not remove the descriptor.
  EXPECT_TRUE(fs::exists(project.service_dir / "instance.json"));
  EXPECT_TRUE(fake.opened.empty());
}

// The body over the real state files and probe, with the service lock held by this very process, as
// `start` holds it: the readiness probe must see that lock as held and the service as running.
TEST_F(ProjectService, RealStateFilesAndProbeUnderThisProcesssLock) {
  // An flock lock belongs to the open file description, so a probe that opens the file again finds
  // it locked even inside this process. LOCK_NB makes a lock held elsewhere fail the test at once
  // and not hang it.
  auto lock = open_service_state_file(project.service_dir / kLockFile, false);
  ASSERT_TRUE(lock);
  ASSERT_EQ(::flock(lock->get(), LOCK_EX | LOCK_NB), 0);
  std::vector<std::string> opened;
  ServiceBodyOps ops = service_body_ops([&](std::string_view url) { opened.emplace_back(url); });
  auto instance = new_control_token();
  auto token = new_control_token();
  ASSERT_TRUE(instance && token);
  port = free_port();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";

  // The URL line goes to descriptor 1: caught in a file while the body starts.
  std::FILE* out = std::tmpfile();
  // Flushing first sends text already buffered to the real output; otherwise it would land in the
  // temporary file and be read as the body's line. The duplicate in saved is what descriptor 1 is
  // restored from.
  std::fflush(stdout);
  const int saved = ::dup(1);
  ::dup2(::fileno(out), 1);
  ServiceInputs in{project, port, *instance, *token, kPageSecret, true, false};
  in.print_address = false;  // as a background child prints, to its log
  body = std::async(std::launch::async, [&, in] {
    return run_project_service(runtime.executor(), in, ops, testing::file_observation());
  });
  struct stat st{};
  // The file's size turns nonzero once the line has reached the descriptor. This waits up to about
  // 10 seconds, or until the body ends.
  for (int i = 0; i < 1000 && (::fstat(::fileno(out), &st) != 0 || st.st_size == 0); ++i) {
    if (body.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready) break;
  }
  ::dup2(saved, 1);
  ::close(saved);
  // The redirected descriptor shares its position with this file, which now stands after the
  // written line, so it must go back to the start. The line is at most 24 characters, newline
  // included, and fgets keeps that newline.
  std::rewind(out);
  char line[128] = {};
  std::string printed = std::fgets(line, sizeof line, out) ? line : "";
  std::fclose(out);
  // The body's own line may go to the service's log, where no secret is ever written.
  ASSERT_EQ(printed, url + "\n");

  auto descriptor = read_service_state_file(project.service_dir / kDescriptorFile);
  ASSERT_TRUE(descriptor) << descriptor.error().text();
  // Collecting the names as the object yields them makes the comparison check their order as well
  // as their presence.
  std::vector<std::string> members;
  for (const auto& [name, value] : descriptor->as_object()) members.push_back(name);
  EXPECT_EQ(members, (std::vector<std::string>{"port", "project_id", "instance_id", "pid", "token"}));
  EXPECT_EQ(descriptor->find("instance_id")->as_text(), *instance);
  EXPECT_EQ(descriptor->find("token")->as_text(), *token);
  EXPECT_NE(*instance, *token);
  // Readable and writable by the owner alone, as the file holds the control token.
  EXPECT_EQ(fs::status(project.service_dir / kDescriptorFile).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  auto settings = read_service_state_file(project.service_dir / kSettingsFile);
  ASSERT_TRUE(settings);
  EXPECT_EQ(core::compact_json(*settings), R"({"port":)" + std::to_string(port) + "}");

  JsonValue status = probe_service(project);
  EXPECT_EQ(status.find("state")->as_text(), "running") << core::compact_json(status);
  EXPECT_EQ(status.find("url")->as_text(), url);

  // The descriptor just read is the only source of the port and token for this request, so success
  // shows that it is enough for a client to reach and stop the service.
  auto stopped = service_request(*descriptor, "POST", "/api/service/stop");
  ASSERT_TRUE(stopped) << stopped.error().text();
  ASSERT_EQ(body.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto result = body.get();
  EXPECT_TRUE(result) << result.error().message;
  // The browser is opened after the URL is printed, on the body's thread: read only once it has ended.
  EXPECT_EQ(opened, std::vector<std::string>{url + "?token=" + kPageSecret});
  EXPECT_FALSE(fs::exists(project.service_dir / kDescriptorFile));
  // Between the body's end and the lock's release the service is neither running nor stopped.
  EXPECT_EQ(probe_service(project).find("state")->as_text(), "unavailable");
  // Closing the descriptor releases the lock. With the lock free and no descriptor file, the probe
  // changes from "unavailable" to "stopped".
  lock->reset();
  EXPECT_EQ(probe_service(project), service_status_document(project.project_id, "stopped"));
}

TEST_F(ProjectService, CatalogAndEntryRoutes) {
  JsonValue plan = fixture_plan();
  fs::path run = folder.add_run("one", started_event(plan));
  ProjectFolder::write(run / "files/x.txt", "hello");
  auto run_entry = register_local_run(project, run);
  auto plan_entry = register_local_plan(project, plan);
  ASSERT_TRUE(run_entry && plan_entry);
  start(false);

  // Nothing of the project without the page's secret; the bearer token of status and stop reads nothing.
  const std::string base = "/p/" + project.project_id + "/runs/" + run_entry->id;
  // The list mixes real addresses with an entry id and a project id that do not exist. All get the
  // same 401, so a client without the secret cannot learn which entries exist.
  for (const std::string& path : std::vector<std::string>{"/api/catalog", "/api/view", base + "/api/view",
                                                          "/p/" + project.project_id + "/runs/" + std::string(64, '1') + "/api/view",
                                                          "/p/" + std::string(64, '0') + "/runs/" + run_entry->id + "/"}) {
    for (const std::string& header : {std::string(), "Authorization: Bearer " + kToken + "\r\n"}) {
      auto refused = ask(port, "GET", path, header);
      ASSERT_TRUE(refused) << path;
      EXPECT_EQ(refused->status, 401) << path << header;
    }
  }
  // The page and its files are anyone's, at the root and under any entry's address, with nothing of the
  // catalog looked up; the address of an entry without its slash gets it.
  for (const std::string& path : {std::string("/"), base + "/", "/p/" + project.project_id + "/runs/" + std::string(64, '1') + "/",
                                  base + "/assets/index-Bnr4LiB8.css"}) {
    auto page = ask(port, "GET", path);
    ASSERT_TRUE(page) << path;
    EXPECT_EQ(page->status, 200) << path;
  }
  // The redirect keeps the query, so a token in the address is still there when the browser
  // follows it.
  auto unsigned_redirect = ask(port, "GET", base + "?token=" + kPageSecret);
  EXPECT_EQ(unsigned_redirect->status, 308);
  EXPECT_EQ(unsigned_redirect->field("location"), base + "/?token=" + kPageSecret);
  // A path signed under the page secret opens that path alone.
  const std::string signed_path = base + "/api/view";
  // The key depends on both the path and the secret. The same key on /api/run is refused, and so
  // is a key for the right path made with the bearer token.
  EXPECT_EQ(ask(port, "GET", signed_path + "?key=" + path_signature(kPageSecret, signed_path))->status, 200);
  EXPECT_EQ(ask(port, "GET", base + "/api/run?key=" + path_signature(kPageSecret, signed_path))->status, 401);
  EXPECT_EQ(ask(port, "GET", signed_path + "?key=" + path_signature(kToken, signed_path))->status, 401);
  // The browser's arrival with the secret removes the page the opener was given.
  auto opener_page = write_open_page(project.service_dir, "http://127.0.0.1:" + std::to_string(port) + "/?token=" + kPageSecret);
  ASSERT_TRUE(opener_page);
  // The service is given only the id part of the page's file name: the 32 characters after the
  // first five.
  const std::string opener_id = opener_page->filename().string().substr(5, 32);
  EXPECT_EQ(ask(port, "GET", "/?token=" + kPageSecret + "&open=" + opener_id)->status, 200);
  EXPECT_FALSE(fs::exists(*opener_page));
  auto index = ask_owner(port, "GET", "/api/catalog");
  auto view = ask_owner(port, "GET", "/api/view");
  ASSERT_TRUE(index && view);
  EXPECT_EQ(index->status, 200);
  EXPECT_EQ(index->field("cache-control"), "no-store");
  // At the root, /api/view is a second name for the catalog and gives the same bytes. Under an
  // entry it gives that entry's own document.
  EXPECT_EQ(index->body, view->body);
  auto doc = core::parse_json(index->body);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->find("kind")->as_text(), "zu-service-index-v1");
  EXPECT_EQ(doc->find("entries")->as_list().size(), 2u);

  const std::string plan_base = "/p/" + project.project_id + "/plans/" + plan_entry->id;
  auto redirect = ask_owner(port, "GET", base + "?x=1");
  EXPECT_EQ(redirect->status, 308);
  EXPECT_EQ(redirect->field("location"), base + "/?x=1");
  EXPECT_EQ(ask_owner(port, "GET", base)->field("location"), base + "/");

  auto page = ask_owner(port, "GET", base + "/");
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->field("content-type"), "text/html");
  auto run_view = ask_owner(port, "GET", base + "/api/view");
  EXPECT_EQ(run_view->status, 200);
  EXPECT_NE(run_view->body.find(R"("kind":"zu-viewer-run-v1")"), std::string::npos);
  auto plan_view = ask_owner(port, "GET", plan_base + "/api/view");
  EXPECT_EQ(plan_view->status, 200);
  // A plan entry's view is the registered plan itself, while a run's view is a document with its
  // own kind.
  EXPECT_EQ(*core::parse_json(plan_view->body), plan);
  EXPECT_EQ(ask_owner(port, "POST", base + "/api/view")->status, 405);  // the entry router's own refusal

  struct Case {
    std::string method, path;
    int status;
    std::string message;
  };
  // An id in capitals is not matched to the lower-case one. It is refused as a malformed address,
  // like the short id "abc" below.
  std::string upper = run_entry->id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Two different 404 texts are kept apart. A wrong project, an unknown kind such as jobs or a
  // malformed id gives kUnknownProjectEntry; a well-formed id without such an entry gives
  // kEntryUnavailable, which includes a run's id asked for under plans. The id of 64 ones served
  // the page above without a secret, yet is 404 here, because the catalog is consulted for the
  // owner.
  const std::vector<Case> cases = {
      {"GET", "/p/", 404, std::string(kUnknownProjectEntry)},
      {"GET", "/p/" + std::string(64, '0') + "/runs/" + run_entry->id + "/", 404, std::string(kUnknownProjectEntry)},
      {"GET", "/p/" + project.project_id + "/jobs/" + run_entry->id + "/", 404, std::string(kUnknownProjectEntry)},
      {"GET", "/p/" + project.project_id + "/runs/" + upper + "/", 404, std::string(kUnknownProjectEntry)},
      {"GET", "/p/" + project.project_id + "/runs/abc/", 404, std::string(kUnknownProjectEntry)},
      {"GET", "/p/" + project.project_id + "/runs/" + std::string(64, '1') + "/", 404, std::string(kEntryUnavailable)},
      {"GET", "/p/" + project.project_id + "/plans/" + run_entry->id + "/", 404, std::string(kEntryUnavailable)},
      {"POST", "/index.html", 405, std::string(kReadOnly)},
      {"GET", "/missing.txt", 404, "Viewer asset not found."},
      {"GET", "/api/nothing", 404, "Unknown viewer API route."},
  };
  for (const auto& c : cases) {
    auto a = ask_owner(port, c.method, c.path);
    ASSERT_TRUE(a) << c.path;
    EXPECT_EQ(a->status, c.status) << c.method << " " << c.path;
    auto d = core::parse_json(a->body);
    ASSERT_TRUE(d) << c.path;
    EXPECT_EQ(d->find("error")->as_text(), c.message) << c.path;
    EXPECT_EQ(a->field("x-content-type-options"), "nosniff");
  }
  // With POST the method is refused before the route is looked up, so the unknown route that gave
  // 404 to GET gives 405.
  EXPECT_EQ(ask_owner(port, "POST", "/api/nothing")->status, 405);
  // The doubled slash at the start does not stop the asset from being found.
  EXPECT_EQ(ask_owner(port, "GET", "//assets/index-Bnr4LiB8.css")->field("content-type"), "text/css");

  // Losing the catalog folder while running turns into a 422 for that request. The service goes on
  // and still accepts the stop.
  fs::remove_all(project.service_dir / "entries");
  EXPECT_EQ(ask_owner(port, "GET", "/api/catalog")->status, 422);
  stop();
}

// A service that has answered before answers as a first listing would, byte for byte, through a run
// added, one that goes on, one replaced by another run and one removed.
TEST_F(ProjectService, CatalogAnswersFollowTheRunFolders) {
  JsonValue plan = fixture_plan();
  fs::path one = folder.add_run("one", started_event(plan, "2026-03-01T10:30:05+01:00", "one"));
  fs::path two = folder.add_run("two", started_event(plan, "2026-03-01T10:31:05+01:00", "two"));
  ASSERT_TRUE(register_local_run(project, one));
  ASSERT_TRUE(register_local_plan(project, plan));
  start(false);
  // Asks the running service first, so it meets each change before the direct listing does, then
  // compares the two byte for byte. A missing answer is recorded with ADD_FAILURE because the
  // ASSERT macros cannot be used in a function that returns a value.
  auto answer_matches_a_first_listing = [&](std::string_view label) -> std::string {
    auto answer = ask_owner(port, "GET", "/api/catalog");
    if (!answer) {
      ADD_FAILURE() << label << ": no answer";
      return {};
    }
    auto listed = list_service_catalog(project);
    EXPECT_TRUE(listed) << label;
    if (listed) {
      EXPECT_EQ(answer->body, core::compact_json(service_index_value(project, *listed))) << label;
    }
    return answer->body;
  };
  // Appending leaves the first event in place, so the run goes on as the same run.
  auto append = [](const fs::path& run, JsonValue event) {
    std::string line;
    core::write_canonical(line, event);
    std::ofstream(run / "events.jsonl", std::ios::binary | std::ios::app) << line << "\n";
  };

  std::string first = answer_matches_a_first_listing("first");
  EXPECT_NE(first.find("\"name\":\"two\""), std::string::npos);  // registered by the walk
  EXPECT_EQ(answer_matches_a_first_listing("unchanged"), first);

  folder.add_run("three", started_event(plan, "2026-03-01T10:32:05+01:00", "three"));
  EXPECT_NE(answer_matches_a_first_listing("added").find("\"name\":\"three\""), std::string::npos);

  JsonValue finished = event("run_finished", R"({"ok":true})");
  finished.as_object().erase("plan");  // as the first event: the fixture's plan carries no digest
  append(one, finished);
  EXPECT_NE(answer_matches_a_first_listing("finished").find("\"state\":\"succeeded\""), std::string::npos);

  // The folder keeps its name, but its events file is overwritten with a start event of another
  // invocation. The entry registered for the earlier run no longer matches and is listed as
  // unavailable.
  JsonValue other = started_event(plan, "2026-03-01T10:33:05+01:00", "two");
  other.as_object()["invocation_id"] = "inv-replacing";
  std::string line;
  core::write_canonical(line, other);
  ProjectFolder::write(two / "events.jsonl", line + "\n");
  EXPECT_NE(answer_matches_a_first_listing("replaced").find("\"state\":\"unavailable\""), std::string::npos);

  fs::remove_all(two);
  fs::remove_all(one);
  std::string removed = answer_matches_a_first_listing("removed");
  // The five are the plan, one, two, three and the run that replaced two in its folder.
  EXPECT_EQ(core::parse_json(removed)->find("entries")->as_list().size(), 5u);  // removed runs stay listed as unavailable
  stop();
}

TEST(CheckBearer, ExactSchemeAndLength) {
  const std::string token = "abc";
  struct Case {
    HeaderList headers;
    bool accepted;
  };
  // The header's name is matched in either case, and the first such header decides: a good one
  // after a bad one does not help. "ab" and "abcd" miss the length by one, while "ab\x80" has the
  // right three bytes and fails on content alone. A tab does not count as the blank after the
  // scheme.
  const std::vector<Case> cases = {
      {{{"Authorization", "Bearer abc"}}, true},
      {{{"authorization", "Bearer abc"}, {"Authorization", "Bearer x"}}, true},
      {{{"Authorization", "Bearer x"}, {"Authorization", "Bearer abc"}}, false},
      {{{"Authorization", "Bearer abcd"}}, false},
      // On the wire a trailing blank is optional white space the parser drops; as a value it is refused.
      {{{"Authorization", "Bearer abc "}}, false},
      {{{"Authorization", "Bearer  abc"}}, false},
      {{{"Authorization", "Bearer ab"}}, false},
      {{{"Authorization", "Bearer\tabc"}}, false},
      {{{"Authorization", "Bearer ab\x80"}}, false},
      {{{"Authorization", ""}}, false},
      {{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(check_bearer(c.headers, token), c.accepted);
}

}  // namespace
}  // namespace zu::viewer
