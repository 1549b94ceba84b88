// The readers of Codex's messages, and the Codex child registry with real children that fork a
// grandchild: a late child is killed with its whole group, and the exit path kills every group.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "core/util/spawn.hpp"
#include "providers/codex/codex_children.hpp"
#include "providers/codex/codex_readers.hpp"

namespace zu::providers {
namespace {

using core::JsonValue;

// Parses short JSON texts and passes them to the pure readers, then tests the child registry on
// real shell processes. The readers turn loosely typed messages into a variant, an optional or an
// error text, and a foreign word reaches a text only if it is a short identifier; otherwise
// "unknown" stands in. In the registry tests start_family makes a shell with a background sleep,
// and dead() watches the sleep through /proc, because the test process is not its parent and
// cannot wait for it.
JsonValue json(std::string_view text) { return core::parse_json(text).value(); }

TEST(ClassifyCodexMessage, Kinds) {
  auto kind = [](std::string_view text) { return classify_codex_message(json(text).as_object()); };
  // A method together with an id makes a request, and the id may be a string.
  EXPECT_TRUE(std::holds_alternative<CodexRequest>(kind(R"({"method":"ask","id":"x"})")));
  auto note = kind(R"({"method":"turn/started"})");
  ASSERT_TRUE(std::holds_alternative<CodexNotification>(note));
  EXPECT_TRUE(std::get<CodexNotification>(note).params.is_null());
  // When both are present the error wins over the result, and its code becomes the outcome.
  auto error = kind(R"({"id":4,"result":{"a":1},"error":{"code":-32600}})");
  ASSERT_TRUE(std::holds_alternative<CodexResponse>(error));
  EXPECT_EQ(std::get<CodexResponse>(error).id, 4u);
  EXPECT_EQ(std::get<std::int64_t>(std::get<CodexResponse>(error).outcome), -32600);
  // A code that is not a number reads as 0, so the response still counts as failed.
  auto no_code = kind(R"({"id":5,"error":{"code":"x"}})");
  EXPECT_EQ(std::get<std::int64_t>(std::get<CodexResponse>(no_code).outcome), 0);
  auto result = kind(R"({"id":6})");
  EXPECT_TRUE(std::get<JsonValue>(std::get<CodexResponse>(result).outcome).is_null());
  // codex_interrupt_turn builds ids of this form. The answer to an interrupt is therefore dropped
  // and cannot be mistaken for the answer to a call with a numeric id.
  EXPECT_TRUE(std::holds_alternative<CodexIgnored>(kind(R"({"id":"interrupt-3","result":{}})")));
  EXPECT_TRUE(std::holds_alternative<CodexIgnored>(kind(R"({"id":-1,"result":{}})")));
  EXPECT_TRUE(std::holds_alternative<CodexIgnored>(kind(R"({"method":3})")));
  // An error with a null id belongs to no call, so it is a fault of the session rather than a
  // response.
  EXPECT_TRUE(std::holds_alternative<CodexFault>(kind(R"({"id":null,"error":{}})")));
  EXPECT_TRUE(std::holds_alternative<CodexNotification>(kind(R"({"method":"m","id":null})")));
}

TEST(CodexReaders, VersionAccountAndNames) {
  // The version is what follows the slash up to the next blank; the name before the slash does not
  // matter.
  EXPECT_EQ(codex_version(json(R"x({"userAgent":"  codex_cli_rs/0.20.1+build.7 (Linux)"})x")), "0.20.1+build.7");
  EXPECT_EQ(codex_version(json(R"({"userAgent":"codex 0.20"})")), std::nullopt);
  // 41 characters are too many for a version, and the underscore in the next case is not among the
  // characters it may hold.
  EXPECT_EQ(codex_version(json(R"({"userAgent":"codex/)" + std::string(41, '1') + "\"}")), std::nullopt);
  EXPECT_EQ(codex_version(json(R"({"userAgent":"codex/0_1"})")), std::nullopt);
  EXPECT_EQ(codex_version(json("{}")), std::nullopt);

  const std::string login = ": run codex login and sign in with ChatGPT";
  EXPECT_TRUE(check_codex_account(json(R"({"account":{"type":"chatgpt"}})")));
  EXPECT_EQ(check_codex_account(json(R"({"account":{"type":"apiKey"}})")).error(),
            "Codex is signed in with an API key, which bills an API account" + login);
  EXPECT_EQ(check_codex_account(json(R"({"account":{"type":"team"}})")).error(), "Codex is signed in with team, not ChatGPT" + login);
  // A blank in the account type, or 41 letters as in the next case, makes it unfit to quote, so
  // the text says "unknown".
  EXPECT_EQ(check_codex_account(json(R"({"account":{"type":"a b"}})")).error(), "Codex is signed in with unknown, not ChatGPT" + login);
  EXPECT_EQ(check_codex_account(json(R"({"account":{"type":")" + std::string(41, 'a') + "\"}}")).error(),
            "Codex is signed in with unknown, not ChatGPT" + login);
  EXPECT_EQ(check_codex_account(json(R"({"account":{"type":3}})")).error(), "Codex is not signed in" + login);
  EXPECT_EQ(check_codex_account(json(R"({"account":null})")).error(), "Codex is not signed in" + login);

  EXPECT_EQ(codex_model_name("gpt-5.5_mini"), "gpt-5.5_mini");
  // Model names have their own length limit, which 61 characters exceed, and a slash is refused at
  // any length.
  EXPECT_EQ(codex_model_name(std::string(61, 'a')), std::nullopt);
  EXPECT_EQ(codex_model_name("a/b"), std::nullopt);
  EXPECT_EQ(is_short_identifier(""), "unknown");
  EXPECT_EQ(is_short_identifier("usage_limit"), "usage_limit");
  EXPECT_EQ(core::compact_json(codex_interrupt_turn("th1", "tu2")),
            R"({"jsonrpc":"2.0","id":"interrupt-tu2","method":"turn/interrupt","params":{"threadId":"th1","turnId":"tu2"}})");
}

TEST(CodexReaders, UsageImageAndLimits) {
  auto usage = codex_token_usage(json(R"({"tokenUsage":{"total":{"inputTokens":10,"cachedInputTokens":-1,"outputTokens":4}}})"));
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->input_tokens, 10u);
  // A negative count is dropped alone, and the other two are kept.
  EXPECT_EQ(usage->cached_input_tokens, std::nullopt);
  EXPECT_EQ(usage->output_tokens, 4u);
  // 1.5 is no whole count, and with no readable count left the whole usage is absent.
  EXPECT_EQ(codex_token_usage(json(R"({"tokenUsage":{"total":{"inputTokens":1.5}}})")), std::nullopt);

  // "AAEC" is base64 for the bytes 0, 1 and 2. The length is passed because the first byte would
  // otherwise end the string.
  EXPECT_EQ(codex_turn_image(json(R"({"status":"completed","result":"AAEC"})")).value(), std::string("\x00\x01\x02", 3));
  struct Case {
    const char* item;
    const char* error;
  } cases[] = {
      {R"({"status":"completed","result":""})", "Codex's image is not valid base64"},
      {R"({"status":"completed","result":"AAE"})", "Codex's image is not valid base64"},
      {R"({"status":"in progress"})", "Codex's image generation ended unknown"},
      {R"({"status":"cancelled"})", "Codex's image generation ended cancelled"},
      {R"({"failure":{"type":"usageLimitExceeded","resetsAt":1700000000}})",
       "the Codex usage limit is reached; it resets at unix time 1700000000"},
      {R"({"failure":{"type":"usageLimitExceeded","resetsAt":"soon"}})", "the Codex usage limit is reached"},
      {R"({"failure":{"type":"blocked!"},"status":"completed","result":"AAEC"})", "Codex's image generation failed (unknown)"},
  };
  // In the last case the failure wins although the status is completed and the picture would
  // decode. An empty result is refused like broken base64.
  for (const Case& c : cases) EXPECT_EQ(codex_turn_image(json(c.item)).error(), c.error) << c.item;

  JsonValue failure = json(R"({"type":"usageLimitExceeded","resetsAt":12})");
  EXPECT_EQ(codex_usage_limit_error(&failure, nullptr)->resets_at, 12);
  // The limit can be named by a plain string or as the key of an object; neither form here carries
  // a reset time.
  JsonValue text = json(R"({"codexErrorInfo":"usageLimitExceeded"})");
  JsonValue object = json(R"({"codexErrorInfo":{"usageLimitExceeded":{}}})");
  JsonValue other = json(R"({"codexErrorInfo":"other"})");
  EXPECT_EQ(codex_usage_limit_error(nullptr, &text)->resets_at, std::nullopt);
  EXPECT_TRUE(codex_usage_limit_error(nullptr, &object));
  EXPECT_FALSE(codex_usage_limit_error(nullptr, &other));
  EXPECT_FALSE(codex_usage_limit_error(nullptr, nullptr));
}

// A child in its own group that forks a grandchild and prints its id.
struct Family {
  core::ChildProcess child;
  pid_t grandchild = 0;
};

Family start_family() {
  core::SpawnRequest request;
  // The shell prints the id of its background sleep and then waits, so both processes are alive
  // when the caller registers or kills the group.
  request.argv = {"/bin/sh", "-c", "sleep 60 & echo $!; wait"};
  request.stdin_mode = core::StdioMode::Null;
  request.stdout_mode = core::StdioMode::Pipe;
  // The spawner must not record the group itself, since recording it is what the tests exercise.
  request.register_group = false;
  auto child = core::spawn_process(request);
  EXPECT_TRUE(child) << (child ? "" : child.error().message);
  Family family{std::move(*child), 0};
  std::string line;
  // Reads byte by byte up to the line feed. Reading to the end of the pipe would block, because
  // the sleep inherits its write end and holds it open for 60 seconds.
  char c = 0;
  while (::read(family.child.stdout_fd.get(), &c, 1) == 1 && c != '\n') line.push_back(c);
  family.grandchild = static_cast<pid_t>(std::stol(line));
  return family;
}

// Gone, or a zombie waiting for whoever adopted it.
bool dead(pid_t pid) {
  // Polls for up to 200 times 10 ms, about two seconds, since a killed process does not vanish at
  // once.
  for (int i = 0; i < 200; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string content;
    std::getline(stat, content);
    // The program name stands in parentheses and may contain some itself, so the last one is
    // searched for; the state letter comes one blank after it.
    auto close = content.rfind(')');
    if (!stat || close == std::string::npos || content.substr(close + 2, 1) == "Z") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(CodexChildRegistry, ALateChildIsKilledWithItsGrandchild) {
  core::ChildGroupRegistry registry;
  // Killing an empty registry succeeds and also closes it, which is what makes the family started
  // next a late one.
  EXPECT_TRUE(kill_codex_child_groups(registry));
  Family late = start_family();
  EXPECT_EQ(register_codex_child(registry, late.child), CodexRegistration::Refused);
  // Refusing the child kills it but does not reap it; this wait does, and shows that a signal
  // ended it.
  auto exit = core::wait_child(late.child.pid);
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->signaled);
  EXPECT_TRUE(dead(late.grandchild));
  EXPECT_TRUE(registry.groups().empty());
  // A closed registry refuses even a child without a process, while the open one in the next test
  // answers NotRecorded.
  EXPECT_EQ(register_codex_child(registry, core::ChildProcess{}), CodexRegistration::Refused);
}

TEST(CodexChildRegistry, ExitKillsEveryRecordedGroupAndAGuardReleasesOne) {
  core::ChildGroupRegistry registry;
  EXPECT_EQ(register_codex_child(registry, core::ChildProcess{}), CodexRegistration::NotRecorded);
  Family first = start_family();
  Family second = start_family();
  ASSERT_EQ(register_codex_child(registry, first.child), CodexRegistration::Recorded);
  ASSERT_EQ(register_codex_child(registry, second.child), CodexRegistration::Recorded);
  {
    CodexChildGroup guard(registry, first.child.pid);
    // Releasing kills the first group and takes it off the registry; group() then reads 0, and the
    // second family stays recorded.
    EXPECT_TRUE(guard.release());
    EXPECT_EQ(guard.group(), 0);
  }
  EXPECT_TRUE(dead(first.grandchild));
  EXPECT_EQ(registry.groups(), (std::vector<pid_t>{second.child.pid}));
  EXPECT_TRUE(kill_codex_child_groups(registry));
  EXPECT_TRUE(dead(second.grandchild));
  // Both shells are children of this process and remain zombies until they are waited for.
  ASSERT_TRUE(core::wait_child(first.child.pid));
  ASSERT_TRUE(core::wait_child(second.child.pid));
  // Ids below 2 never name a group we started.
  core::ChildGroupRegistry odd;
  // Signalling group 1 would come down to kill(-1), which POSIX defines as every process the
  // caller may signal. The id is put in directly here, and the kill has to report failure for it.
  ASSERT_TRUE(odd.add(1));
  EXPECT_FALSE(kill_codex_child_groups(odd));
}

}  // namespace
}  // namespace zu::providers
