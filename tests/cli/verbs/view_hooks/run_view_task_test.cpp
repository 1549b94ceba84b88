// The run's own viewer task: the "view" row, the browser through a fake opener, one notice when
// serving fails on its own and none when the task is released, over a fake viewer on a loopback
// listener and over the real viewer of a run folder. Each case runs in a child with its output captured.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "../../../viewer/http/raw_client.hpp"
#include "../../child_run.hpp"
#include "cli/verbs/view_hooks/run_view_task.hpp"
#include "runtime/async/stop_signal.hpp"
#include "scratch_dir.hpp"
#include "viewer/http/listener.hpp"

namespace zu::cli {
namespace {

using namespace std::chrono_literals;

// Serves nothing, but holds a bound loopback listener until it is destroyed; serving fails when asked.
class FakeViewer final : public ServedRunViewer {
 public:
  // The test body, the viewer and the waiting coroutine each hold this through a shared_ptr, so
  // the flags can still be read after the viewer is gone.
  struct Shared {
    runtime::StopSignal ended;
    std::atomic<bool> failed{false};
    // Set on a failure and on a plain release alike, so it says that the wait is over, not how it
    // ended.
    std::atomic<bool> served{false};  // the serving wait has completed
  };
  // url_ reads listener_, not the moved-from parameter. This works because members are initialised
  // in the order of their declaration, and listener_ is declared before url_.
  explicit FakeViewer(viewer::LoopbackListener listener, std::shared_ptr<Shared> shared)
      : listener_(std::move(listener)), url_(listener_.url()), shared_(std::move(shared)) {}
  // Destruction ends the wait through the same signal as a failure does; what tells the two apart
  // is the failed flag. The members go after this body, so the listener is still bound when the
  // signal is raised.
  ~FakeViewer() override { shared_->ended.raise(); }
  const std::string& url() const override { return url_; }
  // Hands a copy of the pointer to a static coroutine. A member coroutine would keep using this,
  // and the wait resumes because the viewer is being destroyed.
  boost::asio::awaitable<core::Result<void>> served() override { return wait(shared_); }

 private:
  static boost::asio::awaitable<core::Result<void>> wait(std::shared_ptr<Shared> shared) {
    co_await runtime::StopWait(shared->ended.subscribe());
    shared->served = true;
    if (shared->failed) co_return core::fail(core::ErrorClass::Io, "the listener broke");
    co_return core::Result<void>{};
  }
  viewer::LoopbackListener listener_;
  std::string url_;
  std::shared_ptr<Shared> shared_;
};

// Polls every 5 ms until done() holds or the limit passes. The last call after the loop counts a
// condition that came true during the final sleep, and gives a zero limit one check.
template <typename F>
bool wait_until(F done, std::chrono::milliseconds limit = 10s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

// A file that cannot be opened reads as an empty text, which then shows up in the caller's
// comparison.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::uint16_t port_of(const std::string& url) {
  return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
}

// A fake xdg-open that writes what it was given into `record`.
std::filesystem::path fake_opener(const std::filesystem::path& dir, const std::filesystem::path& record) {
  auto script = dir / "xdg-open";
  // The record is written under another name and then moved, so once the file exists it is
  // complete; the test waits for just that. The temporary stream closes at the end of this
  // statement, before the script can be run.
  std::ofstream(script) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << record.string() << ".tmp' && mv '"
                        << record.string() << ".tmp' '" << record.string() << "'\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  return script;
}

// Each case runs in a child whose whole output is compared, so what the child finds out goes
// through the facts file instead. Codes 10 to 14 tell which step failed.
TEST(RunViewTask, RowBrowserAndOneNoticeOverAFakeViewer) {
  struct Case {
    bool open;
    bool fail;
  };
  for (Case c : {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
    testing::ScratchDir dir;
    const auto opened = dir.path() / "opened", facts = dir.path() / "facts";
    const auto opener = fake_opener(dir.path(), opened);
    std::string url;
    auto child = testing::run_in_child([&] {
      auto rt = runtime::Runtime::start("zu-test", 2);
      if (!rt) return 10;
      auto shared = std::make_shared<FakeViewer::Shared>();
      StartRunViewer start = [&](runtime::Runtime&, const std::filesystem::path&)
          -> core::Result<std::unique_ptr<ServedRunViewer>> {
        // Port 0 lets the system pick a free port, so the cases cannot collide with each other or
        // with another process.
        auto listener = viewer::LoopbackListener::bind(0);
        if (!listener) return core::fail(core::ErrorClass::Io, "bind");
        return std::make_unique<FakeViewer>(std::move(*listener), shared);
      };
      auto task = run_view_task(start, **rt, dir.path(), c.open, opener.string());
      if (!task) return 11;
      std::ofstream out(facts);
      out << (*task)->address() << "\n";
      if (c.fail) {
        // The flag must be set before the signal is raised, because the coroutine reads it as soon
        // as it wakes.
        shared->failed = true;
        shared->ended.raise();
        // Another failure report may not come: the serving task ends with the first.
        if (!wait_until([&] { return shared->served.load(); })) return 12;
      }
      if (c.open && !wait_until([&] { return std::filesystem::exists(opened); })) return 13;
      // Taken now, since the address belongs to the task and the reset below destroys it.
      const std::uint16_t port = port_of((*task)->address());
      // Expected to be listening in all four cases: after a failure the task must still hold its
      // viewer, whose listener closes with it.
      out << (viewer::testing::RawClient(port).connected() ? "listening" : "closed") << "\n";
      // Acts on the pointer inside the result, so it destroys the task and leaves the result in
      // place.
      task->reset();
      // Returns at once when the case failed earlier; otherwise it waits until the release has
      // ended the serving wait.
      if (!wait_until([&] { return shared->served.load(); })) return 14;
      out << (viewer::testing::RawClient(port).connected() ? "listening" : "closed") << "\n";
      (*rt)->shutdown();
      return 0;
    });
    // The two flags print as digits, so 10 means a browser was asked for and serving did not fail.
    ASSERT_EQ(child.status, 0) << c.open << c.fail << child.err;
    std::ifstream in(facts);
    std::string address, before, after;
    std::getline(in, address);
    std::getline(in, before);
    std::getline(in, after);
    EXPECT_TRUE(address.starts_with("http://127.0.0.1:")) << address;
    EXPECT_EQ(child.out, "view      " + address + "\n");
    EXPECT_EQ(before, "listening");
    EXPECT_EQ(after, "closed");
    // Release raises the same signal as a failure, yet must print nothing.
    EXPECT_EQ(child.err, c.fail ? "zezuv-ud: viewer stopped; the workflow will continue.\n" : "") << c.open << c.fail;
    if (c.open) {
      // The opener is given a page that leads to the address, never the address itself.
      const std::string page = read_file(opened);
      EXPECT_EQ(page.find(address), std::string::npos) << page;
      // The address names the page, which its viewer removes once the browser arrives with it.
      const std::string name = std::filesystem::path(page).filename().string();
      // The address sits inside an HTML attribute, so its ampersand is expected as an entity. The
      // open value is the page's file name without five characters at each end: a name of 20
      // characters leaves its middle 10.
      const std::string onward = address + (address.find('?') == std::string::npos ? "?" : "&amp;") + "open=" +
                                 name.substr(5, name.size() - 10);
      EXPECT_NE(read_file(page).find("content=\"0;url=" + onward + "\""), std::string::npos) << page;
      // No browser follows the page here, so nothing else would remove it.
      std::filesystem::remove(page);
    } else {
      EXPECT_FALSE(std::filesystem::exists(opened));
    }
  }
}

// Written into plan.json and into both event lines, so that they name the same plan.
const std::string kPlanDigest(64, 'a');

// Adds the members common to both events to the event's own ones. The newline matters, as the
// events file holds one JSON value per line.
std::string event_line(std::string_view name, std::string_view members, int offset) {
  core::JsonValue e = *core::parse_json(members);
  auto& o = e.as_object();
  o.emplace("kind", "zu-run-events-v1");
  o.emplace("event", name);
  o.emplace("invocation_id", "inv-1");
  o.emplace("plan", kPlanDigest);
  o.emplace("offset_ms", offset);
  return core::compact_json(e) + "\n";
}

TEST(RunViewTask, ServesTheRunFolderUntilReleased) {
  testing::ScratchDir dir;
  const auto folder = dir.path() / "run";
  std::filesystem::create_directories(folder);
  core::JsonValue plan = *core::parse_json(read_file(std::string(ZU_FIXTURES_DIR) + "/viewer/plan-group.json"));
  plan.as_object().emplace("plan", kPlanDigest);
  std::ofstream(folder / "plan.json") << core::compact_json(plan);
  std::ofstream(folder / "events.jsonl") << event_line("run_started", R"({"started_at":"2026-03-01T09:30:05.000Z"})", 0)
                                         << event_line("node_started", R"({"id":"card.draw#1"})", 1);
  const auto facts = dir.path() / "facts";
  auto child = testing::run_in_child([&] {
    auto rt = runtime::Runtime::start("zu-test", 2);
    if (!rt) return 10;
    std::ofstream out(facts);
    // A folder that does not exist must be refused without a word: the checks at the end allow one
    // line of output in total and no error text.
    auto missing = run_view_task(start_run_viewer, **rt, dir.path() / "absent", false);
    out << (missing ? "started" : "refused") << "\n";
    auto task = run_view_task(start_run_viewer, **rt, folder, false);
    if (!task) return 11;
    const std::string address = (*task)->address();
    const std::uint16_t port = port_of(address);
    for (std::string path : {"/api/run", "/api/snapshot"}) {
      viewer::testing::RawClient client(port);
      // The address's secret, as a script of the owner would send it.
      const std::string secret = address.substr(address.find("?token=") + 7);
      client.send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nAuthorization: Bearer " +
                  secret + "\r\n\r\n");
      auto answer = client.read_answer(false);
      // Gives "200 1" for a good answer and "0 0" when none came.
      out << (answer ? answer->status : 0) << " " << (answer && answer->body.find("zu-viewer-run-v1") != std::string::npos)
          << "\n";
    }
    // No wait follows this reset, so the listener must be closed by the time it returns.
    task->reset();
    out << (viewer::testing::RawClient(port).connected() ? "listening" : "closed") << "\n";
    (*rt)->shutdown();
    return 0;
  });
  ASSERT_EQ(child.status, 0) << child.err;
  std::ifstream in(facts);
  std::string missing, run, snapshot, after;
  std::getline(in, missing);
  std::getline(in, run);
  std::getline(in, snapshot);
  std::getline(in, after);
  EXPECT_EQ(missing, "refused");
  EXPECT_EQ(run, "200 1");
  EXPECT_EQ(snapshot, "200 1");
  EXPECT_EQ(after, "closed");
  EXPECT_TRUE(child.out.starts_with("view      http://127.0.0.1:")) << child.out;
  EXPECT_NE(child.out.find("/?token="), std::string::npos) << child.out;
  EXPECT_EQ(std::count(child.out.begin(), child.out.end(), '\n'), 1) << child.out;
  EXPECT_EQ(child.err, "");
}

}  // namespace
}  // namespace zu::cli
