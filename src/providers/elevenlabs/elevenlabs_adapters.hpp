#pragma once
// The ElevenLabs speech and sound call adapters: each checks its route and request, builds one JSON
// request for an MP3 at 44.1 kHz and 192 kb/s, and reads the exchange with `elevenlabs_answer`. Both
// share one client, registered by `register_elevenlabs`.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.hpp"
#include "providers/keys/provider_client.hpp"
#include "providers/registry/provider_registry.hpp"
#include "providers/registry/provider_setup.hpp"
#include "runtime/calls/provider_adapter.hpp"

namespace zu::providers {

// What one adapter serves and how it names itself.
struct ElevenLabsKind {
  std::string_view capability;  // "speech.generate", "sound.generate"
  std::string_view adapter_id;  // the route contract's "adapter"
  std::string_view label;       // "ElevenLabs speech generation", the head of its messages
};

inline constexpr ElevenLabsKind kElevenLabsSpeech{"speech.generate", "elevenlabs-speech",
                                                  "ElevenLabs speech generation"};
inline constexpr ElevenLabsKind kElevenLabsSound{"sound.generate", "elevenlabs-sound-effect",
                                                 "ElevenLabs sound generation"};

// The checked path (below the base URL) and JSON body of a call, or the refusal's text. The route and
// request checks come first, then the key, then the members in the adapter's order. Numbers go into
// the body as floats whatever form the request gave them in.
struct ElevenLabsRequest {
  std::string path;
  core::JsonValue body;
};
std::expected<ElevenLabsRequest, std::string> elevenlabs_request(const ElevenLabsKind& kind,
                                                                 const runtime::CallInput& call,
                                                                 const ProviderClient& client);

class ElevenLabsAdapter final : public runtime::CallAdapter {
 public:
  ElevenLabsAdapter(ElevenLabsKind kind, std::shared_ptr<const ProviderClient> client)
      : kind_(kind), client_(std::move(client)) {}
  boost::asio::awaitable<runtime::ExchangeResult> call(const runtime::CallInput& call) override;
  runtime::AnswerCheck check_answer(const runtime::CallInput& call,
                                    const runtime::ProviderAnswer& answer) const override;
  std::optional<std::string> route_refusal(const runtime::CallInput& call) const override;

 private:
  ElevenLabsKind kind_;
  std::shared_ptr<const ProviderClient> client_;
};

// One client of ElevenLabs' row; `sound.generate`, then `speech.generate`, both under provider
// "elevenlabs".
void register_elevenlabs(ProviderRegistry& registry, const ProviderSetup& setup);

}  // namespace zu::providers
