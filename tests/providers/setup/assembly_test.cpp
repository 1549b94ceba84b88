// The provider setup an engine is built with: the Codex program looked for only with the network on,
// the switched-off transport refusing every request, the keys and base URLs carried over.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "providers/setup/build_registry.hpp"
#include "providers/transport/transport.hpp"

namespace zu::providers {
namespace {

// Checks what assemble_provider_setup puts into a ProviderSetup with the network off and on, and
// how network_switched_off reads its variable. send_one pushes a single request through the
// assembled transport on a private io_context, so a refusal by the switched-off transport can be
// told from a real connection failure by its message.
SendOutcome send_one(Transport& transport, std::string url) {
  boost::asio::io_context io;
  std::optional<SendOutcome> outcome;
  // The coroutine reaches its captures through this closure, so the closure needs a name and must
  // live until run_for returns; a temporary would be gone before the coroutine first runs.
  auto run = [&]() -> boost::asio::awaitable<void> {
    HttpRequest request;
    request.url = std::move(url);
    outcome = co_await send_awaitable(transport, std::move(request));
  };
  boost::asio::co_spawn(io, run(), boost::asio::detached);
  // The time limit keeps a stuck request from hanging the test; outcome then stays empty and the
  // caller gets the Broken error below.
  io.run_for(std::chrono::seconds(30));
  return outcome.value_or(std::unexpected(TransportError{TransportErrorKind::Broken, "did not finish", false}));
}

TEST(AssembleProviderSetup, NetworkOffLooksForNoCodexAndSendsNothing) {
  // A Codex program that would be found with the network on.
  const core::MapEnvironment environment{{"VELTO_ZU_TOOL_CODEX", "/bin/sh"}};
  KeyTable keys;
  keys.set(0, {core::share_text("nq-key"), KeySource::Environment});
  BaseUrls urls = default_base_urls();
  urls.base[provider_slot("nq")] = "https://gateway.test/v1";
  // The third argument is true when the network is off; the next test passes false.
  auto setup = assemble_provider_setup(std::move(keys), urls, true, environment, "/tmp/zu-cache");
  ASSERT_TRUE(setup) << setup.error();
  // The variable points to a program that exists, so this text shows that the switch alone stopped
  // the search.
  EXPECT_EQ(setup->codex.error(), "Codex was not started: VELTO_ZU_NETWORK is off");
  EXPECT_EQ(setup->base_urls.base[provider_slot("nq")], "https://gateway.test/v1");
  EXPECT_EQ(setup->spool_folder, "/tmp/zu-cache");
  ASSERT_NE(setup->keys.find(0), nullptr);
  ASSERT_NE(setup->clock, nullptr);
  SendOutcome outcome = send_one(*setup->transport, "https://gateway.test/v1/images/generations");
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "the network is off (VELTO_ZU_NETWORK=off)");
  EXPECT_EQ(outcome.error().kind, TransportErrorKind::Invalid);
  // The refusal also reports that the request was never sent, which sets it apart from a failure
  // halfway through an exchange.
  EXPECT_FALSE(outcome.error().sent);
}

TEST(AssembleProviderSetup, NetworkOnLocatesCodex) {
  auto found = assemble_provider_setup({}, default_base_urls(), false, core::MapEnvironment{{"VELTO_ZU_TOOL_CODEX", "/bin/sh"}},
                                       "/tmp/zu-cache");
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->codex.value(), "/bin/sh");

  // A missing program does not fail the whole setup: the setup has a value and only its codex
  // member holds an error, so the other providers stay usable.
  auto missing = assemble_provider_setup({}, default_base_urls(), false,
                                         core::MapEnvironment{{"VELTO_ZU_TOOL_CODEX", "/nonexistent/codex"}}, "/tmp/zu-cache");
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(missing->codex.error(),
            "Codex is not installed: install it with npm install -g @openai/codex and sign in with codex login, or set "
            "VELTO_ZU_TOOL_CODEX");
  // The real transport: a request to a closed local port fails to connect rather than being refused.
  SendOutcome outcome = send_one(*missing->transport, "http://127.0.0.1:9/");
  ASSERT_FALSE(outcome);
  EXPECT_NE(outcome.error().message, "the network is off (VELTO_ZU_NETWORK=off)");
}

TEST(NetworkSwitchedOff, ReadAsTheTransportReadsIt) {
  struct Case {
    // Only the word off counts, whatever its case and surrounding spaces; other words that suggest
    // a negative, such as 0, false and no, leave the network on. A nullopt row stands for a
    // variable that is not set at all.
    std::optional<std::string> value;
    bool off;
  } cases[] = {{"Off", true}, {" off ", true}, {"OFF", true}, {"0", false}, {"false", false},
               {"no", false},  {"", false},     {std::nullopt, false}};
  for (const Case& c : cases) {
    core::MapEnvironment environment = c.value ? core::MapEnvironment{{"VELTO_ZU_NETWORK", *c.value}} : core::MapEnvironment{};
    EXPECT_EQ(network_switched_off(environment), c.off) << c.value.value_or("<unset>");
  }
}

}  // namespace
}  // namespace zu::providers
