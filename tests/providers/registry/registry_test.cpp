// The registry: entries by (capability, provider) in first-registration order, exact lookups, the
// own-plan providers, and the closers awaited one after the other on a real io_context.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "fake_adapters.hpp"
#include "providers/registry/provider_registry.hpp"

namespace zu::providers {
namespace {

namespace asio = boost::asio;
using testing::CloseLog;
using testing::FakeCallAdapter;
using testing::FakeCloser;

// Each test fills its own ProviderRegistry with fakes and reads it back, either directly or
// through a runtime::AdapterRegistry reference. The asynchronous close goes through run, which
// drives one awaitable to its end on a private io_context and hands its value back. The fake
// closers write to a shared CloseLog, so the order of its events shows whether one closer finished
// before the next began.
template <typename T>
T run(asio::awaitable<T> operation) {
  asio::io_context io;
  std::optional<T> got;
  asio::co_spawn(io, std::move(operation), [&](std::exception_ptr e, T value) {
    // An exception from the operation leaves got empty, so the expectation below fails and the
    // caller receives a default T instead of the test hanging or crashing.
    if (!e) got = std::move(value);
  });
  io.run();
  EXPECT_TRUE(got.has_value());
  return got.value_or(T{});
}

TEST(ProviderRegistry, ASecondRegistrationTakesTheFirstsPlaceAndReleasesIt) {
  ProviderRegistry registry;
  auto first = std::make_shared<FakeCallAdapter>();
  // The registration below moves first away, which leaves the registry as its only owner; the weak
  // pointer expires only if the replacement really drops the old adapter.
  std::weak_ptr<FakeCallAdapter> first_alive = first;
  auto second = std::make_shared<FakeCallAdapter>();
  register_adapter(registry, "image.generate", "nq", {std::move(first)});
  register_adapter(registry, "image.edit", "nq", {std::make_shared<FakeCallAdapter>()});
  register_adapter(registry, "image.generate", "nq", {second});
  ASSERT_EQ(registry.entries().size(), 2u);
  // The replaced pair still comes first. Erasing it and appending the new one would put image.edit
  // at the front.
  EXPECT_EQ(registry.entries().begin()->first.capability, "image.generate");
  EXPECT_EQ(registry.get("image.generate", "nq")->call_adapter(), second.get());
  EXPECT_TRUE(first_alive.expired());
}

TEST(ProviderRegistry, LookupsCompareByteForByte) {
  ProviderRegistry registry;
  register_adapter(registry, "image.generate", "openai", {std::make_shared<FakeCallAdapter>()});
  const runtime::AdapterRegistry& lookup = registry;
  EXPECT_TRUE(runtime::registry_contains(lookup, "image.generate", "openai"));
  EXPECT_FALSE(runtime::registry_contains(lookup, "Image.generate", "openai"));
  EXPECT_FALSE(runtime::registry_contains(lookup, "image.generate", "OpenAI"));
  // Joined together, this pair spells the same text as the registered one, so it would match if
  // the key were a plain concatenation of capability and provider.
  EXPECT_FALSE(runtime::registry_contains(lookup, "image.generat", "eopenai"));
  EXPECT_EQ(runtime::registry_get(lookup, "image.edit", "openai"), nullptr);
}

TEST(ProviderRegistry, OwnPlanProvidersOnceEachInEntryOrder) {
  ProviderRegistry registry;
  auto plan = std::make_shared<FakeCallAdapter>(true);
  register_adapter(registry, "image.generate", "nq", {std::make_shared<FakeCallAdapter>()});
  register_adapter(registry, "image.generate", "codex", {plan});
  register_adapter(registry, "video.generate", "fal", {std::make_shared<testing::FakeJobAdapter>()});
  register_adapter(registry, "image.edit", "codex", {plan});
  register_adapter(registry, "agent.turn", "local", {std::make_shared<FakeCallAdapter>(true)});
  // The codex plan adapter sits behind two entries yet is named once, at the place of its first
  // entry; nq and fal do not carry the flag and are left out.
  EXPECT_EQ(registry.own_plan_providers(), (std::vector<std::string>{"codex", "local"}));
  EXPECT_TRUE(new_provider_registry()->own_plan_providers().empty());
}

TEST(CloseProviders, EveryCloserInTurnAndTrueOnlyWhenAllAreClean) {
  EXPECT_TRUE(run(new_provider_registry()->close()));

  auto log = std::make_shared<CloseLog>();
  ProviderRegistry failing;
  failing.add_closer(std::make_shared<FakeCloser>("a", false, log));
  failing.add_closer(std::make_shared<FakeCloser>("b", true, log));
  // Closer a reports failure, yet b still runs and starts only after a has ended; the false result
  // is kept until all are done.
  EXPECT_FALSE(run(close_providers(failing)));
  EXPECT_EQ(log->events, (std::vector<std::string>{"a start", "a end", "b start", "b end"}));

  ProviderRegistry clean;
  clean.add_closer(std::make_shared<FakeCloser>("c", true, log));
  clean.add_closer(std::make_shared<FakeCloser>("d", true, log));
  const runtime::AdapterRegistry& lookup = clean;
  EXPECT_TRUE(run(lookup.close()));
  // The log is shared with the failing registry above: its four events plus a start and an end
  // each for c and d make eight.
  EXPECT_EQ(log->events.size(), 8u);
}

}  // namespace
}  // namespace zu::providers
