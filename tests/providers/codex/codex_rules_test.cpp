// The Codex adapter's rules without a Codex program: request checks, the prompt, the latch, the turn
// failure texts, route availability, and the reader over a plain pipe.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>

#include "core/json/json.hpp"
#include "core/util/pidfd.hpp"
#include "providers/codex/codex_adapter.hpp"
#include "providers/codex/codex_status.hpp"
#include "providers/registry/provider_registry.hpp"
#include "runtime/async/runtime.hpp"
#include "fake_adapters.hpp"

namespace zu::providers {
namespace {

namespace fs = std::filesystem;
using core::JsonValue;

// Tests the rules around a Codex call in the order a call meets them: the request is checked, the
// prompt is built, the latch may refuse, and a failed turn is put into words. Later tests cover
// input files, route availability and registration. The reader is fed through a pipe while it runs
// on a runtime of its own, and its notices arrive through a channel. The last tests start real
// processes and check that their groups are killed and taken off the registry.
JsonValue rules_json(std::string_view text) { return core::parse_json(text).value(); }

TEST(CheckCodexRequest, RefusalsInOrder) {
  struct Case {
    const char* request;
    const char* text;
  };
  // Each request breaks a rule, and some break two to fix which one is reported. With both an
  // exact size and a misspelt background the size is named; the background is named once the size
  // is gone. The last request has one image and five references, six inputs against a limit of
  // five, so null references count towards it.
  const Case cases[] = {
      {R"({})", "an image call needs its prompt as text"},
      {R"({"prompt":" \t "})", "an image call needs its prompt as text"},
      {R"({"prompt":7})", "an image call needs its prompt as text"},
      {R"({"prompt":"x","size":"1024x1024"})",
       "Codex image generation takes no exact size: use size auto, and zu/image.resize@1 after it"},
      {R"({"prompt":"x","size":"1024x1024","background":"Opaque"})",
       "Codex image generation takes no exact size: use size auto, and zu/image.resize@1 after it"},
      {R"({"prompt":"x","background":"Opaque"})", "background must be auto, opaque or transparent"},
      {R"({"prompt":"x","mask":{"file":"m"}})", "Codex image edits take no mask"},
      {R"({"prompt":"x","image":{"file":"a"},"references":[null,null,null,null,null]})", "Codex takes at most 5 input pictures"},
  };
  for (const auto& c : cases) {
    auto checked = check_codex_request(rules_json(c.request));
    ASSERT_FALSE(checked.has_value()) << c.request;
    EXPECT_EQ(checked.error(), c.text) << c.request;
  }
}

TEST(CheckCodexRequest, InputsAreNamedAndNullsCount) {
  // A null size, background or mask reads as not given. One image and four references make exactly
  // the five inputs allowed.
  auto checked = check_codex_request(rules_json(
      R"({"prompt":" x ","size":null,"background":null,"mask":null,"image":{"file":"a"},"references":[{"file":"b"},null,{"file":"c"},{"file":"d"}]})"));
  ASSERT_TRUE(checked.has_value()) << checked.error();
  EXPECT_EQ(checked->prompt, " x ");
  EXPECT_EQ(checked->background, "auto");
  std::vector<std::string> names;
  for (auto& [name, value] : checked->inputs) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"image", "references[0]", "references[1]", "references[2]", "references[3]"}));
  // Index 2 is references[1], the null one. It keeps its place so that the names after it still
  // match the positions in the caller's list; codex_input_picture later refuses it by that name.
  EXPECT_TRUE(checked->inputs[2].second.is_null());
  // References that are no list add nothing; "auto" is no exact size.
  checked = check_codex_request(rules_json(R"({"prompt":"x","size":"auto","references":{"file":"b"}})"));
  ASSERT_TRUE(checked.has_value());
  EXPECT_TRUE(checked->inputs.empty());
}

TEST(CodexPrompt, BackgroundAndPictures) {
  // The prompt's own line feed is kept and the template adds another before the closing tag, which
  // is why the expected tail has an empty line there.
  CodexImageRequest request{{}, "a cat\n", "transparent"};
  const std::string head =
      "Call the image_gen.imagegen tool exactly once. Pass the text between the <prompt> tags as its prompt, exactly as "
      "written. Set transparent_background to ";
  const std::string tail =
      " Do not run commands, read or edit files, use any other tool or ask questions. When the image is made, reply with "
      "one short sentence.\n\n<prompt>\na cat\n\n</prompt>";
  EXPECT_EQ(codex_prompt(request, {"/t/picture-01.png", "/t/picture-02.jpg"}),
            head + "true. Set referenced_image_paths to these input images, in this order: `/t/picture-01.png`, "
                   "`/t/picture-02.jpg`." + tail);
  // The tool setting has just two values, so "auto" and "opaque" both become false. Without
  // pictures the sentence about input images is left out.
  for (const char* background : {"auto", "opaque"}) {
    request.background = background;
    EXPECT_EQ(codex_prompt(request, {}), head + "false." + tail);
  }
}

TEST(CodexTurnFailure, Texts) {
  // The error info may be a string or an object whose key is the name. The name is quoted if it is
  // a short identifier and replaced by "unknown" if it is not; an empty object or a number gives
  // no name at all. Without an error the status decides, and a missing status reads like a
  // completed one.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"error":{"codexErrorInfo":"unauthorized"}})", "Codex is not signed in: run codex login and sign in with ChatGPT"},
      {R"({"error":{"codexErrorInfo":"usageLimitExceeded"}})", "the Codex usage limit is reached"},
      {R"({"error":{"codexErrorInfo":{"usageLimitExceeded":{"x":1}}}})", "the Codex usage limit is reached"},
      {R"({"error":{"codexErrorInfo":{"httpConnectionFailed":{}}}})", "Codex's turn failed (httpConnectionFailed)"},
      {R"({"error":{"codexErrorInfo":"no such thing!"}})", "Codex's turn failed (unknown)"},
      {R"({"error":{"codexErrorInfo":{}}})", "Codex's turn failed"},
      {R"({"error":{"codexErrorInfo":3}})", "Codex's turn failed"},
      {R"({"error":null,"status":"interrupted"})", "Codex's turn ended interrupted without an image"},
      {R"({"status":"a b"})", "Codex's turn ended unknown without an image"},
      {R"({"status":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})", "Codex's turn ended unknown without an image"},
      {R"({"status":"completed"})", "Codex answered without an image"},
      {R"({})", "Codex answered without an image"},
  };
  for (const auto& [turn, text] : cases) EXPECT_EQ(codex_turn_failure(rules_json(turn)), text) << turn;
}

TEST(UsageLimitLatch, ClearsAtTheResetTimeButNotForTheRun) {
  // The runtime is built from an error, so there is no Codex behind it; the latch is judged
  // without looking at that.
  CodexRuntime runtime(std::unexpected(std::string("off")));
  EXPECT_TRUE(codex_usage_limit_latch(runtime, 5).has_value());
  runtime.latch = UsageLimitLatch{UsageLimitLatch::State::ReachedUntil, 100};
  auto refused = codex_usage_limit_latch(runtime, 99);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "the Codex usage limit is reached; it resets at unix time 100, and no Codex call starts before then");
  // The reset time itself is allowed again: 99 is refused and 100 passes. Passing also sets the
  // latch back to Clear, so the check changes the runtime it is given.
  EXPECT_TRUE(codex_usage_limit_latch(runtime, 100).has_value());
  EXPECT_EQ(runtime.latch.state, UsageLimitLatch::State::Clear);
  // In this state the stored time has no meaning, and even a clock far beyond it does not open the
  // latch.
  runtime.latch = UsageLimitLatch{UsageLimitLatch::State::ReachedForRun, 0};
  for (std::int64_t now : {0, 1'000'000'000}) {
    refused = codex_usage_limit_latch(runtime, now);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "the Codex usage limit is reached, and no Codex call starts again in this run");
  }
}

class CodexFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // A local array, because mkdtemp writes the final name over the X letters.
    char pattern[] = "/tmp/codex-rules-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // The error_code form keeps a failed removal from throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Makes the parent folders first and sets the mode explicitly, so the process's umask does not
  // decide whether the file can be executed.
  fs::path file(const fs::path& relative, std::string_view bytes, bool executable) {
    fs::path p = dir_ / relative;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << bytes;
    ::chmod(p.c_str(), executable ? 0755 : 0644);
    return p;
  }
  fs::path dir_;
};

TEST_F(CodexFiles, InputPictures) {
  auto call = runtime::CallInput{};
  fs::path png = file("a.png", "x", false);
  fs::path empty = file("e.png", "", false);
  // The first four entries share one file on disk and differ in media type. The extension expected
  // below follows that type and not the path, so a.png declared as image/jpeg gives "jpg".
  call.files.emplace("png", runtime::CallFile{"png", "image/png", 1, png});
  call.files.emplace("jpeg", runtime::CallFile{"jpeg", "image/jpeg", 1, png});
  call.files.emplace("webp", runtime::CallFile{"webp", "image/webp", 1, png});
  call.files.emplace("gif", runtime::CallFile{"gif", "image/gif", 1, png});
  call.files.emplace("empty", runtime::CallFile{"empty", "image/png", 0, empty});
  call.files.emplace("dir", runtime::CallFile{"dir", "image/png", 1, dir_});
  call.files.emplace("gone", runtime::CallFile{"gone", "image/png", 1, dir_ / "gone.png"});
  const std::pair<const char*, const char*> cases[] = {
      {R"({"file":"png"})", "png"},
      {R"({"file":"jpeg"})", "jpg"},
      {R"({"file":"webp"})", "webp"},
      {R"({"file":"gif"})", "references[2] is image/gif; Codex takes PNG, JPEG or WebP"},
      {R"({"file":"empty"})", "references[2] has no bytes to send"},
      {R"({"file":"dir"})", "references[2] has no bytes to send"},
      {R"({"file":"gone"})", "references[2] has no bytes to send"},
      {R"({"file":"unknown"})", "references[2] has no bytes to send"},
      {R"({"file":"png","x":1})", "references[2] has no bytes to send"},
      {"null", "references[2] has no bytes to send"},
  };
  // An empty file, a folder, a missing file and an unknown name all end in the same text, as does
  // a null input. An object with a further key beside "file" is not accepted as a file reference
  // either.
  for (const auto& [input, expected] : cases) {
    auto picture = codex_input_picture(call, rules_json(input), "references[2]");
    EXPECT_EQ(picture ? picture->extension : picture.error(), expected) << input;
  }
}

TEST_F(CodexFiles, RouteAvailability) {
  ProviderRegistry registry;
  // The adapter is registered even though its runtime could not be set up, so the routes exist and
  // the answer depends on the environment passed in.
  register_codex_adapter(registry, std::unexpected(std::string("Codex was not started: VELTO_ZU_NETWORK is off")));
  std::shared_ptr<runtime::CallAdapter> any = std::make_shared<testing::FakeCallAdapter>();
  register_adapter(registry, "image.generate", "openai", runtime::RegistryEntry{any});
  register_adapter(registry, "image.generate", "local", runtime::RegistryEntry{any});
  fs::path tool = file("codex", "#!/bin/sh\n", true);
  // The network is off here and the codex route still counts as servable: availability asks
  // whether the program can be found, not whether a call may go out.
  core::MapEnvironment found{{"VELTO_ZU_TOOL_CODEX", tool.string()}, {"VELTO_ZU_NETWORK", "off"}};
  core::MapEnvironment missing{{"PATH", (dir_ / "nothing").string()}};
  // Turns the variant into one line of text, so that each case below can state its outcome
  // together with the name or tool it carries.
  auto text = [&](const core::EnvironmentSource& env, std::set<KeySlot> keys, std::string_view capability,
                  std::string_view provider, std::string_view contract = "null") {
    core::Route route;
    route.capability = std::string(capability);
    route.model = "m";
    route.provider = std::string(provider);
    route.contract = *core::parse_json(contract);
    const RouteAvailability a = route_availability(registry, keys, route, env);
    if (std::holds_alternative<RouteAvailability::Servable>(a.value)) return std::string("servable");
    if (const auto* none = std::get_if<RouteAvailability::NoAdapter>(&a.value))
      return none->contract ? "contract refused, named '" + none->named + "'" : std::string("no adapter");
    if (const auto* key = std::get_if<RouteAvailability::NoKey>(&a.value))
      return "no key " + std::string(key_variable_name(key->slot));
    return "not installed " + std::get<RouteAvailability::NotInstalled>(a.value).tool;
  };
  EXPECT_EQ(text(found, {}, "image.edit", "codex"), "servable");
  EXPECT_EQ(text(missing, {}, "image.edit", "codex"), "not installed codex");
  EXPECT_EQ(text(found, {}, "video.generate", "codex"), "no adapter");
  // The key is there, but no adapter serves image.edit for this provider, so the missing adapter
  // is what gets reported.
  EXPECT_EQ(text(found, {1}, "image.edit", "openai"), "no adapter");
  // The fake adapter is registered alike for both providers; "openai" has a key slot to fill,
  // while "local" is servable with no keys.
  EXPECT_EQ(text(found, {}, "image.generate", "openai"), "no key OPENAI_API_KEY");
  EXPECT_EQ(text(found, {1}, "image.generate", "openai"), "servable");
  EXPECT_EQ(text(found, {}, "image.generate", "local"), "servable");
  // An adapter is registered, but not one that takes the route's contract.
  EXPECT_EQ(text(found, {}, "image.edit", "codex", R"({"adapter": "zu-codex-image-v1", "adapter_behavior": "2"})"),
            "servable");
  // A contract that states an adapter alone has that name reported back. In the two cases after it
  // a behavior is stated as well, and the reported name is empty, whether or not the adapter
  // exists.
  EXPECT_EQ(text(found, {}, "image.edit", "codex", R"({"adapter": "no-such-adapter-xyz"})"),
            "contract refused, named 'no-such-adapter-xyz'");
  EXPECT_EQ(text(found, {}, "image.edit", "codex", R"({"adapter": "zu-codex-image-v1", "adapter_behavior": "9"})"),
            "contract refused, named ''");
  EXPECT_EQ(text(found, {}, "image.edit", "codex", R"({"adapter": "other", "adapter_behavior": "9"})"),
            "contract refused, named ''");
}

TEST(CodexRegistration, BothCapabilitiesShareOneAdapterAndTheRuntimeIsClosed) {
  ProviderRegistry registry;
  register_codex_adapter(registry, std::unexpected(std::string("none")));
  const runtime::RegistryEntry* generate = registry.get("image.generate", "codex");
  const runtime::RegistryEntry* edit = registry.get("image.edit", "codex");
  ASSERT_NE(generate, nullptr);
  ASSERT_NE(edit, nullptr);
  // One adapter behind both capabilities means one runtime, so a usage limit latched by a generate
  // call also holds back an edit.
  EXPECT_EQ(generate->call_adapter(), edit->call_adapter());
  // The shared runtime is listed once, so that it is not closed once for each capability.
  ASSERT_EQ(registry.closers().size(), 1u);
  auto* adapter = dynamic_cast<CodexImageAdapter*>(generate->call_adapter());
  ASSERT_NE(adapter, nullptr);
  // The runtime is compared through its closer base, since a base subobject may lie at another
  // address than the whole object.
  EXPECT_EQ(registry.closers()[0].get(), static_cast<ProviderCloser*>(adapter->runtime().get()));
  EXPECT_TRUE(adapter->runtime()->unavailable);
  EXPECT_EQ(adapter->runtime()->limits.start, std::chrono::seconds(60));
  EXPECT_EQ(adapter->runtime()->limits.finish, std::chrono::seconds(600));
  EXPECT_EQ(adapter->runtime()->limits.listing, std::chrono::seconds(30));
}

// The reader over a pipe with a small line cap: the cap is checked per chunk, before any line feed.
class CodexReader : public ::testing::Test {
 protected:
  void SetUp() override {
    // One worker thread is enough: the reader runs there while the test's own thread writes into
    // the pipe.
    auto rt = runtime::Runtime::start("codex-reader", 1);
    ASSERT_TRUE(rt.has_value());
    runtime_ = std::move(*rt);
  }
  // The reader has finished by then, because read() waits for its future before it returns.
  void TearDown() override { runtime_->shutdown(); }

  // Feeds the bytes, closes the pipe unless told not to, and returns the ending reason.
  std::string read(std::string bytes, std::size_t cap, bool close_after = true) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    auto protocol = std::make_shared<CodexProtocol>();
    auto [tx, rx] = runtime::unbounded_channel<CodexNotice>();
    // Notices are routed by thread id. Registering "t" here sends the messages that name this
    // thread into the channel kept below.
    protocol->threads.emplace("t", std::move(tx));
    // Replaces the receiver of an earlier read(), so notices() counts what came in since the
    // latest call.
    notices_.emplace(std::move(rx));
    // The reader starts before anything is written; otherwise input larger than the pipe's buffer
    // would block the write below for good.
    auto done = boost::asio::co_spawn(runtime_->executor(), read_codex_output(fds[0], protocol, {}, cap), boost::asio::use_future);
    std::size_t at = 0;
    while (at < bytes.size()) {
      // A write may take part of the bytes, so the loop goes on from where it stopped.
      ssize_t n = ::write(fds[1], bytes.data() + at, bytes.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    if (close_after) ::close(fds[1]);
    // With the write end still open the reader never sees an end of file, so in that case this
    // wait returns only if the reader stops by itself.
    done.get();
    if (!close_after) ::close(fds[1]);
    return protocol->closed_error();
  }
  // Drains the channel while counting, so a second call without a new read() gives 0.
  std::size_t notices() {
    std::size_t n = 0;
    while (notices_ && notices_->try_receive()) ++n;
    return n;
  }

  std::unique_ptr<runtime::Runtime> runtime_;
  std::optional<CodexNotices> notices_;
};

TEST_F(CodexReader, LinesAndEndings) {
  const std::string note = R"({"method":"x","params":{"threadId":"t"}})";
  // Lines that are empty or blank are skipped, and a JSON null is valid but yields no notice, so
  // neither ends the session.
  EXPECT_EQ(read(note + "\n \t\n\nnull\n" + note, 1000), "Codex exited");
  EXPECT_EQ(notices(), 2u);  // the last one came without a line feed
  EXPECT_EQ(read(note + "\n{nope\n" + note + "\n", 1000), "Codex sent a line that is not JSON");
  // The first message was delivered before the broken line; the one after it is lost, because
  // reading stops there.
  EXPECT_EQ(notices(), 1u);
  EXPECT_EQ(read(R"({"error":{"code":-32700}})" "\n", 1000), "Codex could not read a request");
  // 98 letters and two quotes come to the cap of 100 exactly. The line feed is not counted, so the
  // line passes and the message after it still arrives.
  const std::string exact = "\"" + std::string(98, 'a') + "\"";  // 100 bytes
  EXPECT_EQ(read(exact + "\n" + note + "\n", 100), "Codex exited");
  EXPECT_EQ(notices(), 1u);
  // One byte more ends the session although the line never ends and the pipe stays open.
  EXPECT_EQ(read(exact + "b", 100, false), "Codex sent a message over 64 MiB");
}

TEST(CodexChannel, ItemsInOrderThenClosedAndWeakSendersNeedAStrongOne) {
  auto [tx, rx] = runtime::unbounded_channel<int>();
  // The weak sender can send while a strong one exists but does not keep the channel open.
  runtime::WeakChannelSender<int> weak(tx);
  EXPECT_TRUE(tx.send(1));
  EXPECT_TRUE(weak.send(2));
  EXPECT_EQ(rx.try_receive(), 1);
  EXPECT_EQ(rx.try_receive(), 2);
  EXPECT_EQ(rx.try_receive(), std::nullopt);
  { auto gone = std::move(tx); }
  // Moving the strong sender into a scope that ended destroyed it, so the weak one has nothing
  // left to send through.
  EXPECT_FALSE(weak.send(3));
  EXPECT_EQ(rx.try_receive(), std::nullopt);
  auto [tx2, rx2] = runtime::unbounded_channel<int>();
  // Closing from the receiving side makes sends fail as well, and the sender can ask about it.
  rx2.close();
  EXPECT_FALSE(tx2.send(1));
  EXPECT_TRUE(tx2.is_closed());
}

// A leader that exits leaves a grandchild in its group: the group is killed while the leader is still
// a zombie (its id, and so the group's, not yet free for reuse), then the leader is reaped.
TEST(CodexChildProcess, TheGroupDiesBeforeTheLeaderIsReaped) {
  core::ChildGroupRegistry registry;
  core::SpawnRequest request;
  // The sleep's streams go to /dev/null so that it does not hold the pipe. The read loop below
  // then ends when the shell exits, not 300 seconds later.
  request.argv = {"/bin/sh", "-c", "sleep 300 </dev/null >/dev/null 2>&1 & echo $!; exit 0"};
  request.stdout_mode = core::StdioMode::Pipe;
  request.register_group = false;
  auto spawned = spawn_codex(registry, request);
  ASSERT_TRUE(spawned.has_value());
  auto& [child, pipes] = *spawned;
  // spawn_codex has recorded the group in the registry it was given, which is why the request
  // turns off the spawner's own registration.
  EXPECT_EQ(registry.groups(), std::vector<pid_t>{child.pid()});
  std::string out;
  char buf[64];
  ssize_t n;
  while ((n = ::read(pipes.stdout_fd.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  const pid_t grandchild = static_cast<pid_t>(std::stol(out));
  // Held before anything is killed, so the descriptor names the grandchild whoever reaps it later.
  auto grandchild_fd = core::open_pidfd(grandchild);
  ASSERT_TRUE(grandchild_fd.has_value());
  auto rt = runtime::Runtime::start("codex-child", 1);
  ASSERT_TRUE(rt.has_value());
  auto status = boost::asio::co_spawn((*rt)->executor(), child.wait(), boost::asio::use_future).get();
  ASSERT_TRUE(status.has_value());
  // The leader ended by its own exit, so the kill aimed at its group did not change the status it
  // left.
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_TRUE(registry.groups().empty());
  // The grandchild got SIGKILL: its descriptor turns readable long before its 300 s sleep is over.
  pollfd ended{.fd = grandchild_fd->get(), .events = POLLIN, .revents = 0};
  int ready;
  // A signal may interrupt the wait, and poll is then simply repeated. A result of 0 would mean 30
  // seconds passed with the grandchild still alive.
  while ((ready = ::poll(&ended, 1, 30'000)) < 0 && errno == EINTR) {
  }
  EXPECT_EQ(ready, 1);
  (*rt)->shutdown();
}

TEST(CodexChildProcess, ADroppedRunningChildIsKilledAndItsGroupForgotten) {
  core::ChildGroupRegistry registry;
  core::SpawnRequest request;
  request.argv = {"/bin/sleep", "300"};
  request.register_group = false;
  pid_t pid = 0;
  {
    auto spawned = spawn_codex(registry, request);
    ASSERT_TRUE(spawned.has_value());
    pid = spawned->first.pid();
    // No value here means the child is still running, so it is the end of this scope that has to
    // kill it.
    EXPECT_FALSE(spawned->first.try_reap().has_value());
  }
  // The group leaves the registry as the child object is destroyed, without waiting for the
  // process to be gone.
  EXPECT_TRUE(registry.groups().empty());
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    // Signal 0 sends nothing and just asks whether the id exists. It still succeeds for a zombie,
    // so the loop ends once the child has been reaped as well as killed, or after about two
    // seconds.
    gone = ::kill(pid, 0) != 0;
    if (!gone) ::usleep(10'000);
  }
  EXPECT_TRUE(gone);
}

TEST(CodexChildProcess, MissingProgramAndClosedRegistry) {
  core::ChildGroupRegistry registry;
  core::SpawnRequest request;
  request.argv = {"/nonexistent/codex"};
  request.register_group = false;
  auto missing = spawn_codex(registry, request);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, CodexSpawnError::Missing);
  // Killing all groups also closes the registry. The next program does exist, yet it is refused as
  // Stopping, which a caller can tell apart from a missing program.
  registry.kill_all();
  request.argv = {"/bin/sleep", "300"};
  auto refused = spawn_codex(registry, request);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, CodexSpawnError::Stopping);
}

}  // namespace
}  // namespace zu::providers
