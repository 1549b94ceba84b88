#pragma once
// Adapters driven as the call layer drives them: the registry built over a setup whose HTTP
// transport is the real one, wrapped in a decorator that records what never reaches the wire
// (time-out, answer cap, credential slot), aimed at the scripted fake server on 127.0.0.1. Each call
// runs on a real io_context; what the fake received is read back as JSON or multipart parts.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/json/json.hpp"
#include "fake_http/fake_http.hpp"
#include "providers/registry/provider_setup.hpp"
#include "providers/setup/build_registry.hpp"
#include "providers/transport/http_transport.hpp"
#include "runtime/calls/call_clock.hpp"
#include "runtime/calls/provider_adapter.hpp"

namespace zu::testing {

// What the adapter asked of the transport beyond the bytes it sent.
struct SentRequest {
  std::string url;
  std::chrono::nanoseconds timeout{};
  std::uint64_t max_response_bytes = 0;
  std::optional<providers::RequestCredential> credential;
  providers::HttpHeaders headers;
};

class RecordingTransport final : public providers::Transport {
 public:
  explicit RecordingTransport(std::shared_ptr<providers::Transport> inner) : inner_(std::move(inner)) {}
  void start_send(providers::HttpRequest request, std::shared_ptr<providers::BodySink> sink,
                  boost::asio::any_io_executor executor, providers::SendHandler handler) override {
    {
      std::lock_guard lock(mutex_);
      sent_.push_back(SentRequest{request.url, request.timeout, request.max_response_bytes, request.credential, request.headers});
    }
    inner_->start_send(std::move(request), std::move(sink), std::move(executor), std::move(handler));
  }
  std::vector<SentRequest> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  std::shared_ptr<providers::Transport> inner_;
  mutable std::mutex mutex_;
  std::vector<SentRequest> sent_;
};

// One multipart part as the fake received it.
struct ReceivedPart {
  std::string name;
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;
  std::string data;
};

inline std::vector<ReceivedPart> parse_multipart(const std::string& body, const std::string& content_type) {
  std::vector<ReceivedPart> parts;
  auto at = content_type.find("boundary=");
  if (at == std::string::npos) return parts;
  const std::string boundary = "--" + content_type.substr(at + 9);
  std::size_t pos = body.find(boundary);
  while (pos != std::string::npos) {
    pos += boundary.size();
    if (body.compare(pos, 2, "--") == 0) break;
    pos += 2;  // CRLF
    std::size_t head_end = body.find("\r\n\r\n", pos);
    std::size_t next = body.find("\r\n" + boundary, head_end);
    if (head_end == std::string::npos || next == std::string::npos) break;
    ReceivedPart part;
    std::string head = body.substr(pos, head_end - pos);
    auto quoted = [&](const std::string& key) -> std::optional<std::string> {
      auto k = head.find(key + "=\"");
      if (k == std::string::npos) return std::nullopt;
      auto s = k + key.size() + 2;
      return head.substr(s, head.find('"', s) - s);
    };
    part.name = quoted("name").value_or("");
    part.file_name = quoted("filename");
    if (auto ct = head.find("Content-Type: "); ct != std::string::npos)
      part.content_type = head.substr(ct + 14, head.find("\r\n", ct) == std::string::npos ? std::string::npos
                                                                                          : head.find("\r\n", ct) - ct - 14);
    part.data = body.substr(head_end + 4, next - head_end - 4);
    parts.push_back(std::move(part));
    pos = next + 2;
  }
  return parts;
}

struct HarnessOptions {
  bool with_keys = true;  // OpenAI's and OpenRouter's
  bool nq_key = false;
  std::vector<std::pair<providers::KeySlot, std::string>> keys;  // any other provider's, by slot
  std::shared_ptr<const runtime::CallClock> clock;  // none: the setup's real clock
  std::optional<std::string> ca_file;       // a CA the transport trusts (an https fake's)
  // Wraps the recording transport (one that fails chosen requests); none: the adapters use it as it is.
  std::function<std::shared_ptr<providers::Transport>(std::shared_ptr<providers::Transport>)> wrap_transport;
};

class ProviderHarness {
 public:
  static constexpr const char* kOpenAiKey = "sk-test-openai-0123456789abcdef";
  static constexpr const char* kOpenRouterKey = "sk-or-v1-test-0123456789abcdef";
  static constexpr const char* kNqKey = "nq-test-key-0123456789abcdef";

  // Keys for OpenAI and OpenRouter unless `with_keys` is false; both base URLs point at the fake.
  explicit ProviderHarness(bool with_keys = true) : ProviderHarness(HarnessOptions{.with_keys = with_keys}) {}

  // Every base URL points at the fake: NQ's at "<fake>/v1", OpenAI's at "<fake>/v1/", OpenRouter's at
  // "<fake>/api/v1", any other provider's at "<fake>/<provider>".
  explicit ProviderHarness(HarnessOptions options) {
    auto fake = FakeHttp::start();
    if (!fake) {
      ADD_FAILURE() << fake.error();
      return;
    }
    fake_ = std::move(*fake);
    providers::HttpTransportOptions transport_options;
    transport_options.ca_file = options.ca_file;
    auto http = providers::HttpTransport::create(std::move(transport_options));
    if (!http) {
      ADD_FAILURE() << http.error();
      return;
    }
    recorder_ = std::make_shared<RecordingTransport>(std::shared_ptr<providers::Transport>(std::move(*http)));
    providers::KeyTable keys;
    if (options.with_keys) {
      keys.set(1, {core::share_text(kOpenAiKey), providers::KeySource::Environment});
      keys.set(2, {core::share_text(kOpenRouterKey), providers::KeySource::Environment});
    }
    if (options.nq_key) keys.set(0, {core::share_text(kNqKey), providers::KeySource::Environment});
    for (auto& [slot, value] : options.keys)
      keys.set(slot, {core::share_text(std::move(value)), providers::KeySource::Environment});
    providers::ProviderSetup setup = providers::offline_provider_setup(std::move(keys));
    setup.transport = options.wrap_transport ? options.wrap_transport(recorder_) : recorder_;
    if (options.clock) setup.clock = options.clock;
    for (providers::KeySlot slot = 0; slot < providers::kKeySlotCount; ++slot)
      setup.base_urls.base[slot] = fake_->base_url() + "/" + std::string(providers::kProviderTable[slot].provider);
    setup.base_urls.base[providers::provider_slot("nq")] = fake_->base_url() + "/v1";
    setup.base_urls.base[providers::provider_slot("openai")] = fake_->base_url() + "/v1/";
    setup.base_urls.base[providers::provider_slot("openrouter")] = fake_->base_url() + "/api/v1";
    registry_ = providers::build_provider_registry(setup);
  }

  FakeHttp& fake() { return *fake_; }
  const providers::ProviderRegistry& registry() const { return *registry_; }
  std::vector<SentRequest> sent() const { return recorder_->sent(); }

  const runtime::RegistryEntry& entry(std::string_view capability, std::string_view provider) const {
    const runtime::RegistryEntry* e = registry_->get(capability, provider);
    if (e == nullptr) throw std::logic_error("no entry");
    return *e;
  }

  // The fake's answer for one path: status, headers and a body.
  void answer(std::string_view path, int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {},
              std::string framing = "length") {
    core::JsonObject spec;
    spec.insert({"status", status});
    spec.insert({"body", std::move(body)});
    core::JsonList list;
    for (auto& [n, v] : headers) list.push_back(core::JsonList{n, v});
    spec.insert({"headers", std::move(list)});
    spec.insert({"framing", std::move(framing)});
    fake_->route(path, std::move(spec));
  }

  // Runs one call through the registry entry on a fresh io_context.
  runtime::ExchangeResult call(const runtime::CallInput& input) {
    boost::asio::io_context io;
    std::optional<runtime::ExchangeResult> result;
    runtime::CallAdapter* adapter = entry(input.capability, input.route.provider).call_adapter();
    auto run = [&]() -> boost::asio::awaitable<void> { result = co_await adapter->call(input); };
    boost::asio::co_spawn(io, run(), boost::asio::detached);
    io.run_for(std::chrono::seconds(60));
    if (!result) throw std::logic_error("the call did not finish");
    return std::move(*result);
  }

  // A job adapter's submit, then its collect of a handle, each on a fresh io_context.
  runtime::SubmitResult submit(const runtime::CallInput& input) {
    runtime::JobAdapter* adapter = entry(input.capability, input.route.provider).job_adapter();
    return run_one<runtime::SubmitResult>([&]() { return adapter->submit(input); });
  }
  runtime::CollectResult collect(const runtime::CallInput& input, const core::JsonValue& handle) {
    runtime::JobAdapter* adapter = entry(input.capability, input.route.provider).job_adapter();
    return run_one<runtime::CollectResult>([&]() { return adapter->collect(input, handle); });
  }

  // The next request the fake received, or none within a short wait (for calls refused before sending).
  std::optional<core::JsonValue> received(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    return fake_->next("request", wait);
  }

 private:
  template <typename Result, typename Start>
  Result run_one(Start start) {
    boost::asio::io_context io;
    std::optional<Result> result;
    auto run = [&]() -> boost::asio::awaitable<void> { result = co_await start(); };
    boost::asio::co_spawn(io, run(), boost::asio::detached);
    io.run_for(std::chrono::seconds(60));
    if (!result) throw std::logic_error("the operation did not finish");
    return std::move(*result);
  }

  std::unique_ptr<FakeHttp> fake_;
  std::shared_ptr<RecordingTransport> recorder_;
  std::shared_ptr<const providers::ProviderRegistry> registry_;
};

}  // namespace zu::testing
