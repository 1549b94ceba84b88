// The Codex adapter through the provider registry on a real runtime, against the scripted fake Codex
// program: start-up and reuse, turns and their failures, time limits, cancellation, and the close.
// Every case runs under the reaping launcher, and each checks that no folder or group is left.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/json/json.hpp"
#include "providers/codex/codex_adapter.hpp"
#include "providers/registry/provider_registry.hpp"
#include "runtime/async/deadline.hpp"
#include "runtime/async/race.hpp"
#include "runtime/async/runtime.hpp"
#include "test_calls.hpp"

namespace zu::providers {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using core::JsonValue;
using namespace std::chrono_literals;

// Takes the parse as good, so it is meant for JSON literals written in the cases themselves.
JsonValue session_json(std::string_view text) { return core::parse_json(text).value(); }

// Each case gets its own folder, log, script, runtime and child registry. A case writes the
// scenario, calls build, makes calls, then reads back from the log what the fake was started with
// and what it received. The environment variables set here are how the fake finds its log and its
// script, so they must be in place before the first call starts a process.
class CodexFake : public ::testing::Test {
 protected:
  // SIGPIPE is ignored because a write to a pipe whose reader has exited would otherwise end the
  // whole test process; ignored, the write fails with EPIPE.
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    // mkdtemp writes the chosen name over the six X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char pattern[] = "/tmp/codex-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // Session folders go to a subfolder of their own through TMPDIR, apart from the log, the
    // script and the pictures that the cases put in dir_.
    tmp_ = dir_ / "tmp";
    fs::create_directory(tmp_);
    ::setenv("TMPDIR", tmp_.c_str(), 1);
    ::setenv("FAKE_CODEX_LOG", (dir_ / "log.jsonl").c_str(), 1);
    ::setenv("FAKE_CODEX_SCENARIO", (dir_ / "scenario.json").c_str(), 1);
    // Never to reach Codex.
    ::setenv("OPENAI_API_KEY", "sk-test-secret", 1);
    ::setenv("CODEX_API_KEY", "codex-secret", 1);
    ::setenv("NQ_BASE_URL", "http://127.0.0.1:9", 1);
    // Gives the fake a valid, empty script, so a case that needs no special behaviour can go
    // straight to build.
    scenario("{}");
    auto rt = runtime::Runtime::start("codex-test", 2);
    ASSERT_TRUE(rt.has_value());
    runtime_ = std::move(*rt);
  }

  // The order matters: the close comes first, because a live session still owns a folder and a
  // process group and both checks would fail; the runtime goes last, because the close runs on its
  // executor. A case that has already closed resets registry_, which skips the second close.
  void TearDown() override {
    if (registry_) close();
    EXPECT_TRUE(children_.groups().empty());
    EXPECT_EQ(codex_folders(), 0u);
    runtime_->shutdown();
    runtime_.reset();
    ::unsetenv("TMPDIR");
    for (const char* name : {"FAKE_CODEX_LOG", "FAKE_CODEX_SCENARIO", "OPENAI_API_KEY", "CODEX_API_KEY", "NQ_BASE_URL"})
      ::unsetenv(name);
    // With an error code, a failed removal is passed over and does not throw out of the teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The temporary stream is flushed and closed at the end of the statement, so the script is
  // complete on disk before a later call starts a process. Writing again replaces the whole
  // script, for processes started after that.
  void scenario(std::string_view text) { std::ofstream(dir_ / "scenario.json") << text; }

  // Replaces any earlier registry, which the cases close first so that no session outlives its
  // adapter. children_ is shared by all builds of a case, so a group left by an earlier adapter
  // still shows in the final check. The setting is either a program path or the text that says why
  // there is none.
  void build(CodexLimits limits = {}, CodexSetting setting = fs::path(ZU_FAKE_CODEX), UnixClock clock = unix_seconds_now) {
    registry_ = std::make_unique<ProviderRegistry>();
    register_codex_adapter(*registry_, std::move(setting), limits, std::move(clock), &children_);
  }

  // Only the cases about a limit set it tight; the others leave room for a loaded machine, where a
  // 64 MiB listing or flood under the sanitizers takes seconds.
  static CodexLimits quick() {
    CodexLimits l;
    l.start = 60s;
    l.finish = 60s;
    l.collect = 300ms;
    l.listing = 60s;
    // Short stop waits keep the case with a Codex that ignores SIGTERM quick: its script asks for
    // a linger of 30 seconds.
    l.stop = CodexStopLimits{300ms, 300ms};
    return l;
  }

  runtime::CallAdapter& adapter(std::string_view capability = "image.generate") {
    const runtime::RegistryEntry* entry = registry_->get(capability, "codex");
    EXPECT_NE(entry, nullptr);
    return *entry->call_adapter();
  }

  template <class F>
  auto run(F make) {
    // Blocks the test thread until the coroutine ends and rethrows what it threw. That wait is
    // also what keeps captures valid: a coroutine lambda reads its captures from the closure
    // object, here the parameter make, which must live until the coroutine is done. For the same
    // reason the callers may capture their locals by reference.
    return asio::co_spawn(runtime_->executor(), make(), asio::use_future).get();
  }

  runtime::ExchangeResult call(const runtime::CallInput& input) {
    auto& a = adapter(input.capability);
    return run([&]() -> asio::awaitable<runtime::ExchangeResult> { co_return co_await a.call(input); });
  }

  // The call dropped once the predicate holds (and a little later); true when it was still running then.
  template <class P>
  bool call_dropped(const runtime::CallInput& input, P predicate) {
    auto& a = adapter(input.capability);
    // Polls every 5 ms on the runtime, without holding one of its threads. The 20 s cap keeps a
    // predicate that does not come true from hanging the run.
    auto until = [&]() -> asio::awaitable<void> {
      for (auto end = std::chrono::steady_clock::now() + 20s; !predicate() && std::chrono::steady_clock::now() < end;)
        co_await runtime::sleep_for(5ms);
      // A call that must not end has no event to wait on: a short real wait gives a wrong end its chance.
      co_await runtime::sleep_for(100ms);
    };
    return run([&]() -> asio::awaitable<bool> {
      // The call is the first entrant and the watcher the second, so index 1 means the watcher
      // finished while the call was still going. An index of 0 means the call ended by itself,
      // which the cancellation cases count as a failure.
      auto won = co_await runtime::race(runtime::RaceOrder::Fixed, a.call(input), until());
      co_return won.index() == 1;
    });
  }

  // Needs the runtime alive, and leaves registry_ set. Cases that close by hand therefore either
  // reset it or build a new one, so that the teardown does not close the same registry twice.
  void close() {
    run([&]() -> asio::awaitable<bool> { co_return co_await close_providers(*registry_); });
  }

  // Reads the whole log afresh at each call and keeps the entries of one event, in the order they
  // were written. A missing log gives an empty list, so a poll may begin before the fake has
  // started.
  std::vector<JsonValue> log(std::string_view event) const {
    std::vector<JsonValue> out;
    std::ifstream in(dir_ / "log.jsonl");
    std::string line;
    while (std::getline(in, line)) {
      // A line that does not parse is skipped. That matters while polling, since the last line may
      // be only half written; the next poll reads it whole.
      auto v = core::parse_json(line);
      if (v && v->find("event") && v->find("event")->as_text() == event) out.push_back(std::move(*v));
    }
    return out;
  }
  // Used to show that no process was started: the fake logs its start, so without a log file none
  // got that far.
  bool logged_anything() const { return fs::exists(dir_ / "log.jsonl"); }

  // The messages Codex received with this method.
  std::vector<JsonValue> received(std::string_view method) const {
    // Each "line" entry holds, as text, one raw line that Codex was sent, so it is parsed a second
    // time here. Messages without a method, such as answers to Codex's own requests, drop out.
    std::vector<JsonValue> out;
    for (auto& entry : log("line")) {
      auto v = core::parse_json(entry.find("line")->as_text());
      if (v && v->is_object() && v->find("method") && v->find("method")->is_text() && v->find("method")->as_text() == method)
        out.push_back(std::move(*v));
    }
    return out;
  }
  // The mode tells the two kinds of process apart: "mcp" is the short listing of servers,
  // "app-server" the long-lived session. The count covers the whole log, across every process
  // started since the log was last removed.
  std::size_t starts(std::string_view mode) const {
    std::size_t n = 0;
    for (auto& e : log("start")) n += e.find("mode")->as_text() == mode;
    return n;
  }
  // Polls the log until the predicate holds; for what Codex sees after a call has returned.
  template <class P>
  bool eventually(P predicate) const {
    for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
      if (predicate()) return true;
      std::this_thread::sleep_for(5ms);
    }
    // One last look after the deadline, so a predicate that came true during the final sleep still
    // counts.
    return predicate();
  }

  // Counts by the name prefix, so other entries in the temporary folder do not matter.
  std::size_t codex_folders() const {
    std::size_t n = 0;
    for (auto& e : fs::directory_iterator(tmp_)) n += e.path().filename().string().starts_with("zezuv-ud-codex-");
    return n;
  }

  // The bytes arrive as a view made from a literal, which ends at the first zero byte, so the
  // sample pictures contain none. They carry only the leading marks of their format.
  fs::path picture(std::string_view name, std::string_view bytes) const {
    fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

  // The last two arguments form the route that the refusal texts quote as imagegen@codex.
  static runtime::CallInput request(std::string_view capability, std::string_view body) {
    return testing::call_input(capability, body, "imagegen", "codex");
  }

  // Gives text for a good result too, so it can be streamed into an assertion message whichever
  // way the call ended.
  static std::string error_text(const runtime::ExchangeResult& r) { return r ? std::string("(ok)") : r.error().message(); }
  template <class V>
  static bool is(const runtime::ExchangeResult& r) {
    // False for a good result, so a case that expects an error kind also fails when the call
    // succeeds.
    return !r && std::holds_alternative<V>(r.error().value);
  }

  fs::path dir_;
  fs::path tmp_;
  // Declared before registry_ and so destroyed after it, because the adapter is handed a pointer
  // to it in build.
  core::ChildGroupRegistry children_;
  std::unique_ptr<runtime::Runtime> runtime_;
  std::unique_ptr<ProviderRegistry> registry_;
};

// The spaces around the words are deliberate: the prompt has to reach Codex with them still there.
constexpr std::string_view kPrompt = R"({"prompt":"  a red fox  "})";

// Read by getline, whose sentry turns the ESRCH of a process reaped mid-read into a failed stream; a
// bare streambuf read throws it instead.
bool process_gone(pid_t pid) {
  // A killed process that has not been reaped yet still has its /proc entry, in state Z, and
  // counts as gone here. Without that, the result would depend on how soon its parent collects it.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text) || text.empty()) return true;
  // The command name sits in parentheses and may itself contain one, so the search starts from the
  // end. In "12 (x) Z 1" the last parenthesis is at index 5 and the state letter at index 7.
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// What a descriptor names, as /proc shows it ("pipe:[123]"); empty once it names nothing.
std::string descriptor_target(const fs::path& link) {
  // The number in a pipe's name identifies the pipe across processes, and both of its ends show
  // the same name. That lets a case find, among its own descriptors, the other end of a pipe seen
  // in the child.
  std::error_code ec;
  fs::path target = fs::read_symlink(link, ec);
  return ec ? std::string() : target.string();
}

// A descriptor that closes during the walk gives an empty name, which does not match a real
// target, so the walk needs no locking against the runtime's threads.
bool this_process_holds(const std::string& target) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec))
    if (descriptor_target(entry.path()) == target) return true;
  return false;
}

// Covers the full good path: one listing and one server for three calls, the exact command lines,
// the environment and descriptors the child gets, the handshake, and one thread and one turn for
// each call.
TEST_F(CodexFake, ThreeCallsAtOnceShareOneSessionStartedWithScrubbedSwitches) {
  // One plain name, one server already off and one name with a space: the three forms the switches
  // have to deal with.
  scenario(R"({"mcp":{"servers":[{"name":"docs"},{"name":"off","enabled":false},{"name":"my server"}]}})");
  build(quick());
  auto input = request("image.generate", kPrompt);
  auto results = run([&]() -> asio::awaitable<std::vector<runtime::ExchangeResult>> {
    auto& a = adapter();
    auto ex = co_await asio::this_coro::executor;
    // All three are spawned before the first wait, so they meet while no session exists yet and
    // have to share a single start-up.
    auto one = asio::co_spawn(ex, a.call(input), asio::use_future);
    auto two = asio::co_spawn(ex, a.call(input), asio::use_future);
    auto three = asio::co_spawn(ex, a.call(input), asio::use_future);
    std::vector<runtime::ExchangeResult> out;
    // Sleeps between looks because a plain get() here would block a runtime thread that the calls
    // themselves need.
    for (auto* f : {&one, &two, &three}) {
      while (f->wait_for(0s) != std::future_status::ready) co_await runtime::sleep_for(2ms);
      out.push_back(f->get());
    }
    co_return out;
  });
  for (auto& r : results) {
    ASSERT_TRUE(r.has_value()) << error_text(r);
    const runtime::ProviderOutput* image = r->output("image");
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->media_type, "image/png");
    EXPECT_TRUE(adapter().check_answer(input, *r).has_value());
    ASSERT_TRUE(r->usage.has_value());
    EXPECT_EQ(r->usage->input_tokens, 12u);
    EXPECT_EQ(r->usage->cached_input_tokens, 3u);
    EXPECT_EQ(r->usage->output_tokens, 7u);
    EXPECT_EQ(r->usage->runtime, "codex 0.50.0");
    EXPECT_EQ(r->usage->agent_model, "gpt-5.1-codex");
  }
  EXPECT_TRUE(adapter().billed_by_plan());
  EXPECT_EQ(starts("mcp"), 1u);
  ASSERT_EQ(starts("app-server"), 1u);

  // Command lines are compared whole, so the order of these switches counts as well as their text.
  // Both kinds of process get them.
  const std::vector<std::string> fixed = {
      "notify=[]", "features.memories=false", "features.hooks=false", "features.apps=false", "features.plugins=false",
      "features.shell_tool=false", "features.unified_exec=false", "features.multi_agent=false",
      "features.browser_use=false", "features.computer_use=false", "features.in_app_browser=false",
      "features.view_image=false", "features.goals=false", "features.sleep_tool=false", "features.tool_suggest=false",
      "features.skill_search=false", "web_search=\"disabled\""};
  auto argv_of = [](const JsonValue& start) {
    std::vector<std::string> out;
    for (auto& a : start.find("argv")->as_list()) out.push_back(a.as_text());
    return out;
  };
  // Built in steps: the server's line copies the switches while the list holds nothing else, and
  // only then are the listing's own words added. Swapping the two would put "mcp list --json" into
  // the server's line.
  std::vector<std::string> listing;
  for (auto& s : fixed) listing.insert(listing.end(), {"-c", s});
  std::vector<std::string> server = {"app-server"};
  server.insert(server.end(), listing.begin(), listing.end());
  // The server called off is already disabled and gets no switch. The name with a space is quoted,
  // since a bare TOML key cannot contain one.
  server.insert(server.end(), {"-c", "mcp_servers.docs.enabled=false", "-c", "mcp_servers.\"my server\".enabled=false"});
  listing.insert(listing.end(), {"mcp", "list", "--json"});
  for (auto& start : log("start")) {
    const bool mcp = start.find("mode")->as_text() == "mcp";
    EXPECT_EQ(argv_of(start), mcp ? listing : server);
    EXPECT_TRUE(fs::path(start.find("cwd")->as_text()).filename().string().starts_with("zezuv-ud-codex-"));
    EXPECT_EQ(fs::path(start.find("cwd")->as_text()).parent_path(), tmp_);
    // Only the three standard streams: no other descriptor of the test process leaks into Codex.
    EXPECT_EQ(core::compact_json(*start.find("fds")), "[0,1,2]");
    // Codex leads its own process group, so a signal to the group reaches its children too and
    // leaves the test process out.
    EXPECT_EQ(start.find("pgid")->as_u64(), start.find("pid")->as_u64());
    std::set<std::string> env;
    for (auto& n : start.find("env")->as_list()) env.insert(n.as_text());
    // The scrubbed names include keys put into the environment by the set-up; the checks after it
    // show that the rest of the environment still goes through.
    for (std::string_view gone : kCodexScrubbed) EXPECT_FALSE(env.contains(std::string(gone))) << gone;
    EXPECT_TRUE(env.contains("FAKE_CODEX_LOG"));
    EXPECT_TRUE(env.contains("PATH"));
  }

  // Requests are numbered from 1 over the session: initialize is 1 and account/read is 2, while
  // initialized is a notification and carries no id.
  auto init = received("initialize");
  ASSERT_EQ(init.size(), 1u);
  EXPECT_EQ(core::compact_json(init[0]),
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"zezuv-ud","version":"0.5.0"}}})");
  EXPECT_EQ(core::compact_json(received("initialized").at(0)), R"({"jsonrpc":"2.0","method":"initialized"})");
  EXPECT_EQ(core::compact_json(received("account/read").at(0)), R"({"jsonrpc":"2.0","id":2,"method":"account/read","params":{}})");
  // The session is shared but the threads are not: each call opens its own, read-only and without
  // approvals.
  auto threads = received("thread/start");
  ASSERT_EQ(threads.size(), 3u);
  const JsonValue& tp = *threads[0].find("params");
  EXPECT_EQ(tp.find("sandbox")->as_text(), "read-only");
  EXPECT_EQ(tp.find("approvalPolicy")->as_text(), "never");
  EXPECT_TRUE(tp.find("ephemeral")->as_bool());
  EXPECT_TRUE(fs::path(tp.find("cwd")->as_text()).filename().string().starts_with("zezuv-ud-codex-"));
  auto turns = received("turn/start");
  ASSERT_EQ(turns.size(), 3u);
  const JsonValue& up = *turns[0].find("params");
  // The prompt stands at the very end between its marks, spaces kept. With no input pictures, the
  // text must not mention referenced paths at all.
  const std::string text = up.find("input")->as_list()[0].find("text")->as_text();
  EXPECT_TRUE(text.ends_with("\n\n<prompt>\n  a red fox  \n</prompt>")) << text;
  EXPECT_NE(text.find("Set transparent_background to false."), std::string::npos);
  EXPECT_EQ(text.find("referenced_image_paths"), std::string::npos);
  EXPECT_EQ(up.find("effort")->as_text(), "low");
  EXPECT_EQ(up.find("serviceTierForTurn")->as_text(), "default");
  // Each image ends its turn early.
  std::set<std::string> interrupted;
  // These ids are text built from the turn id, so they cannot collide with the numbered requests.
  // A set is used because the three turns may end in any order.
  for (auto& i : received("turn/interrupt")) interrupted.insert(i.find("id")->as_text());
  EXPECT_EQ(interrupted, (std::set<std::string>{"interrupt-turn-1", "interrupt-turn-2", "interrupt-turn-3"}));

  // The listing's group has already gone; the one left is the server, which stays up for later
  // calls until the close.
  EXPECT_EQ(children_.groups().size(), 1u);
  close();
  registry_.reset();
  // An orderly Codex leaves at the end of its input, before any signal.
  EXPECT_EQ(log("eof").size(), 1u);
  EXPECT_TRUE(log("signal").empty());
}

// Pictures are numbered by their place in the request, the main image first and then the
// references, and the ending follows the media type: image/jpeg becomes picture-02.jpg.
TEST_F(CodexFake, EditsPlaceNumberedPicturesAndNameThemInThePrompt) {
  build(quick());
  auto png = picture("a.png", "\x89PNG....");
  auto jpg = picture("b.jpg", "\xff\xd8\xff....");
  auto webp = picture("c.webp", "RIFF....WEBP");
  auto input = request("image.edit",
                       R"({"prompt":"make it blue","background":"transparent","image":{"file":"d1"},)"
                       R"("references":[{"file":"d2"},{"file":"d3"}]})");
  // The key is the id that the request's "file" fields refer to, which is how a call finds its
  // pictures.
  input.files.emplace("d1", runtime::CallFile{"d1", "image/png", 8, png});
  input.files.emplace("d2", runtime::CallFile{"d2", "image/jpeg", 8, jpg});
  input.files.emplace("d3", runtime::CallFile{"d3", "image/webp", 8, webp});
  auto r = call(input);
  ASSERT_TRUE(r.has_value()) << error_text(r);
  // The picture is opaque, asked for transparent: the output check says so.
  EXPECT_FALSE(adapter("image.edit").check_answer(input, *r).has_value());
  // The paths in the prompt must lie in the folder the thread was started in, so the expected text
  // is built from the cwd that Codex was given.
  auto cwd = received("thread/start").at(0).find("params")->find("cwd")->as_text();
  auto text = received("turn/start").at(0).find("params")->find("input")->as_list()[0].find("text")->as_text();
  EXPECT_NE(text.find("Set transparent_background to true. Set referenced_image_paths to these input images, in this order: `" +
                      cwd + "/picture-01.png`, `" + cwd + "/picture-02.jpg`, `" + cwd + "/picture-03.webp`."),
            std::string::npos)
      << text;
}

TEST_F(CodexFake, BadRequestsAreRefusedBeforeAnyProcessStarts) {
  build(quick());
  auto gif = picture("a.gif", "GIF89a...");
  auto empty = picture("empty.png", "");
  // An empty contract keeps the one that the request helper sets.
  struct Case {
    std::string capability;
    std::string body;
    std::string contract;
    std::string text;
  };
  // Some requests break more than one rule, and the text shows which check comes first. The last
  // one has one image and five references, so six pictures; it is refused for the count, although
  // its image is a GIF and the references have no files. In the same way the mask is refused
  // before the GIF.
  const std::vector<Case> cases = {
      {"video.generate", R"({"prompt":"x"})", "", "imagegen@codex is not a video.generate route this adapter serves"},
      {"image.generate", R"({"prompt":"x"})", R"({"adapter":"zu-codex-image-v1","adapter_behavior":"1"})",
       "imagegen@codex is not a image.generate route this adapter serves"},
      {"image.generate", R"({"prompt":"   "})", "", "an image call needs its prompt as text"},
      {"image.generate", R"({"prompt":"x","size":"1024x1024"})", "",
       "Codex image generation takes no exact size: use size auto, and zu/image.resize@1 after it"},
      {"image.edit", R"({"prompt":"x","image":{"file":"gif"}})", "", "image is image/gif; Codex takes PNG, JPEG or WebP"},
      {"image.edit", R"({"prompt":"x","image":{"file":"empty"}})", "", "image has no bytes to send"},
      {"image.generate", R"({"prompt":"x","references":[{"file":"gone"}]})", "", "references[0] has no bytes to send"},
      {"image.edit", R"({"prompt":"x","image":{"file":"gif"},"mask":{"file":"gif"}})", "", "Codex image edits take no mask"},
      {"image.edit",
       R"({"prompt":"x","image":{"file":"gif"},"references":[{"file":"a"},{"file":"b"},{"file":"c"},{"file":"d"},{"file":"e"}]})",
       "", "Codex takes at most 5 input pictures"},
  };
  for (const auto& c : cases) {
    auto input = request(c.capability, c.body);
    if (!c.contract.empty()) input.route.contract = session_json(c.contract);
    input.files.emplace("gif", runtime::CallFile{"gif", "image/gif", 9, gif});
    input.files.emplace("empty", runtime::CallFile{"empty", "image/png", 0, empty});
    // There is no video.generate entry to fetch, so that case goes to the image adapter, while the
    // input still names the capability it does not serve.
    const runtime::RegistryEntry* entry = registry_->get(c.capability == "video.generate" ? "image.generate" : c.capability, "codex");
    auto& a = *entry->call_adapter();
    auto r = run([&]() -> asio::awaitable<runtime::ExchangeResult> { co_return co_await a.call(input); });
    ASSERT_TRUE(is<runtime::ProviderError::InvalidRequest>(r)) << c.body << ": " << error_text(r);
    EXPECT_EQ(r.error().message(), c.text) << c.body;
  }
  // One check after the loop covers all the cases, since any start would have left a log.
  EXPECT_FALSE(logged_anything());
}

TEST_F(CodexFake, StartUpFailuresTheUserMustFixAreRemembered) {
  // servers is how many app-server processes may start: 1 where the listing worked and the account
  // was the problem, 0 where the listing itself failed.
  struct Case {
    std::string scenario;
    std::string text;
    std::size_t servers;
  };
  const std::string mcp = "Codex's MCP servers could not be listed, so they cannot be turned off";
  const std::vector<Case> cases = {
      {R"({"account":{"type":"apiKey"}})",
       "Codex is signed in with an API key, which bills an API account: run codex login and sign in with ChatGPT", 1},
      {R"({"account":null})", "Codex is not signed in: run codex login and sign in with ChatGPT", 1},
      {R"({"mcp":{"mode":"exit1"}})", mcp, 0},
      {R"({"mcp":{"mode":"nonjson"}})", mcp, 0},
      {R"({"mcp":{"servers":{}}})", mcp, 0},
      {R"({"mcp":{"servers":[{"name":7}]}})", mcp, 0},
      {R"({"mcp":{"mode":"huge"}})", mcp, 0},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // The counts below read the whole log, so each case begins without the entries of the one
    // before.
    fs::remove(dir_ / "log.jsonl", ec);
    scenario(c.scenario);
    build(quick());
    // The second call must get the same text without a new process; the start counts after the
    // loop prove it.
    for (int i = 0; i < 2; ++i) {
      auto r = call(request("image.generate", kPrompt));
      ASSERT_TRUE(is<runtime::ProviderError::InvalidRequest>(r)) << c.scenario << ": " << error_text(r);
      EXPECT_EQ(r.error().message(), c.text) << c.scenario;
    }
    EXPECT_EQ(starts("mcp"), 1u) << c.scenario;
    EXPECT_EQ(starts("app-server"), c.servers) << c.scenario;
    close();
    EXPECT_TRUE(children_.groups().empty()) << c.scenario;
  }
  // The last registry was closed inside the loop, so the teardown must not find it.
  registry_.reset();
}

TEST_F(CodexFake, MissingOrUnavailableProgramFailsEveryCall) {
  // Here the setting holds the reason why there is no program, and the call hands that text on
  // unchanged.
  build(quick(), std::unexpected(std::string(kCodexNotInstalled)));
  auto r = call(request("image.generate", kPrompt));
  ASSERT_TRUE(is<runtime::ProviderError::InvalidRequest>(r));
  EXPECT_EQ(r.error().message(), kCodexNotInstalled);
  close();
  // A path that does not exist shows up at the first thing run, the listing, and so gives the
  // listing's text.
  build(quick(), fs::path(dir_ / "no-such-codex"));
  r = call(request("image.generate", kPrompt));
  ASSERT_TRUE(is<runtime::ProviderError::InvalidRequest>(r));
  EXPECT_EQ(r.error().message(), "Codex's MCP servers could not be listed, so they cannot be turned off");
  EXPECT_FALSE(logged_anything());
}

TEST_F(CodexFake, OverloadedHandshakeIsNotSentAndTheNextCallStartsAgain) {
  scenario(R"({"initialize":{"error":-32001}})");
  build(quick());
  // Unlike the failures the user must fix, an overload is not remembered: the second call starts a
  // new server, hence two starts.
  for (int i = 0; i < 2; ++i) {
    auto r = call(request("image.generate", kPrompt));
    ASSERT_TRUE(is<runtime::ProviderError::NotSent>(r)) << error_text(r);
    EXPECT_EQ(r.error().message(), "Codex image generation was not started: Codex is overloaded (error -32001)");
  }
  EXPECT_EQ(starts("app-server"), 2u);
  // Each failed process was stopped, and did not wait for signals to go.
  EXPECT_EQ(log("eof").size(), 2u);
}

// One scripted turn and how the call must end. The kind is checked apart from the text, because
// callers act on the kind: NotSent says the work never began, while Failed leaves that open.
struct TurnCase {
  std::string name;
  std::string turn;  // one turn script
  std::string text;  // "" for a good answer
  enum Kind { Ok, Failed, NotSent, Refused } kind;
  // GoogleTest finds this by argument lookup and prints the case name in place of the raw bytes of
  // the struct.
  friend void PrintTo(const TurnCase& c, std::ostream* os) { *os << c.name; }
};

class CodexTurns : public CodexFake, public ::testing::WithParamInterface<TurnCase> {};

TEST_P(CodexTurns, EndsInTheRightText) {
  const TurnCase& c = GetParam();
  scenario(R"({"turns":[)" + c.turn + "]}");
  build(quick());
  auto r = call(request("image.generate", kPrompt));
  switch (c.kind) {
    case TurnCase::Ok: ASSERT_TRUE(r.has_value()) << error_text(r); break;
    case TurnCase::Failed: {
      ASSERT_TRUE(is<runtime::ProviderError::Failed>(r)) << error_text(r);
      const auto& f = std::get<runtime::ProviderError::Failed>(r.error().value);
      // A failed turn may be tried again and reports no cost.
      EXPECT_TRUE(f.retryable);
      EXPECT_FALSE(f.cost.has_value());
      break;
    }
    case TurnCase::NotSent: ASSERT_TRUE(is<runtime::ProviderError::NotSent>(r)) << error_text(r); break;
    case TurnCase::Refused: ASSERT_TRUE(is<runtime::ProviderError::InvalidRequest>(r)) << error_text(r); break;
  }
  // The good cases leave the text empty, which also keeps error() from being read on a result that
  // has none.
  if (!c.text.empty()) {
    EXPECT_EQ(r.error().message(), c.text);
  }
}

// Contains no completion on purpose: one good image is enough to finish the call.
const std::string kGood = R"({"image":"good"})";
const std::string kDone = R"({"completed":{"status":"completed"}})";
// Joins the steps with commas, so actions({kGood, kDone}) gives {"actions":[ the image, the
// completion ]}.
std::string actions(std::initializer_list<std::string> list) {
  std::string out = R"({"actions":[)";
  bool first = true;
  for (auto& a : list) {
    out += (first ? "" : ",") + a;
    first = false;
  }
  return out + "]}";
}

// Flood sends 67108865 bytes, one more than 64 MiB (67108864), the smallest size over the limit.
// OtherTurnAndThread and OddIdsAndBlankLines show what must be passed over: events of another turn
// or thread, blank lines, a bare null and answers to ids that nobody asked for. A failed image
// does not settle the call while the turn goes on, so FailedThenGood succeeds. For thread/start,
// error -32001 means not sent, while another code is a plain failure. The case names become part
// of the test names, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Codex, CodexTurns,
    ::testing::Values(
        TurnCase{"NoImage", actions({kDone}), "Codex image generation failed: Codex answered without an image", TurnCase::Failed},
        TurnCase{"Interrupted", actions({R"({"completed":{"status":"interrupted"}})"}),
                 "Codex image generation failed: Codex's turn ended interrupted without an image", TurnCase::Failed},
        TurnCase{"Unauthorized", actions({R"({"completed":{"status":"failed","error":{"codexErrorInfo":"unauthorized"}}})"}),
                 "Codex image generation failed: Codex is not signed in: run codex login and sign in with ChatGPT",
                 TurnCase::Failed},
        TurnCase{"FailedItem", actions({R"({"image":"failed"})", kDone}),
                 "Codex image generation failed: Codex's image generation failed (contentPolicy)", TurnCase::Failed},
        TurnCase{"FailedThenGood", actions({R"({"image":"failed"})", kGood}), "", TurnCase::Ok},
        TurnCase{"BadBase64", actions({R"({"image":"badb64"})", kDone}),
                 "Codex image generation failed: Codex's image is not valid base64", TurnCase::Failed},
        TurnCase{"OtherTurnAndThread", actions({R"({"notify_other":1})", R"({"item":{"type":"imageGeneration","status":"completed","result":"AAAA"},"turnId":"turn-9"})", R"({"completed":{"id":"turn-9","status":"completed"}})", kGood}),
                 "", TurnCase::Ok},
        TurnCase{"ExitMidTurn", actions({R"({"exit":3})"}), "Codex image generation failed: Codex exited", TurnCase::Failed},
        TurnCase{"NotJson", actions({R"({"raw":"hello\n"})"}),
                 "Codex image generation failed: Codex sent a line that is not JSON", TurnCase::Failed},
        TurnCase{"ErrorWithoutId", actions({R"({"raw":"{\"error\":{}}\n"})"}),
                 "Codex image generation failed: Codex could not read a request", TurnCase::Failed},
        TurnCase{"Flood", actions({R"({"flood":67108865})"}),
                 "Codex image generation failed: Codex sent a message over 64 MiB", TurnCase::Failed},
        TurnCase{"OddIdsAndBlankLines",
                 actions({R"({"raw":"{\"id\":\"x\",\"result\":{}}\n\n  \t\nnull\n{\"id\":-1,\"result\":{}}\n{\"id\":999,\"result\":{}}\n"})", kGood}),
                 "", TurnCase::Ok},
        TurnCase{"ThreadOverloaded", R"({"thread_error":-32001})",
                 "Codex image generation was not started: Codex is overloaded (error -32001)", TurnCase::NotSent},
        TurnCase{"ThreadRefused", R"({"thread_error":-5})",
                 "Codex image generation was not started: Codex refused thread/start (error -5)", TurnCase::Failed},
        TurnCase{"NoThread", R"({"thread_result":{"thread":{}}})",
                 "Codex image generation was not started: Codex started no thread", TurnCase::Failed},
        TurnCase{"TurnRefused", R"({"start_error":-7})", "Codex image generation failed: Codex refused turn/start (error -7)",
                 TurnCase::Failed},
        TurnCase{"OtherModelProvider", R"({"thread_result":{"modelProvider":"azure"}})",
                 "Codex uses the model provider azure, not OpenAI: image generation needs Codex signed in with ChatGPT",
                 TurnCase::Refused}),
    [](const auto& info) { return info.param.name; });

TEST_F(CodexFake, CodexRequestsAreAnsweredWithMethodNotFound) {
  // The short sleep leaves Codex time to read both answers before the good image ends the turn.
  scenario(R"({"turns":[)" + actions({R"({"request":"item/tool/call","id":"abc"})", R"({"request":"applyPatchApproval","id":41})",
                                      R"({"sleep":0.2})", kGood}) +
           "]}");
  build(quick());
  auto r = call(request("image.generate", kPrompt));
  ASSERT_TRUE(r.has_value()) << error_text(r);
  ASSERT_TRUE(eventually([&] { return log("answered").size() == 2; }));
  auto answered = log("answered");
  // Ids are compared as JSON text, so the text id must come back in quotes and the number without
  // them.
  std::set<std::string> ids;
  for (auto& a : answered) {
    EXPECT_TRUE(a.find("checked")->as_bool());
    ids.insert(core::compact_json(*a.find("id")));
  }
  EXPECT_EQ(ids, (std::set<std::string>{"\"abc\"", "41"}));
}

TEST_F(CodexFake, UsageLimitLatchesTheRun) {
  // The adapter's clock reads this variable by reference. It is changed only between calls, while
  // no call is running.
  std::int64_t now = 1'000;
  const std::string limited = actions({R"({"image":{"kind":"limit","resetsAt":1060}})", kDone});
  // The fake reads its script once: the second turn it runs is the third call's.
  scenario(R"({"turns":[)" + limited + "," +
           actions({R"({"completed":{"status":"failed","error":{"codexErrorInfo":{"usageLimitExceeded":{}}}}})"}) + "]}");
  build(quick(), fs::path(ZU_FAKE_CODEX), [&now] { return now; });
  auto r = call(request("image.generate", kPrompt));
  ASSERT_TRUE(is<runtime::ProviderError::Failed>(r));
  EXPECT_EQ(r.error().message(), "Codex image generation failed: the Codex usage limit is reached; it resets at unix time 1060");
  // One second before the reset: the call is refused without reaching Codex, so the count of
  // thread/start stays at 1.
  now = 1'059;
  r = call(request("image.generate", kPrompt));
  ASSERT_TRUE(is<runtime::ProviderError::InvalidRequest>(r));
  EXPECT_EQ(r.error().message(),
            "the Codex usage limit is reached; it resets at unix time 1060, and no Codex call starts before then");
  EXPECT_EQ(received("thread/start").size(), 1u);
  // At the reset time the latch clears; this turn's limit has no reset time and holds for the run.
  now = 1'060;
  r = call(request("image.generate", kPrompt));
  ASSERT_TRUE(is<runtime::ProviderError::Failed>(r)) << error_text(r);
  EXPECT_EQ(r.error().message(), "Codex image generation failed: the Codex usage limit is reached");
  // However far the clock moves, a limit without a reset time stays. Of the four calls only the
  // first and the third opened a thread.
  now = 1'000'000;
  r = call(request("image.generate", kPrompt));
  ASSERT_TRUE(is<runtime::ProviderError::InvalidRequest>(r));
  EXPECT_EQ(r.error().message(), "the Codex usage limit is reached, and no Codex call starts again in this run");
  EXPECT_EQ(received("thread/start").size(), 2u);
}

TEST_F(CodexFake, OutputEndedAfterTheHandshakeFailsWithTheEnd) {
  // Codex answers initialize without a final line feed and ends its output while it still reads:
  // the request after the answer fails with the end, not at the start limit.
  scenario(R"({"initialize":{"end_output":true}})");
  build(quick());
  auto r = call(request("image.generate", kPrompt));
  ASSERT_FALSE(r.has_value());
  // Had the call waited for the start limit, the text would name the 60 seconds instead.
  EXPECT_EQ(r.error().message(), "Codex image generation was not started: Codex exited") << error_text(r);
}

TEST_F(CodexFake, SlowStartUpMissesTheStartLimitAndTheNextCallStartsAnew) {
  // The limit also covers the second start, so it leaves room for a loaded machine.
  scenario(R"({"initialize":{"delay":30}})");
  CodexLimits limits = quick();
  // Well under the scripted delay of 30 seconds, so the first start-up is bound to miss it.
  limits.start = 5s;
  build(limits);
  auto r = call(request("image.generate", kPrompt));
  ASSERT_TRUE(is<runtime::ProviderError::Failed>(r)) << error_text(r);
  EXPECT_EQ(r.error().message(), "Codex image generation was not started: Codex did not start the turn within 5 s");
  // The first process has its script already; the process started by the next call reads this one.
  scenario("{}");
  r = call(request("image.generate", kPrompt));
  ASSERT_TRUE(r.has_value()) << error_text(r);
  EXPECT_EQ(starts("app-server"), 2u);
}

TEST_F(CodexFake, EndlessTurnMissesTheFinishLimitAndIsInterrupted) {
  // A turn without actions sends neither an image nor a completion, so only the finish limit can
  // end the call.
  scenario(R"({"turns":[{"actions":[]}]})");
  CodexLimits limits = quick();
  limits.finish = 1s;
  build(limits);
  auto r = call(request("image.generate", kPrompt));
  ASSERT_TRUE(is<runtime::ProviderError::Failed>(r)) << error_text(r);
  EXPECT_EQ(r.error().message(), "Codex image generation failed: Codex did not finish within 1 s");
  // The call returns without waiting for the interrupt to be read, so the log has to be polled.
  ASSERT_TRUE(eventually([&] { return received("turn/interrupt").size() == 1; }));
  EXPECT_EQ(core::compact_json(received("turn/interrupt")[0]),
            R"({"jsonrpc":"2.0","id":"interrupt-turn-1","method":"turn/interrupt","params":{"threadId":"thr-1","turnId":"turn-1"}})");
}

TEST_F(CodexFake, CancelledCallsLeaveNothingRunning) {
  // While the MCP listing runs: the listing is killed and the start lock let go.
  scenario(R"({"mcp":{"mode":"sleep","seconds":30}})");
  build(quick());
  // Written by the predicate on a runtime thread while the test thread is blocked in run, so the
  // two do not touch it at once. It keeps the value from the last poll.
  std::size_t listed_groups = 0;
  EXPECT_TRUE(call_dropped(request("image.generate", kPrompt), [&] {
    listed_groups = children_.groups().size();
    return starts("mcp") == 1;
  }));
  EXPECT_EQ(listed_groups, 1u);  // the listing's group is in the Codex registry while it runs
  EXPECT_TRUE(eventually([&] { return children_.groups().empty() && codex_folders() == 0; }));
  // While waiting for the turn/start answer: its late answer brings the interrupt.
  scenario(R"({"turns":[{"start_delay":1.0,"actions":[]}, {}]})");
  // The answer is held back for a second, far longer than the 100 ms added after the request is
  // seen, so the drop comes before it. No interrupt can go out until then, as the turn's id
  // arrives with the answer. That this call gets so far also shows the start lock was free again.
  EXPECT_TRUE(call_dropped(request("image.generate", kPrompt), [&] { return received("turn/start").size() == 1; }));
  EXPECT_TRUE(received("turn/interrupt").empty());
  EXPECT_TRUE(eventually([&] { return received("turn/interrupt").size() == 1; }));
  // While the turn runs: the drop interrupts it at once.
  scenario(R"({"turns":[{"actions":[]}]})");
  // A running fake keeps its old script, so a new session is needed for this one. The log goes on
  // across both, which is why the counts below expect 2.
  close();
  build(quick());
  EXPECT_TRUE(call_dropped(request("image.generate", kPrompt), [&] { return received("turn/start").size() == 2; }));
  EXPECT_TRUE(eventually([&] { return received("turn/interrupt").size() == 2; }));
  EXPECT_EQ(codex_folders(), 1u);  // the session's own, until the close
}

TEST_F(CodexFake, AListingPastItsLimitIsKilledWithItsGroup) {
  // The grandchild shows whether the whole group is killed: ending only the listing process would
  // leave it running.
  scenario(R"({"mcp":{"mode":"sleep","seconds":30,"grandchild":true}})");
  CodexLimits limits = quick();
  // Long enough for the fake to start its grandchild on a loaded machine, far short of its sleep.
  limits.listing = 3s;
  build(limits);
  auto r = call(request("image.generate", kPrompt));
  ASSERT_TRUE(is<runtime::ProviderError::InvalidRequest>(r)) << error_text(r);
  EXPECT_EQ(r.error().message(), "Codex's MCP servers could not be listed, so they cannot be turned off");
  ASSERT_EQ(log("grandchild").size(), 1u);
  // The pid comes from the fake's own log. The process is killed from outside, so its end can only
  // be waited for, not collected here.
  EXPECT_TRUE(eventually([&] { return process_gone(static_cast<pid_t>(log("grandchild")[0].find("pid")->as_u64())); }));
  EXPECT_EQ(starts("app-server"), 0u);
}

TEST_F(CodexFake, StopKillsACodexThatIgnoresSigtermAndItsGrandchild) {
  // Neither the end of its input nor SIGTERM makes this Codex leave, so the stop has to go all the
  // way to SIGKILL.
  scenario(R"({"ignore_term":true,"linger":30,"grandchild":true})");
  build(quick());
  auto r = call(request("image.generate", kPrompt));
  ASSERT_TRUE(r.has_value()) << error_text(r);
  auto grandchildren = log("grandchild");
  ASSERT_EQ(grandchildren.size(), 1u);
  const pid_t grandchild = static_cast<pid_t>(grandchildren[0].find("pid")->as_u64());
  // Alive before the close, so its absence afterwards is the work of the stop.
  EXPECT_FALSE(process_gone(grandchild));
  close();
  registry_.reset();
  ASSERT_EQ(log("signal").size(), 1u);
  // 15 is SIGTERM. SIGKILL cannot be caught, so the fake has just this one signal to log.
  EXPECT_EQ(log("signal")[0].find("signal")->as_u64(), 15u);
  EXPECT_TRUE(eventually([&] { return process_gone(grandchild); }));
}

TEST_F(CodexFake, DeadSessionIsReplacedAtTheNextCall) {
  // Codex exits once the file is there, after its first answer.
  const fs::path go = dir_ / "go";
  // The file puts the moment of the exit in the test's hands: the server stays up until the checks
  // below are done. The second turn script is not reached, as the replacement process reads the
  // script from its beginning.
  scenario(R"({"turns":[)" + actions({kGood, R"({"await_file":")" + go.string() + R"("})", R"({"exit":0})"}) + "," +
           actions({kGood}) + "]}");
  build(quick());
  ASSERT_TRUE(call(request("image.generate", kPrompt)).has_value());
  // Two starts logged and one group left mean that the listing is over and the server is running.
  ASSERT_TRUE(eventually([&] { return children_.groups().size() == 1 && log("start").size() == 2; }));
  std::optional<pid_t> server;
  for (auto& e : log("start"))
    if (e.find("mode")->as_text() == "app-server") server = static_cast<pid_t>(e.find("pid")->as_u64());
  ASSERT_TRUE(server.has_value());
  // The session reads Codex's output through this pipe and closes its end once it has seen Codex go.
  const std::string output = descriptor_target("/proc/" + std::to_string(*server) + "/fd/1");
  ASSERT_TRUE(output.starts_with("pipe:")) << output;
  // Checked before the exit, so that the later absence really is a change and not a pipe that was
  // never found.
  ASSERT_TRUE(this_process_holds(output));
  std::ofstream(go) << "go";
  // Without this wait the next call could still meet the old session before it has noticed the
  // exit, and the case would test a different path.
  ASSERT_TRUE(eventually([&] { return !this_process_holds(output); }));
  auto r = call(request("image.generate", kPrompt));
  ASSERT_TRUE(r.has_value()) << error_text(r);
  EXPECT_EQ(starts("app-server"), 2u);
}

TEST_F(CodexFake, RegistryClosedAtExitRefusesTheStart) {
  build(quick());
  // Nothing runs yet, so this kills no process; its effect is that the registry takes no new group
  // from here on.
  children_.kill_all();
  auto r = call(request("image.generate", kPrompt));
  ASSERT_TRUE(is<runtime::ProviderError::InvalidRequest>(r)) << error_text(r);
  // The listing is the first child: refused, it cannot list.
  EXPECT_EQ(r.error().message(), "Codex's MCP servers could not be listed, so they cannot be turned off");
}

}  // namespace
}  // namespace zu::providers
