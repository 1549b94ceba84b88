/*
 * Builds one POST for a speech or sound call and turns the reply into an answer with an "audio"
 * file. The kind given at construction picks the member checks, path and body; sending and reading
 * are the same for both. `call` has `elevenlabs_request` refuse bad input before anything is sent,
 * then passes the outcome to `elevenlabs_answer`, while `check_answer` judges a finished answer as
 * a separate step. The adapters hold only their kind and a shared pointer to a const client.
 */
#include "providers/elevenlabs/elevenlabs_adapters.hpp"

#include <chrono>
#include <cmath>

#include "core/redact/redactor.hpp"
#include "core/text/text.hpp"
#include "core/text/unicode_space.hpp"
#include "providers/elevenlabs/elevenlabs.hpp"
#include "providers/transport/transport.hpp"
#include "providers/wire/call_prologue.hpp"
#include "providers/wire/media_type.hpp"
#include "providers/wire/route_contract.hpp"
#include "providers/wire/text_filters.hpp"

namespace zu::providers {

namespace {

using core::JsonValue;
using Refusal = std::unexpected<std::string>;

// 64 MiB is 67,108,864 bytes; at 192 kb/s, or 24,000 bytes a second, that is about 46 minutes of
// audio.
constexpr std::uint64_t kAnswerCap = 64ULL * 1024 * 1024;
constexpr auto kTimeout = std::chrono::seconds(120);

bool blank(std::string_view text) { return core::trim_unicode_space(text).empty(); }

// "^[A-Za-z0-9_-]{1,128}$"
bool voice_id(std::string_view v) {
  // `speech` appends the voice to the request path with no escaping of its own, so a slash, dot or
  // question mark must not pass.
  if (v.empty() || v.size() > 128) return false;
  for (char c : v)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  return true;
}

// A member of another type is treated as absent: a stability given as the text "0.5" is not
// refused, just left out of the body.
const JsonValue* number_member(const runtime::CallInput& call, std::string_view name) {
  const JsonValue* v = call.member(name);
  return v != nullptr && v->is_number() ? v : nullptr;
}

// Callers check the range of x first, which keeps NaN and infinity out of the body.
JsonValue as_float(double x) { return JsonValue::float_unchecked(x); }

std::expected<ElevenLabsRequest, std::string> speech(const runtime::CallInput& call) {
  const JsonValue* text = call.member("text");
  if (text == nullptr || !text->is_text() || blank(text->as_text()))
    return Refusal("a speech call needs its text");
  const JsonValue* voice = call.member("voice");
  if (voice == nullptr || !voice->is_text() || blank(voice->as_text()))
    return Refusal("a speech call needs its provider voice");
  if (!voice_id(voice->as_text())) return Refusal("the provider voice is not a voice id");
  if (core::character_count(text->as_text()) > 5000)
    return Refusal("speech text must be at most 5000 characters");
  const JsonValue* stability = number_member(call, "stability");
  if (stability != nullptr) {
    double x = stability->number_as_double();
    // Written as the negation of "inside the range" because NaN fails both comparisons and is
    // refused that way; `x < 0 || x > 1` would let it through.
    if (!(x >= 0 && x <= 1)) return Refusal("stability must be between 0 and 1");
  }
  const JsonValue* language = call.member("language_code");
  // An empty or non-text language code counts as not given, while one made only of spaces is
  // refused on the next line.
  const bool has_language = language != nullptr && language->is_text() && !language->as_text().empty();
  if (has_language && blank(language->as_text())) return Refusal("language_code must not be blank");

  core::JsonObject body;
  body.insert_or_assign("text", *text);
  body.insert_or_assign("model_id", call.route.model);
  if (stability != nullptr) {
    // The settings object exists only when a stability was given, so a body without one has no
    // "voice_settings" at all.
    core::JsonObject settings;
    settings.insert_or_assign("stability", as_float(stability->number_as_double()));
    body.insert_or_assign("voice_settings", std::move(settings));
  }
  if (has_language) body.insert_or_assign("language_code", *language);
  return ElevenLabsRequest{"text-to-speech/" + voice->as_text(), JsonValue(std::move(body))};
}

std::expected<ElevenLabsRequest, std::string> sound(const runtime::CallInput& call) {
  const JsonValue* prompt = call.member("prompt");
  if (prompt == nullptr || !prompt->is_text() || blank(prompt->as_text()))
    return Refusal("a sound call needs its prompt as text");
  if (core::character_count(prompt->as_text()) > 450)
    return Refusal("sound effect prompt must be at most 450 characters");
  const JsonValue* duration = number_member(call, "duration");
  if (duration != nullptr) {
    double x = duration->number_as_double();
    // Both ends are allowed: 0.5 and 30 pass, 0.4 and 31 are refused.
    if (!(std::isfinite(x) && x >= 0.5 && x <= 30)) return Refusal("duration must be between 0.5 and 30");
  }
  const JsonValue* influence = number_member(call, "prompt_influence");
  if (influence != nullptr) {
    double x = influence->number_as_double();
    if (!(x >= 0 && x <= 1)) return Refusal("prompt_influence must be between 0 and 1");
  }
  const JsonValue* loop = call.member("loop");

  core::JsonObject body;
  body.insert_or_assign("text", *prompt);
  body.insert_or_assign("model_id", call.route.model);
  // Unlike the optional numbers below, "loop" is always sent, as false when the member is absent
  // or not a boolean.
  body.insert_or_assign("loop", loop != nullptr && loop->is_bool() && loop->as_bool());
  if (duration != nullptr) body.insert_or_assign("duration_seconds", as_float(duration->number_as_double()));
  if (influence != nullptr)
    body.insert_or_assign("prompt_influence", as_float(influence->number_as_double()));
  return ElevenLabsRequest{"sound-generation", JsonValue(std::move(body))};
}

// Fixes the second argument to give the one-argument form that `AudioTypeNormalizer` takes.
std::expected<std::string, std::string> normalize_audio(std::string_view declared) {
  return normalize_media_type(declared, "audio");
}

}  // namespace

std::expected<ElevenLabsRequest, std::string> elevenlabs_request(const ElevenLabsKind& kind,
                                                                 const runtime::CallInput& call,
                                                                 const ProviderClient& client) {
  // The route result is handed on to `check_call` instead of being returned here, so one call
  // settles the order of the checks before any member is read.
  const auto route = check_elevenlabs_contract(call, kind.capability, kind.adapter_id);
  if (auto ok = check_call(call, refusal_of(route), client); !ok) return Refusal(ok.error());
  // Any kind other than speech falls to `sound`, so a third kind would need its own branch here.
  return kind.capability == kElevenLabsSpeech.capability ? speech(call) : sound(call);
}

boost::asio::awaitable<runtime::ExchangeResult> ElevenLabsAdapter::call(const runtime::CallInput& call) {
  // This copy keeps the client alive across the suspension below. `kind_` is still read after it,
  // so the adapter must outlive the coroutine too.
  std::shared_ptr<const ProviderClient> client = client_;
  const TextFilters filters = text_filters(client->redactor);
  auto built = elevenlabs_request(kind_, call, *client);
  if (!built) co_return std::unexpected(runtime::refused_error(filters.finish(built.error())));

  HttpRequest request;
  request.method = HttpMethod::Post;
  // The query is added after the join, so the path from `elevenlabs_request` must not carry one of
  // its own.
  request.url = join_endpoint(*client, built->path) + "?output_format=mp3_44100_192";
  request = request_with_json_body(std::move(request), std::move(built->body));
  request_add_header(request, "content-type", "application/json");
  request_add_header(request, "accept", "audio/mpeg");
  request.credential = RequestCredential{"xi-api-key", "", client->key};
  request.timeout = kTimeout;
  request.max_response_bytes = kAnswerCap;

  auto send = poll_transport_send(*client->transport, std::move(request));
  std::optional<SendOutcome> sent = co_await std::move(send);
  // An empty optional holds no outcome to read, so it ends as the dropped error without reaching
  // the status policy.
  if (!sent) co_return std::unexpected(runtime::dropped_error());
  auto audio = elevenlabs_answer(filters, kind_.label, std::move(*sent), normalize_audio,
                                 std::chrono::system_clock::now());
  if (!audio) co_return std::unexpected(std::move(audio).error());
  // The second argument is the cost, left empty because nothing in the reply is read for one.
  runtime::ProviderAnswer answer = runtime::new_provider_answer(nullptr, std::nullopt);
  runtime::answer_add_file(answer, "audio", audio->media_type, std::move(audio->content));
  co_return answer;
}

std::optional<std::string> ElevenLabsAdapter::route_refusal(const runtime::CallInput& call) const {
  // This is the same check that `elevenlabs_request` runs, so a route refused here is also refused
  // in `call`; it needs no key.
  return refusal_of(check_elevenlabs_contract(call, kind_.capability, kind_.adapter_id));
}

runtime::AnswerCheck ElevenLabsAdapter::check_answer(const runtime::CallInput&,
                                                     const runtime::ProviderAnswer& answer) const {
  return elevenlabs_output_check(answer, kind_.label, client_->redactor);
}

void register_elevenlabs(ProviderRegistry& registry, const ProviderSetup& setup) {
  // Both adapters own this client jointly, so it lives until the last adapter or running call lets
  // go of it.
  auto client =
      std::make_shared<const ProviderClient>(provider_client(setup, provider_slot("elevenlabs")));
  register_adapter(registry, kElevenLabsSound.capability, "elevenlabs",
                   runtime::RegistryEntry{std::make_shared<ElevenLabsAdapter>(kElevenLabsSound, client)});
  register_adapter(registry, kElevenLabsSpeech.capability, "elevenlabs",
                   runtime::RegistryEntry{std::make_shared<ElevenLabsAdapter>(kElevenLabsSpeech, client)});
}

}  // namespace zu::providers
