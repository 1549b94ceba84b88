// Building the registry: the registrations in their order, every entry wrapped with the registry-wide
// secrets (longest first), shared adapters behind separate wrappers, closers carried over; and the
// offline setup of a stand-in run.

#include <gtest/gtest.h>

#include <set>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "fake_adapters.hpp"
#include "providers/setup/build_registry.hpp"
#include "providers/transport/http_transport.hpp"
#include "providers/transport/transport.hpp"
#include "test_calls.hpp"

namespace zu::providers {
namespace {

namespace asio = boost::asio;

// Builds registries from two small registration functions and from the real provider modules, then
// looks through the wrappers at the inner adapters, the known secrets and the closers. A
// registration function receives just the registry and the setup, so the tests hand over their
// fakes through these globals, which must be filled before build_registry_with runs and are reset
// afterwards. The last tests turn to the setup itself: its keys, base URLs and Codex result, and
// which transport it carries.
std::vector<std::string> g_order;
std::shared_ptr<testing::FakeCallAdapter> g_image;
std::shared_ptr<testing::FakeJobAdapter> g_video;
std::shared_ptr<ProviderCloser> g_closer;

void register_first(ProviderRegistry& registry, const ProviderSetup&) {
  g_order.push_back("first");
  // The same adapter goes under both image capabilities, which gives the test its case of one
  // adapter behind two entries.
  register_adapter(registry, "image.generate", "nq", {g_image});
  register_adapter(registry, "image.edit", "nq", {g_image});
}

void register_second(ProviderRegistry& registry, const ProviderSetup& setup) {
  g_order.push_back("second");
  // A registration function can already read the keys while it registers, so the setup has to be
  // complete before the registry is built.
  EXPECT_TRUE(setup.keys.find(2) != nullptr);
  register_adapter(registry, "video.generate", "fal", {g_video});
  registry.add_closer(g_closer);
}

KeyTable keys_of(std::initializer_list<std::pair<KeySlot, std::string>> values) {
  KeyTable table;
  // Values go into the table just as given, without trimming; trimming is looked at separately,
  // through build_key_table.
  for (const auto& [slot, value] : values) table.set(slot, {core::share_text(value), KeySource::Environment});
  return table;
}

std::vector<std::string> texts(const std::vector<core::SharedText>& values) {
  std::vector<std::string> out;
  for (const core::SharedText& v : values) out.push_back(*v);
  return out;
}

TEST(BuildRegistry, RegistersInOrderThenWrapsEveryEntryWithTheKeys) {
  g_order.clear();
  g_image = std::make_shared<testing::FakeCallAdapter>();
  g_video = std::make_shared<testing::FakeJobAdapter>();
  auto log = std::make_shared<testing::CloseLog>();
  g_closer = std::make_shared<testing::FakeCloser>("codex", true, log);
  // One key is the beginning of another. Were abc replaced first, the text abcdef would keep its
  // tail def in the clear, which is why the longer secret has to lead the list.
  ProviderSetup setup = offline_provider_setup(keys_of({{0, "abc"}, {1, ""}, {2, "abcdef"}}));
  const ProviderRegistration registrations[] = {register_first, register_second};
  auto registry = build_registry_with(setup, registrations);

  EXPECT_EQ(g_order, (std::vector<std::string>{"first", "second"}));
  ASSERT_EQ(registry->entries().size(), 3u);
  std::vector<std::string> keys;
  for (const auto& [key, entry] : registry->entries()) {
    keys.push_back(key.capability + "@" + key.provider);
    // Each entry knows the secrets of the whole table and not just its own provider's: the nq
    // entries also hold the value from slot 2, the slot that register_second looks up.
    EXPECT_EQ(texts(runtime::entry_known_secrets(entry)), (std::vector<std::string>{"abcdef", "abc"}));
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"image.generate@nq", "image.edit@nq", "video.generate@fal"}));
  EXPECT_EQ(texts(registry->redactor().secrets()), (std::vector<std::string>{"abcdef", "abc"}));
  ASSERT_EQ(registry->closers().size(), 1u);
  EXPECT_EQ(registry->closers()[0], g_closer);

  // One shared adapter behind two wrappers, each forwarding to it.
  auto* generate = dynamic_cast<WrappedCallAdapter*>(registry->get("image.generate", "nq")->call_adapter());
  auto* edit = dynamic_cast<WrappedCallAdapter*>(registry->get("image.edit", "nq")->call_adapter());
  // The casts give null if an entry still held the bare adapter, so this also proves that wrapping
  // took place.
  ASSERT_TRUE(generate && edit);
  EXPECT_NE(generate, edit);
  EXPECT_EQ(generate->inner(), g_image);
  EXPECT_EQ(edit->inner(), g_image);
  auto* video = dynamic_cast<WrappedJobAdapter*>(registry->get("video.generate", "fal")->job_adapter());
  ASSERT_TRUE(video);
  EXPECT_EQ(video->inner(), g_video);

  const runtime::CallInput call = testing::call_input("image.edit", R"({"prompt": "p"})", "m", "nq");
  asio::io_context io;
  std::optional<runtime::ExchangeResult> answered;
  std::optional<runtime::SubmitResult> submitted;
  std::optional<runtime::CollectResult> collected;
  // co_spawn is given the lambda itself and not its result, so it keeps the closure alive while
  // the coroutine runs. The captured locals only have to outlive io.run().
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    answered = co_await edit->call(call);
    // The generate wrapper gets a call whose capability is image.edit and overwrites the first
    // answer. The text image.edit checked below therefore shows that a wrapper passes the call on
    // unchanged and does not put in the capability of its own entry.
    answered = co_await generate->call(call);
    submitted = co_await video->submit(call);
    collected = co_await video->collect(call, core::JsonValue("h1"));
  }, asio::detached);
  io.run();
  // Both wrappers add to the counter of the one shared fake, one call each.
  EXPECT_EQ(g_image->calls, 2);
  ASSERT_TRUE(answered && answered->has_value());
  EXPECT_EQ((*answered)->data.as_text(), "image.edit");
  EXPECT_EQ((*answered)->cost, core::Usd{7});
  ASSERT_TRUE(submitted && submitted->has_value());
  EXPECT_EQ((*submitted)->as_text(), "job-");
  ASSERT_TRUE(collected && !collected->has_value());
  // The inner adapter's error comes back through the wrapper with the handle h1 in it, so the
  // handle reached the adapter, and text that holds no secret is left as it was.
  EXPECT_EQ(collected->error().message(), "not done: h1");
  // Checks and the plan flag are the inner adapter's.
  EXPECT_EQ(runtime::entry_check_answer(*registry->get("image.generate", "nq"), call, {}).error(), "the answer has no image");
  EXPECT_FALSE(runtime::entry_billed_by_plan(*registry->get("image.generate", "nq")));
  // The globals would otherwise keep these fakes alive into the next test.
  g_image.reset();
  g_video.reset();
  g_closer.reset();
}

TEST(BuildRegistry, WithoutKeysEveryEntryKnowsNoSecrets) {
  g_image = std::make_shared<testing::FakeCallAdapter>();
  g_video = std::make_shared<testing::FakeJobAdapter>();
  const ProviderRegistration registrations[] = {register_first};
  auto registry = build_registry_with(offline_provider_setup(KeyTable{}), registrations);
  // register_first adds two entries, so this loop does have something to check.
  for (const auto& [key, entry] : registry->entries()) EXPECT_TRUE(runtime::entry_known_secrets(entry).empty());
  EXPECT_TRUE(registry->redactor().secrets().empty());
  g_image.reset();
  g_video.reset();
}

TEST(BuildRegistry, EveryProviderModuleInItsOrder) {
  auto registry = build_provider_registry(offline_provider_setup(keys_of({{3, "fal-key-1234"}})));
  std::vector<std::string> rows;
  // Filled in step with rows, so inner[i] is the adapter behind rows[i]. Only addresses are
  // compared, which is why a plain const void* serves for both call and job adapters.
  std::vector<const void*> inner;
  for (const auto& [key, entry] : registry->entries()) {
    rows.push_back(key.capability + "@" + key.provider + (entry.job_adapter() ? " job" : " call"));
    if (entry.job_adapter()) {
      // A job entry and a call entry have different wrapper types, so each needs its own cast; a
      // null here means that the entry was left unwrapped.
      auto* wrapped = dynamic_cast<const WrappedJobAdapter*>(entry.job_adapter());
      ASSERT_NE(wrapped, nullptr) << rows.back();
      inner.push_back(wrapped->inner().get());
    } else {
      auto* wrapped = dynamic_cast<const WrappedCallAdapter*>(entry.call_adapter());
      ASSERT_NE(wrapped, nullptr) << rows.back();
      inner.push_back(wrapped->inner().get());
    }
    // Only Codex's calls are covered by the user's own plan.
    EXPECT_EQ(runtime::entry_billed_by_plan(entry), key.provider == "codex") << rows.back();
    EXPECT_EQ(texts(runtime::entry_known_secrets(entry)), (std::vector<std::string>{"fal-key-1234"}));
  }
  // This pins the order of the modules as well as their content. A new or moved registration
  // changes the list and shifts the fixed indexes and counts checked after it, so they have to be
  // updated together.
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "image.generate@nq call", "image.edit@nq call", "structured.generate@nq call", "agent.turn@nq call",
                      "video.generate@nq job", "mesh.generate@nq job", "mesh.rig@nq job",
                      "image.generate@openai call", "image.edit@openai call", "image.generate@openrouter call",
                      "image.edit@openrouter call", "structured.generate@openrouter call", "agent.turn@openrouter call",
                      "music.generate@openrouter call", "image.generate@fal call", "image.edit@fal call",
                      "video.generate@fal job", "background.remove@fal call", "mesh.generate@tripo job",
                      "mesh.rig@tripo job", "sound.generate@elevenlabs call", "speech.generate@elevenlabs call",
                      "image.generate@codex call", "image.edit@codex call"}));
  ASSERT_EQ(inner.size(), 24u);
  // Rows 22 and 23 are the image.generate and image.edit entries of codex.
  EXPECT_EQ(inner[22], inner[23]);
  // One image adapter behind both image capabilities of each provider, a separate one for every other.
  EXPECT_EQ(inner[0], inner[1]);
  EXPECT_EQ(inner[7], inner[8]);
  EXPECT_EQ(inner[9], inner[10]);
  EXPECT_EQ(inner[14], inner[15]);
  std::set<const void*> distinct(inner.begin(), inner.end());
  // Five providers (nq, openai, openrouter, fal and codex) share one adapter between two image
  // entries, so 24 entries come down to 24 - 5 = 19 adapters.
  EXPECT_EQ(distinct.size(), 19u);
  // The Codex runtime, to stop its process when the run ends.
  EXPECT_EQ(registry->closers().size(), 1u);
  EXPECT_EQ(texts(registry->redactor().secrets()), (std::vector<std::string>{"fal-key-1234"}));
}

TEST(StandInRegistry, OverAnOfflineSetupWithTheGivenKeys) {
  ProviderKeys keys;
  keys.set("OPENAI_API_KEY", "  sk-env-0001  ", KeySource::Environment);
  // A base URL is passed in through the same ProviderKeys but is no secret: the redactor checked
  // below holds just the OpenAI key, with the spaces around it removed.
  keys.set("NQ_BASE_URL", "https://example.test", KeySource::Environment);
  auto registry = stand_in_registry(keys);
  EXPECT_EQ(texts(registry->redactor().secrets()), (std::vector<std::string>{"sk-env-0001"}));

  ProviderSetup setup = offline_provider_setup(build_key_table(keys));
  ASSERT_FALSE(setup.codex.has_value());
  EXPECT_EQ(setup.codex.error(), kCodexNotInstalled);
  EXPECT_EQ(setup.base_urls.base, default_base_urls().base);
  ASSERT_TRUE(setup.clock);
  // The setup is changed before the client is made, because the client takes its base URL from the
  // setup at that moment.
  setup.base_urls.base[provider_slot("openai")] = "https://api.example.test/v1/";
  ProviderClient client = provider_client(setup, provider_slot("openai"));
  EXPECT_EQ(client.transport, setup.transport);
  // The trailing slash is gone, so a path that begins with a slash can be appended without
  // doubling it.
  EXPECT_EQ(client.base_url, "https://api.example.test/v1");
  ASSERT_TRUE(client.key);
  EXPECT_EQ(*client.key, "sk-env-0001");

  // Nothing leaves through the offline transport.
  asio::io_context io;
  std::optional<SendOutcome> sent;
  HttpRequest request;
  request.url = "https://api.example.test/v1/images";
  // async_send is given no io_context, so the executor bound to the handler is what brings the
  // completion onto io, where run() delivers it.
  async_send(*setup.transport, std::move(request),
             asio::bind_executor(io, [&](boost::system::error_code, SendOutcome outcome) { sent = std::move(outcome); }));
  io.run();
  ASSERT_TRUE(sent && !sent->has_value());
  EXPECT_EQ(sent->error().message, "the network is off (VELTO_ZU_NETWORK=off)");
}

TEST(PrepareProviderSetup, TheRealTransportOrTheOfflineOne) {
  core::MapEnvironment environment;
  // Here true asks for the real transport, the opposite sense of the flag of
  // assemble_provider_setup, where true switches the network off. The Codex path is handed in
  // already located, and the setup carries it as given.
  auto live = prepare_provider_setup(keys_of({{1, "sk-live-0001"}}), default_base_urls(), std::filesystem::path("/bin/codex"),
                                     true, environment, "/project/.zu/cache");
  ASSERT_TRUE(live.has_value()) << live.error();
  EXPECT_EQ(live->spool_folder, "/project/.zu/cache");
  // The concrete type is checked instead of a request being sent, so this test needs no network.
  EXPECT_NE(dynamic_cast<HttpTransport*>(live->transport.get()), nullptr);
  EXPECT_EQ(live->codex.value(), "/bin/codex");
  EXPECT_EQ(*live->keys.find(1)->value, "sk-live-0001");
  ASSERT_TRUE(live->clock);

  auto off = prepare_provider_setup(KeyTable{}, default_base_urls(), std::unexpected(std::string("no codex")), false,
                                    environment, "/project/.zu/cache");
  ASSERT_TRUE(off.has_value());
  EXPECT_NE(dynamic_cast<OfflineTransport*>(off->transport.get()), nullptr);
  // The caller's own error text is kept and not replaced by the one for a program that is not
  // installed.
  EXPECT_EQ(off->codex.error(), "no codex");
}

}  // namespace
}  // namespace zu::providers
