#pragma once
// What the media adapter tests share: a scripted fake for a provider's API on 127.0.0.1 (plain HTTP), a
// TLS fake for downloads whose certificate holds the ".test" names the tests use and to which the
// real transport sends them (connect-to; verification stays on), a jumping manual clock, a spool
// folder, the provider setup over all of them, a registry built from it, and the running of an
// adapter's operation on a real io_context.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/json/json.hpp"
#include "fake_http/fake_http.hpp"
#include "calls/manual_clock.hpp"
#include "providers/keys/provider_keys.hpp"
#include "providers/registry/provider_setup.hpp"
#include "providers/setup/build_registry.hpp"
#include "providers/transport/http_transport.hpp"

namespace zu::testing {

// Download hosts every harness answers for; none of them resolves.
inline const std::vector<std::string> kTestHosts = {"fal-media.test", "v3.fal-media.test", "api.tripo.test",
                                                    "cdn.api.tripo.test", "data.tripo-cdn.test"};

inline core::JsonObject spec(std::string_view json) { return core::parse_json(json).value().as_object(); }

// Runs one operation to its end on a fresh io_context; the transport completes on it.
template <class T>
T run_operation(boost::asio::awaitable<T> operation) {
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(io, std::move(operation), [&](std::exception_ptr fault, T value) {
    if (fault)
      ADD_FAILURE() << "the operation threw";
    else
      out.emplace(std::move(value));
  });
  io.run();
  if (!out) throw std::runtime_error("the operation gave nothing");
  return std::move(*out);
}

class MediaHarness {
 public:
  // `keys`: slot and value of each key the setup holds. Every base URL points at the API fake: fal's at
  // "/run" (its queue at "/queue"), Tripo's at "/v3", ElevenLabs' at "/v1", any other's at "/<provider>".
  explicit MediaHarness(std::vector<std::pair<providers::KeySlot, std::string>> keys) {
    auto api = FakeHttp::start();
    if (!api) throw std::runtime_error(api.error());
    api_ = std::move(*api);
    FakeHttpOptions tls;
    tls.tls = true;
    tls.dns_names = kTestHosts;
    auto media = FakeHttp::start(tls);
    if (!media) throw std::runtime_error(media.error());
    media_ = std::move(*media);

    providers::HttpTransportOptions options;
    options.ca_file = media_->ca_file();
    options.connect_timeout = std::chrono::seconds(10);
    for (const std::string& host : kTestHosts)
      options.connect_to.push_back(host + ":443:127.0.0.1:" + std::to_string(media_->port()));
    auto transport = providers::HttpTransport::create(std::move(options));
    if (!transport) throw std::runtime_error(transport.error());

    std::string folder = (std::filesystem::temp_directory_path() / "zu-spool-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    spool_ = folder;

    for (auto& [slot, value] : keys)
      setup_.keys.set(slot, providers::KeyTableEntry{core::share_text(std::move(value)),
                                                     providers::KeySource::Environment});
    setup_.base_urls = providers::default_base_urls();
    for (providers::KeySlot slot = 0; slot < providers::kKeySlotCount; ++slot)
      setup_.base_urls.base[slot] = api_->base_url() + "/" + std::string(providers::kProviderTable[slot].provider);
    setup_.base_urls.base[providers::provider_slot("fal")] = api_->base_url() + "/run";
    setup_.base_urls.queue[providers::provider_slot("fal")] = api_->base_url() + "/queue";
    setup_.base_urls.base[providers::provider_slot("tripo")] = api_->base_url() + "/v3";
    setup_.base_urls.base[providers::provider_slot("elevenlabs")] = api_->base_url() + "/v1";
    setup_.codex = std::unexpected(std::string("no codex in tests"));
    setup_.transport = std::shared_ptr<providers::Transport>(std::move(*transport));
    clock_ = ManualClock::jumping();
    setup_.clock = clock_;
    setup_.spool_folder = spool_;
  }
  ~MediaHarness() {
    registry_.reset();
    setup_ = providers::ProviderSetup{};
    std::error_code ignored;
    std::filesystem::remove_all(spool_, ignored);
  }
  MediaHarness(const MediaHarness&) = delete;
  MediaHarness& operator=(const MediaHarness&) = delete;

  FakeHttp& api() { return *api_; }
  FakeHttp& media() { return *media_; }
  ManualClock& clock() { return *clock_; }
  providers::ProviderSetup& setup() { return setup_; }
  const std::filesystem::path& spool() const { return spool_; }
  // "https://127.0.0.1:<port>": the TLS fake by its address.
  std::string media_url() const { return media_->base_url(); }

  // The registry of the registrations given, built once, on first use.
  const providers::ProviderRegistry& registry(
      std::span<const providers::ProviderRegistration> registrations) {
    if (!registry_) registry_ = providers::build_registry_with(setup_, registrations);
    return *registry_;
  }

  // How many files the spool folder holds by name (an unnamed spool holds none).
  std::size_t spool_names() const {
    std::size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(spool_); it != std::filesystem::directory_iterator();
         ++it)
      ++n;
    return n;
  }

 private:
  std::unique_ptr<FakeHttp> api_;
  std::unique_ptr<FakeHttp> media_;
  std::shared_ptr<ManualClock> clock_;
  std::filesystem::path spool_;
  providers::ProviderSetup setup_;
  std::shared_ptr<const providers::ProviderRegistry> registry_;
};

}  // namespace zu::testing
